/*
 * Builds the option table for the `--sdp` mode of corelatch-sim. Each entry pairs a switch with
 * its argument name, help text, help section and a handler that fills an `SdpSettings` and returns
 * an error text, empty when the value is fine. `sdpSettings` starts from the defaults the
 * constructor sets and passes the same table to `parseOptions`. `sdpHelp` renders that table
 * inside `kFrame`, so the parser and the help text cannot drift apart.
 */
#include "SimSdpOptions.h"

#include <cstdio>

namespace sim {

namespace {

using S = SdpSettings;
using Arg = const std::string&;

// Section headings; every entry that carries the same pointer as its fourth field belongs to that
// section, and an empty string puts an entry in the general one.
const char kLiveloader[] = "The liveloader (started by the first JUMP_ADDRESS the ROM takes):";
const char kFaults[] = "Faults:";

// The usage text `helpText` places around the option list: the protocol summary comes before it,
// and what standard output carries and how the program ends comes after it.
const HelpFrame kFrame{
    "Usage: corelatch-sim --sdp [options]\n"
    "Emulates the boot ROM of an i.MX processor speaking its serial download protocol\n"
    "over a UART, on a pseudo-terminal. Commands are 16 bytes (type twice, address,\n"
    "format, count, data; big-endian). Every answer starts with the mode word\n"
    "56787856; then:\n"
    "  READ_REGISTER (01 01, format 08/10/20 bits): the COUNT bytes at ADDRESS,\n"
    "    rounded up to whole words;\n"
    "  WRITE_REGISTER (02 02): writes DATA with that width, answers 128A8A12;\n"
    "  WRITE_FILE (04 04): takes COUNT bytes into RAM, answers 88888888\n"
    "    (12345678 outside RAM);\n"
    "  ERROR_STATUS (05 05): the status, F0F0F0F0 until a jump failed;\n"
    "  DCD_WRITE (0A 0A): takes a COUNT-byte configuration table (header D2)\n"
    "    and runs its write commands (CC), answers 128A8A12;\n"
    "  JUMP_ADDRESS (0B 0B): an image vector table at ADDRESS (tag D1, length,\n"
    "    version 4x, an entry point in RAM) starts the image and the mode word\n"
    "    is all; without one the ROM stays and answers 33333333;\n"
    "  SKIP_DCD_HEADER (0C 0C): answers 900DD009.\n"
    "A bad format answers 12345678. Words go out little-endian. RAM: 256 KB at\n"
    "0x00900000; other addresses are registers that hold what was written (0 before).\n"
    "A command left unfinished while the UART is quiet for 20 ms is dropped (traced\n"
    "\"dropped N\").\n",
    {},
    "Standard output starts with \"hid-bus PATH\" (with --hid-bus), \"pty PATH\" and\n"
    "\"ready\". SIGTERM or SIGINT ends the\n"
    "program after a line \"stats commands=N\"; so does the end of the process that\n"
    "started it.\n"};

// Returning `none()` rather than a bare `""` gives the lambdas that use it a deduced return type
// of `std::string` instead of `const char*`, matching the handlers that return `n + "..."`.
std::string none() { return ""; }

// Each entry holds the switch, its argument placeholder (`nullptr` for a flag without one), its
// help text, its section, and a handler called as (settings, switch name, value) that returns an
// error text.
const OptionTable<S> kOptions{
    {"--pty", nullptr, "the pseudo-terminal (always there; implied)", "", [](S&, Arg, Arg) { return none(); }},
    {"--pace", nullptr,
     "the pseudo-terminal carries bytes at the rate the host set\n"
     "on it, as a real line would (default: as fast as they come)",
     "",
     [](S& s, Arg, Arg) {
       s.line.paced = true;
       return none();
     }},
    {"--hid-bus", "PATH",
     "also serve the ROM's HID side on the Unix-domain socket PATH\n"
     "(the recovery uses it when CORELATCH_HID_BUS=PATH is set):\n"
     "commands in report 1, data in report 2, answers as report 3\n"
     "(mode word) and report 4 (status word, 64 bytes)",
     "",
     [](S& s, Arg n, Arg v) {
       // The path is stored before it is checked; an empty one yields an error, and a bad option
       // ends the program, so the stored value is never used.
       s.hidBus = v;
       return v.empty() ? n + " needs a socket path" : "";
     }},
    {"--hid-id", "VID:PID",
     "the HID device's vendor and product id, hexadecimal\n"
     "(default 1FC9:0130)",
     "",
     [](S& s, Arg n, Arg v) {
       // `tail` catches anything after the second number: `"1FC9:0130"` makes `sscanf` return 2
       // and is accepted, `"1FC9:0130x"` returns 3 and `"1FC9"` returns 1, and both are rejected,
       // as is either id above 0xFFFF.
       char tail;
       const bool good = std::sscanf(v.c_str(), "%x:%x%c", &s.hidVendor, &s.hidProduct, &tail) == 2 &&
                         s.hidVendor <= 0xFFFF && s.hidProduct <= 0xFFFF;
       return good ? "" : n + " needs VID:PID in hexadecimal";
     }},
    {"--dump", "DIR",
     "keep DIR/ram.bin up to date: written at start and after\n"
     "every change, before the answer goes out",
     "",
     [](S& s, Arg, Arg v) {
       s.dumpDir = v;
       return none();
     }},

    {"--usb-bus", "PATH",
     "the jump plugs the liveloader into a simulated USB bus\n"
     "served on the Unix-domain socket PATH (the library uses it\n"
     "when CORELATCH_USB_BUS=PATH is set); without it a jump\n"
     "starts nothing",
     kLiveloader,
     [](S& s, Arg n, Arg v) {
       // Without this socket path a JUMP_ADDRESS starts nothing, so every other option in the
       // liveloader section only matters once it is given.
       s.live.usbBus = v;
       return v.empty() ? n + " needs a socket path" : "";
     }},
    {"--loader-serial", "HEX",
     "its serial number (default DEADDEAD; a device's own for a\n"
     "device-specific loader)",
     kLiveloader,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 16, 0xFFFFFFFFul, s.live.description.identity.serial); }},
    {"--fingerprint", "W0,W1,W2,W3",
     "the chip's fingerprint as four hexadecimal words; the\n"
     "liveloader answers system option 39 parameter i with word\n"
     "3 - i (default 0A1B2C3D,4E5F6071,8293A4B5,C6D7E8F9)",
     kLiveloader,
     [](S& s, Arg n, Arg v) {
       // Works on a copy so each word can be cut off the front. Words 0 to 2 must end in a comma
       // and word 3 must not: `"1,2,3"` fails at k=2 (no comma left), and `"1,2,3,4,5"` fails at
       // k=3 (a comma remains).
       std::string words = v;
       for (int k = 0; k < 4; ++k) {
         const size_t comma = words.find(',');
         if ((k < 3) != (comma != std::string::npos)) return n + " needs four hexadecimal words W0,W1,W2,W3";
         // For k=3 `comma` is `npos`, so `substr(0, npos)` takes the whole remaining word.
         std::string err = parseNumber(n, words.substr(0, comma), 16, 0xFFFFFFFFul, s.live.fingerprint[k]);
         if (!err.empty()) return err;
         words = k < 3 ? words.substr(comma + 1) : "";
       }
       return none();
     }},
    {"--device", "FILE",
     "its entities from a device description (its identity is\n"
     "the switches'); without it the system entity only",
     kLiveloader,
     [](S& s, Arg, Arg v) {
       // Only the path is kept here; the entities it describes are read later and replace the
       // system-entity-only default.
       s.liveDevice = v;
       return none();
     }},
    // These three share one entry of the help.
    {"--model", "N", "", kLiveloader,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 255, s.live.description.identity.model); }},
    {"--firmware", "VERSION", "", kLiveloader,
     [](S& s, Arg n, Arg v) {
       // `parseVersion` answers a bool, so the error text is built here rather than taken from the
       // parser.
       return parseVersion(v, s.live.description.identity.version) ? "" : n + " needs MAJOR.MINOR.PATCH";
     }},
    {"--build", "N", "its identity (defaults as for a device)", kLiveloader,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 0xFFFFFFFFul, s.live.description.identity.build); }},
    {"--upgrade-block", "N", "", kLiveloader,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 65535, s.live.description.upgrade.blockSize); }},
    {"--restart-ms", "MS",
     "as for a device; it runs its loader from the\n"
     "start and takes firmware slices, and after REBOOT reports\n"
     "the new image's version and build",
     kLiveloader,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 600000, s.live.description.upgrade.restartMs); }},
    {"--state", "DIR",
     "keep its flash in DIR/SERIAL/flash.bin (format as for a\n"
     "device's --state; SERIAL its serial number): read when it\n"
     "starts, written at LOAD, REBOOT and exit",
     kLiveloader,
     [](S& s, Arg n, Arg v) {
       // The folder is created on demand by the loader's storage, one subfolder per serial number.
       s.live.description.upgrade.stateDir = v;
       return v.empty() ? n + " needs a directory" : "";
     }},

    {"--silent", nullptr, "answer nothing", kFaults,
     [](S& s, Arg, Arg) {
       // Each fault switch only sets a flag in `SdpConfig`; the SDP emulation reads these flags
       // when it answers commands.
       s.config.silent = true;
       return none();
     }},
    {"--bad-status", nullptr, "confirm file writes with the status 00000000", kFaults,
     [](S& s, Arg, Arg) {
       s.config.badStatus = true;
       return none();
     }},
    {"--jump-anywhere", nullptr, "jump without looking for an image vector table", kFaults,
     [](S& s, Arg, Arg) {
       s.config.jumpAnywhere = true;
       return none();
     }},
    {"--corrupt-read", nullptr, "READ_REGISTER answers its first byte inverted", kFaults,
     [](S& s, Arg, Arg) {
       s.config.corruptRead = true;
       return none();
     }},
    {"--short-response", nullptr, "send the mode word but no status word", kFaults,
     [](S& s, Arg, Arg) {
       s.config.shortResponse = true;
       return none();
     }},

    {"--trace", nullptr,
     "print \"error-status\", \"write-file ADDRESS COUNT\",\n"
     "\"written COUNT ADDRESS [unmapped]\", \"jump ADDRESS\",\n"
     "\"tx STATUS\", \"tx short\", \"bad-command\", \"dump\",\n"
     "\"read-register ADDRESS COUNT\", \"write-register ADDRESS\n"
     "VALUE BITS\", \"dcd-write ADDRESS COUNT\", \"dcd N\" (writes\n"
     "run), \"skip-dcd-header\", \"jump-entry ENTRY\",\n"
     "\"jump-refused ADDRESS\",\n"
     "\"hid-open VID:PID [refused]\", \"hid-out ID SIZE\" (one output\n"
     "report, ID included), \"hid-close\", \"baud N\" (bytes\n"
     "arrive at a new rate), \"liveloader PATH\" and\n"
     "the device's lines (usb-..., upgrade ...) on standard output",
     "",
     [](S& s, Arg, Arg) {
       // Tracing covers the SDP side, the HID side and the liveloader device, all on standard
       // output.
       s.trace = true;
       return none();
     }},
    {"--help", nullptr, "print this text", "", [](S&, Arg, Arg) -> std::string { printHelpAndExit(sdpHelp()); }},
};

}  // namespace

// The liveloader's serial and name are set here because they belong to a nested description; the
// serial matches the default that `--loader-serial` documents.
SdpSettings::SdpSettings() {
  live.description.identity.serial = 0xDEADDEAD;
  live.description.identity.name = "liveloader";
}

// Exposes the same table `sdpSettings` parses, for callers that need the option list itself.
const OptionTable<SdpSettings>& sdpOptions() { return kOptions; }

// Renders the help from `kOptions`, so `--help` lists exactly the switches `sdpSettings` accepts.
std::string sdpHelp() { return helpText(kOptions, kFrame); }

SdpSettings sdpSettings(int argc, char** argv) {
  SdpSettings s;
  // "--sdp" is handed to `parseOptions` with the raw arguments; per the header, a bad option ends
  // the program with status 2 and `--help` ends it with status 0.
  parseOptions(kOptions, "--sdp", argc, argv, s);
  return s;
}

}  // namespace sim
