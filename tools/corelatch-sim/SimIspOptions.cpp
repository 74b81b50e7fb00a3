/*
 * Builds the command line of the --isp mode: a table in which each option carries its value name,
 * help text, group and a lambda that writes into IspSettings and returns an empty string on
 * success or an error message otherwise, plus the text that frames the help. ispSettings hands the
 * table to parseOptions, which runs the lambdas of the arguments given, and ispHelp renders the
 * help from the same table and frame. Most numeric options go through parseNumber with a base and
 * an upper limit. The fault options fill the IspConfig fields that make the simulated boot loader
 * misbehave.
 */
#include "SimIspOptions.h"

#include <cstdio>

namespace sim {

namespace {

using S = IspSettings;
using Arg = const std::string&;

// Given as the fourth field of each fault option below, which sets them apart from the options
// whose fourth field is empty.
const char kFaults[] = "Faults:";

// Passed to helpText together with the table in three parts: the usage and protocol summary, an
// empty middle, and the text on standard output, signals and how the program ends.
const HelpFrame kFrame{
    "Usage: corelatch-sim --isp [options]\n"
    "Emulates the serial ROM boot loader of an NXP part (ISP) on a pseudo-terminal:\n"
    "the \"?\" / \"Synchronized\" / crystal handshake, echo on and off (A), unlock (U),\n"
    "prepare (P) and erase (E) of sectors 0..29, write to RAM (W) as uuencoded lines\n"
    "with a checksum after every 20 lines or at the end (OK or RESEND), copy RAM to\n"
    "flash (C), part id (J), boot code version (K), serial number (N) and go (G);\n"
    "read memory (R ADDRESS COUNT: \"0\", then uuencoded lines and a checksum after\n"
    "every 20 lines or at the end, each group sent again on RESEND and the next on\n"
    "OK), compare (M A B COUNT: \"0\", or \"10\" and the offset of the first\n"
    "difference), blank check (I FIRST LAST: \"0\", or \"8\", the offset of the\n"
    "first word that is not FFFFFFFF from the start of FIRST, and that word) and a\n"
    "new line rate (B BAUD STOP: 1200..230400, 1 or 2 stop bits; the answer goes\n"
    "out at the old rate, then the device and the pacing keep to the new one until\n"
    "a reset; bytes while the host's port is at another rate arrive as FF both\n"
    "ways). Bad arguments answer their return codes: 13 ADDR_ERROR (address not a\n"
    "multiple of 4), 6 COUNT_ERROR, 14 ADDR_NOT_MAPPED, 7 INVALID_SECTOR, 17\n"
    "INVALID_BAUD_RATE, 18 INVALID_STOP_BIT, 12 PARAM_ERROR (words missing or not\n"
    "decimal), 1 INVALID_COMMAND.\n"
    "RAM: 32 KB at 0x10000000. Flash: 512 KB, sectors of 4 KB up to 0x10000, then\n"
    "32 KB; it holds 0x5A bytes until erased (0xFF); copies can only clear bits.\n",
    {},
    "Standard output starts with \"pty PATH\" and \"ready\". SIGHUP resets the chip into\n"
    "its boot loader as its reset line would (handshake again, echo on, locked; flash\n"
    "and RAM kept; traced \"reset\"). SIGTERM or SIGINT ends the program after a line\n"
    "\"stats lines=N\"; so does the end of the process that started it.\n"};

// The empty string stands for success in every lambda; flags that take no value have nothing to
// reject.
std::string none() { return ""; }

// Each lambda gets the settings, the option's name and its value; the name goes into error
// messages, as in "--flash needs a file", so one lambda shape serves flags and valued options
// alike.
const OptionTable<S> kOptions{
    {"--pty", nullptr, "the pseudo-terminal (the only port of this mode; implied)", "",
     [](S&, Arg, Arg) { return none(); }},
    {"--dump", "DIR",
     "keep DIR/flash.bin and DIR/ram.bin up to date: written at\n"
     "start and after every change, before the reply goes out",
     "",
     [](S& s, Arg, Arg v) {
       // Kept as given, with no check here, unlike --flash.
       s.dumpDir = v;
       return none();
     }},
    {"--flash", "FILE",
     "start with the flash from FILE (512 KB, such as an earlier\n"
     "flash.bin) instead of 0x5A bytes",
     "",
     [](S& s, Arg n, Arg v) {
       // Only emptiness is checked here; an empty value is refused with the option's name in the
       // message.
       s.flashFile = v;
       return v.empty() ? n + " needs a file" : "";
     }},
    {"--pace", nullptr,
     "the line carries bytes at the rate the host set on the\n"
     "port, as a real line would: the time each takes on the\n"
     "wire, start and stop bits included (default: as fast\n"
     "as they come)",
     "",
     [](S& s, Arg, Arg) {
       // Only switches pacing on; the rate itself is whatever the host sets on the port.
       s.line.paced = true;
       return none();
     }},
    {"--erase-ms", "N",
     "an erase takes N ms per sector before it answers, and\n"
     "the chip takes no byte meanwhile (default 0)",
     "", [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 60000, s.config.eraseMs); }},
    {"--uid", "W0,W1,W2,W3", "serial number words (hexadecimal) answered to N", "",
     [](S& s, Arg n, Arg v) -> std::string {
       // sscanf must convert exactly four hexadecimal words: a trailing character fills tail and
       // makes the count 5, so "1,2,3,4" passes while "1,2,3,4x" and "1,2,3" are rejected.
       unsigned long w[4];
       char tail;
       if (std::sscanf(v.c_str(), "%lx,%lx,%lx,%lx%c", &w[0], &w[1], &w[2], &w[3], &tail) != 4)
         return "bad value for " + n + ": " + v;
       // Where unsigned long is wider than 32 bits, each word keeps only its low 32 bits, so
       // 1FFFFFFFF is stored as FFFFFFFF.
       for (int k = 0; k < 4; ++k) s.config.uid[k] = static_cast<uint32_t>(w[k]);
       return "";
     }},
    {"--part-id", "HEX", "part id answered to J (default 26113F37)", "",
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 16, 0xFFFFFFFFul, s.config.partId); }},
    {"--synced", "ECHO",
     "start in command mode with echo ECHO (1 on, 0 off), as a\n"
     "part that an earlier host synchronised (and maybe set\n"
     "echo off) and nobody reset since: \"?\" is then only the\n"
     "first character of a command line; a reset (SIGHUP)\n"
     "brings back the handshake",
     "", [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1, s.config.startSynced); }},

    {"--silent", nullptr, "answer nothing, not even the handshake", kFaults,
     [](S& s, Arg, Arg) {
       s.config.silent = true;
       return none();
     }},
    {"--mute-after", "N", "after N command lines neither echo nor answer anything", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.config.muteAfter); }},
    {"--resend", "N", "answer RESEND to the first N checksums, even good ones", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.config.resend); }},
    {"--bad-echo", nullptr, "echo \"#\" instead of the first byte of every line", kFaults,
     [](S& s, Arg, Arg) {
       s.config.badEcho = true;
       return none();
     }},
    {"--drop-line", "N",
     "ignore the Nth line after the handshake (commands, data\n"
     "and checksum lines counted from 1 since the last reset):\n"
     "no echo, no answer; once in the program's life",
     kFaults, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.config.dropLine); }},
    {"--corrupt-read", "N",
     "the first N groups of lines a read (R) sends carry one\n"
     "wrong character; their checksums are those of the memory",
     kFaults, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.config.corruptRead); }},
    {"--stuck-bit", "ADDRESS",
     "bit 0 of the flash byte at ADDRESS (decimal) stays 1\n"
     "whatever a copy writes there",
     kFaults, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, IspDevice::kFlashSize - 1, s.config.stuckBit); }},
    {"--ignore-baud", nullptr, "answer B with success but keep the line rate", kFaults,
     [](S& s, Arg, Arg) {
       // The reply still reports success, so a host that then switches its port is at a rate the
       // device never took, and bytes arrive as FF both ways.
       s.config.ignoreBaud = true;
       return none();
     }},
    {"--refuse-serial", "CODE", "answer N with return code CODE instead of the words", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 255, s.config.refuseSerial); }},

    {"--trace", nullptr,
     "print \"rx LINE\", \"tx TEXT\" and events (\"synced KHZ\",\n"
     "\"echo 0|1\", \"unlocked\", \"prepared A B\", \"erased A B\",\n"
     "\"written COUNT ADDRESS\", \"resend forced|checksum\",\n"
     "\"copied COUNT FROM TO\", \"go ADDRESS MODE\", \"drop N\",\n"
     "\"read COUNT ADDRESS\", \"read-resend\", \"read-done COUNT\",\n"
     "\"read-abort\", \"corrupt-read\", \"compared COUNT A B\n"
     "same|differs\", \"blank-check A B blank|at ADDRESS\",\n"
     "\"rate BAUD [ignored]\", \"device-baud N\", \"baud-mismatch N\",\n"
     "\"mute\", \"dump\", \"baud N\" when bytes arrive at a new\n"
     "rate) on standard output",
     "",
     [](S& s, Arg, Arg) {
       // Events and the rx and tx lines then share standard output with the "pty PATH" and "ready"
       // lines.
       s.trace = true;
       return none();
     }},
    {"--help", nullptr, "print this text", "", [](S&, Arg, Arg) -> std::string { printHelpAndExit(ispHelp()); }},
};

}  // namespace

// The same table that the parser and the help use, handed out whole.
const OptionTable<IspSettings>& ispOptions() { return kOptions; }

std::string ispHelp() { return helpText(kOptions, kFrame); }

IspSettings ispSettings(int argc, char** argv) {
  IspSettings s;
  // Options not given leave the default-initialised fields of s as they are, such as startSynced
  // -1 (wait for the handshake), eraseMs 0 and refuseSerial -1.
  parseOptions(kOptions, "--isp", argc, argv, s);
  return s;
}

}  // namespace sim
