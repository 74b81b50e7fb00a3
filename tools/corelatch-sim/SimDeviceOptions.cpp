/*
 * Defines the simulator's command line as one table of rows. Each row names a switch, its
 * argument, its help text and the help section it is listed under, plus a function that applies it
 * to a DeviceSettings and answers an error text (empty on success). deviceSettings loads the
 * description files first and then applies every switch through the table, so switches override
 * what a description says wherever they stand on the line. The same table produces the help text.
 * Through applyDeviceItems it also serves the items of --usb-device and --tcp-device, which reuse
 * the firmware-update rows on one device's copy of the description.
 */
#include "SimDeviceOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SimRouter.h"

namespace sim {

namespace {

using S = DeviceSettings;
using Arg = const std::string&;

// Section headings of the help text; applyDeviceItems also recognises firmware-update rows by
// their section being kUpgrade.
const char kReached[] = "Where the device is reached (at least one):";
const char kIs[] = "What the device is:";
const char kUpgrade[] =
    "Firmware updates (the upgrade command, 0x5F; data as 26-byte chunks or as UEI-bytes\n"
    "sets of option 10):";
const char kEntityFaults[] =
    "Entity faults (C.I.O: command, index or *, option; numbers decimal or 0x hex;\n"
    "each may be repeated and comes before those of the description):";
const char kStreams[] = "Streams, store slots and factory data:";
const char kFaults[] = "Faults:";
const char kOutput[] = "Output:";

// The usage lines come before the sections, a note is placed with the kStreams section, and a
// closing text covers standard output, signals and the exit status.
const HelpFrame kFrame{
    "Usage: corelatch-sim [options]\n"
    "Emulates one CoreLatch device (or several: on a simulated USB bus, and on TCP/IP\n"
    "with a port each) for tests and benchmarks.\n",
    {{kStreams,
      "  (with --state DIR, store slots and factory data are kept in DIR/SERIAL/storage.json:\n"
      "  read at the start when it exists, written after every change)"}},
    "Standard output carries one line per port, \"tcp ADDRESS PORT\", \"tcp-device SERIAL\n"
    "ADDRESS PORT\" (one per --tcp-device), \"pty PATH\" and \"usb-bus PATH\", then\n"
    "\"ready\". With --trace it continues with \"rx BYTES\" (from the host), \"tx BYTES\"\n"
    "(replies), \"hb BYTES\" (heartbeats), \"hb-ok N\", \"hb-bad N\", \"hb-missed N\", \"route V\",\n"
    "\"route-to-me V\" (system option 20 set), \"accept tcp\", \"close tcp REASON\", \"open pty\", \"close pty\", "
    "\"drop\", \"corrupt\",\n"
    "\"garbage\", \"bad-frame\", \"usb-open SERIAL in|out\", \"usb-close SERIAL in|out WHY\",\n"
    "\"usb-out N taken N\" (one OUT transfer), \"usb-unplug SERIAL\", \"usb-plug SERIAL\", \"tcp down MS\",\n"
    "\"tcp up\", \"upgrade ...\" (update steps), \"discovery-reply ADDRESS\",\n"
    "\"discovery-ignored ADDRESS\", \"discovery-repeat ADDRESS\", \"probe\" and \"announce\" lines;\n"
    "with --tcp-device, the lines of the devices of --tcp, --pty and --tcp-device begin\n"
    "with \"[SERIAL] \".\n"
    "SIGTERM or SIGINT ends the program after a line\n"
    "\"stats rx=N tx=N hb-ok=N\"; the exit status is 0. The program also ends when the\n"
    "process that started it ends.\n"};

// A firmware version as MAJOR.MINOR.PATCH or as the packed number.
std::string firmwareVersion(Arg name, Arg text, uint32_t& out) {
  // Text that has a dot but does not parse as MAJOR.MINOR.PATCH gets the version message rather
  // than a number error; text with no dot is read as the packed number, any 32-bit value.
  if (parseVersion(text, out)) return "";
  if (text.find('.') != std::string::npos) return "bad firmware version: " + text;
  return parseNumber(name, text, 0, 0xFFFFFFFFul, out);
}

// The answer of switches that cannot fail.
std::string none() { return ""; }

// Each row holds the switch, the argument name (nullptr when it takes none), the help text, the
// section and the apply function. The function's name argument is the switch as written and is
// used in error texts.
const OptionTable<S> kOptions{
    {"--tcp", "PORT",
     "listen on TCP PORT for the device's one connection (raw packet\n"
     "bytes); 0 lets the system choose. A new connection replaces\n"
     "the current one.",
     kReached,
     [](S& s, Arg n, Arg v) {
       // wantTcp is set before the port is checked, but a bad port still answers an error.
       s.wantTcp = true;
       return parseNumber(n, v, 10, 65535, s.tcpPort);
     }},
    {"--bind", "ADDRESS", "IPv4 address to listen on (default 127.0.0.1)", kReached,
     [](S& s, Arg, Arg v) {
       s.bind = v;
       return none();
     }},
    {"--pty", nullptr,
     "open a pseudo-terminal that acts as the device's serial port\n"
     "(framed packets: CRC-8, COBS, 0x00 delimiter)",
     kReached,
     [](S& s, Arg, Arg) {
       s.wantPty = true;
       return none();
     }},
    {"--usb-bus", "PATH",
     "serve a simulated USB bus on the Unix-domain socket PATH (the\n"
     "library uses it when CORELATCH_USB_BUS=PATH is set); the\n"
     "device is on it with the identity below, each --usb-device\n"
     "adds one more",
     kReached,
     [](S& s, Arg n, Arg v) {
       // The path is kept even when it is empty, but an empty path answers an error.
       s.usbBus = v;
       return v.empty() ? n + " needs a socket path" : "";
     }},
    {"--usb-device", "HEX[,K=V,...]",
     "one more device on the bus: the same description with\n"
     "serial number HEX, without the network; K=V items change its\n"
     "identity as for --network-device, and its upgrade faults and\n"
     "restart as the switches of the same name (upgrade-write-error=K,\n"
     "upgrade-no-return, restart-ms=MS, ...; may be repeated)",
     kReached,
     [](S& s, Arg, Arg v) {
       s.usbDevices.push_back(v);
       // The items are applied to a throwaway description only so that bad ones are reported at
       // startup. The raw text is kept, and later applied to each device's own copy.
       Description scratch;  // checked now; applied to the device's copy of the description later
       return applyUsbDeviceItems(v, scratch);
     }},
    {"--tcp-device", "HEX[,K=V,...]",
     "one more device on TCP/IP, at the --bind address on a port of\n"
     "its own (item port=PORT; 0, the default, lets the system\n"
     "choose): the same description with serial number HEX, without\n"
     "the network; its other items as for --usb-device. It answers\n"
     "discovery as the device of --tcp does (may be repeated)",
     kReached,
     [](S& s, Arg, Arg v) {
       s.tcpDevices.push_back(v);
       Description scratch;  // checked now; applied to the device's copy of the description later
       uint16_t port = 0;
       // The port parsed here is discarded along with the scratch description.
       return applyTcpDeviceItems(v, scratch, port);
     }},
    {"--usb-max-packet", "N", "max packet size of the bulk endpoints, 8..1024 (default 64)", kReached,
     [](S& s, Arg n, Arg v) {
       // parseNumber bounds only the top of the range, and the lower bound of 8 is checked
       // afterwards, so 4 answers the "between 8 and 1024" error.
       std::string err = parseNumber(n, v, 10, 1024, s.usb.maxPacket);
       return err.empty() && s.usb.maxPacket < 8 ? n + " must be between 8 and 1024" : err;
     }},
    {"--discovery", nullptr,
     "answer TCP/IP discovery requests (multicast 232.2.2.2:9888) that\n"
     "reach the --bind address's interface, for each device on TCP/IP;\n"
     "needs --tcp or --tcp-device",
     kReached,
     [](S& s, Arg, Arg) {
       // Only sets the flag; as the help says, the switch needs --tcp or --tcp-device.
       s.discovery.answerRequests = true;
       return none();
     }},
    {"--discovery-repeat", "MS",
     "a peer that never stops answering: after a discovery request\n"
     "its reply goes to the requester again every MS ms (1..60000)\n"
     "for as long as the program runs; with --discovery",
     kReached,
     [](S& s, Arg n, Arg v) {
       // The same pattern: 0 passes parseNumber but is refused, so the repeat lies in 1..60000 ms.
       std::string err = parseNumber(n, v, 10, 60000, s.discovery.repeatMs);
       return err.empty() && s.discovery.repeatMs == 0 ? n + ": 1..60000 ms" : err;
     }},
    {"--announce", nullptr,
     "answer discovery probes (UDP broadcast port 8585) with beacon\n"
     "announcements, as a link-sharing server does; needs --tcp or\n"
     "--tcp-device",
     kReached,
     [](S& s, Arg, Arg) {
       s.discovery.announce = true;
       return none();
     }},
    // The two boot-ROM modes have command lines of their own: main hands those
    // over before this table is read, so these rows only document the switches.
    {"--isp", nullptr,
     "instead of all the above, the serial ROM boot loader of an NXP\n"
     "part (ISP dialogue) on a pseudo-terminal; its own options are\n"
     "listed by --isp --help",
     kReached, [](S&, Arg, Arg) { return none(); }},
    {"--sdp", nullptr,
     "instead of all the above, the boot ROM of an i.MX processor\n"
     "(serial download protocol) on a pseudo-terminal; its own\n"
     "options are listed by --sdp --help",
     kReached, [](S&, Arg, Arg) { return none(); }},

    {"--device", "FILE",
     "the device's identity, entities, option values, I2C buses and\n"
     "entity faults from a JSON description (format in README.md;\n"
     "tools/corelatch-sim/devices/ has samples); the switches below\n"
     "override its identity. Without it: the system entity and\n"
     "store 0 slot 0 (1024 bytes, empty).\n"
     "A bad file is a one-line error and exit status 1.",
     kIs, [](S&, Arg, Arg) { return none(); }},  // loaded before the other switches (deviceSettings)
    {"--serial", "HEX", "serial number, hexadecimal (default 40F5849A)", kIs,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 16, 0xFFFFFFFFul, s.desc.identity.serial); }},
    {"--model", "N", "model code (default 13)", kIs,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 255, s.desc.identity.model); }},
    {"--module", "N", "module address, even, 2..254 (default 6)", kIs,
     [](S& s, Arg n, Arg v) {
       // Reads 0..254 first and then refuses 0 and odd values: 7 and 0 answer the even-address
       // error, while 6 is kept. On error the refused value is still left in the identity.
       std::string err = parseNumber(n, v, 0, 254, s.desc.identity.module);
       const uint8_t m = s.desc.identity.module;
       return err.empty() && (m == 0 || (m & 1)) ? n + " must be even and between 2 and 254" : err;
     }},
    {"--router", "N", "router address (default 0)", kIs,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 255, s.desc.identity.router); }},
    {"--firmware", "VERSION",
     "firmware version as MAJOR.MINOR.PATCH or a packed number\n"
     "(default 2.12.4)",
     kIs, [](S& s, Arg n, Arg v) { return firmwareVersion(n, v, s.desc.identity.version); }},
    {"--build", "N", "build number (default 1234)", kIs,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 0xFFFFFFFFul, s.desc.identity.build); }},
    {"--name", "TEXT", "device name (default corelatch-sim)", kIs,
     [](S& s, Arg n, Arg v) {
       // The name is stored before its length is checked, so a name that is too long still sits in
       // the description when the error is answered.
       s.desc.identity.name = v;
       return v.size() > 255 ? n + " is longer than 255 characters" : "";
     }},
    {"--features", "N", "protocol feature bits (default 0; bit 31: pooled packets)", kIs,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 0xFFFFFFFFul, s.desc.identity.features); }},
    {"--heartbeat", "MS",
     "heartbeat interval in milliseconds, 0 for none (default 1000);\n"
     "the host can change it through system option 3 (steps of 100 ms)",
     kIs, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 600000, s.desc.identity.heartbeatMs); }},
    {"--network-device", "K=V,...",
     "makes the device a router with one more module on its I2C\n"
     "bus 0, reached through its link by module address; keys:\n"
     "serial (hex) and module (required), model, router, version,\n"
     "build, name (no commas), features, system-serial (may be\n"
     "repeated); the modules stream their options at the device's\n"
     "stream rate and count setting",
     kIs, [](S& s, Arg, Arg v) { return addNetworkSwitch(v, s.desc); }},
    {"--system-serial", "HEX",
     "serial number the system entity reports, when it is to differ\n"
     "from the one the device is found by (as the key of the same\n"
     "name of --usb-device and --network-device)",
     kIs, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 16, 0xFFFFFFFFul, s.desc.identity.systemSerial); }},

    {"--upgrade-block", "N", "block size the loader answers to PREPARE, 0..65535 (default 1024)", kUpgrade,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 65535, s.desc.upgrade.blockSize); }},
    {"--upgrade-no-uei", nullptr, "no option 10: data only as chunks", kUpgrade,
     [](S& s, Arg, Arg) {
       // Without option 10 the Device constructor adds no UEI-bytes path, so update data arrives
       // only as chunks. The rows of this section, apart from --state, may also be given as items
       // of --usb-device and --tcp-device, where they change only that device's upgrade settings.
       s.desc.upgrade.ueiBytes = false;
       return none();
     }},
    {"--restart-ms", "MS",
     "how long a restart (LOAD, REBOOT) keeps the device away: on TCP\n"
     "the connection drops and the port is closed, on the USB bus the\n"
     "device is unplugged (default 500)",
     kUpgrade, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 600000, s.desc.upgrade.restartMs); }},
    {"--state", "DIR",
     "keep flash, mode and identity in DIR/SERIAL/ (flash.bin: for each\n"
     "written run its address and length, 32-bit big-endian, then its\n"
     "bytes; device.txt) across runs; written at LOAD, REBOOT and exit",
     kUpgrade,
     [](S& s, Arg n, Arg v) {
       // applyDeviceItems never takes the key state as a firmware-update item, so the state
       // directory comes only from this switch.
       s.desc.upgrade.stateDir = v;
       return v.empty() ? n + " needs a directory" : "";
     }},
    {"--upgrade-short-count", "N", "answer the first N data chunks one byte short (not taken)", kUpgrade,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.desc.upgrade.shortCount); }},
    {"--upgrade-bad-sum", "K", "answer a wrong sum for the Kth firmware slice (once)", kUpgrade,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.desc.upgrade.badSumSlice); }},
    {"--upgrade-write-error", "K", "answer the Kth firmware WRITE with status 3 (once)", kUpgrade,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.desc.upgrade.writeErrorAt); }},
    {"--upgrade-load-silent", nullptr, "answer LOAD only once the host is back after the restart", kUpgrade,
     [](S& s, Arg, Arg) {
       // Flags such as this one only record the behaviour in the upgrade settings; the Upgrade the
       // Device constructor creates receives them.
       s.desc.upgrade.loadSilent = true;
       return none();
     }},
    {"--upgrade-no-return", nullptr, "never come back after LOAD", kUpgrade,
     [](S& s, Arg, Arg) {
       s.desc.upgrade.noReturn = true;
       return none();
     }},
    {"--upgrade-drop-at", "K", "drop the link after the Kth firmware WRITE (once)", kUpgrade,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.desc.upgrade.dropAtWrite); }},
    {"--upgrade-reboot-stays", nullptr, "take REBOOT but keep the link (and stay in the loader)", kUpgrade,
     [](S& s, Arg, Arg) {
       s.desc.upgrade.rebootStays = true;
       return none();
     }},
    {"--upgrade-reboot-no-return", nullptr, "never come back after REBOOT", kUpgrade,
     [](S& s, Arg, Arg) {
       s.desc.upgrade.rebootNoReturn = true;
       return none();
     }},
    {"--upgrade-anonymous-loader", nullptr,
     "in the loader, be on the USB bus as DEADDEAD (the\n"
     "identity of a device with none)",
     kUpgrade,
     [](S& s, Arg, Arg) {
       s.desc.upgrade.anonymousLoader = true;
       return none();
     }},

    {"--uei-error", "C.I.O=CODE", "answer requests of the option with an error reply (CODE)", kEntityFaults,
     [](S& s, Arg n, Arg v) { return addFaultSwitch(n, v, s.desc); }},
    {"--uei-silent", "C.I.O", "answer requests of the option with nothing", kEntityFaults,
     [](S& s, Arg n, Arg v) { return addFaultSwitch(n, v, s.desc); }},
    {"--uei-size", "C.I.O=N", "cut or zero-pad every reply of the option to N data bytes", kEntityFaults,
     [](S& s, Arg n, Arg v) { return addFaultSwitch(n, v, s.desc); }},

    {"--stream-rate", "N",
     "samples per second of each enabled stream; 0: as fast as the\n"
     "link takes them (default 10, or the description's)",
     kStreams, [](S& s, Arg n, Arg v) { return addStorageSwitch(n, v, s.desc); }},
    {"--stream-refuse", "C.I.O=CODE",
     "refuse stream enables of the option with an error reply\n"
     "(CODE); index and option may be *",
     kStreams, [](S& s, Arg n, Arg v) { return addStorageSwitch(n, v, s.desc); }},
    {"--slot-bad-sum", "N", "the Nth write through every store-slot handle answers a wrong sum", kStreams,
     [](S& s, Arg n, Arg v) { return addStorageSwitch(n, v, s.desc); }},
    {"--slot-no-open", "S.L", "store S slot L cannot be opened (error reply aErrPermission)", kStreams,
     [](S& s, Arg n, Arg v) { return addStorageSwitch(n, v, s.desc); }},

    {"--silent", nullptr, "answer nothing and send no heartbeats", kFaults,
     [](S& s, Arg, Arg) {
       // Only sets the flag in the fault settings that the program reads.
       s.faults.silent = true;
       return none();
     }},
    {"--drop-every", "N", "drop every Nth reply (answers to sync requests are not counted)", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.faults.dropEvery); }},
    {"--corrupt-every", "N",
     "damage the first byte of every Nth reply, counted as above (an\n"
     "odd address on TCP, a frame that fails its check on the pty)",
     kFaults, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000, s.faults.corruptEvery); }},
    {"--close-after", "N",
     "close the first TCP connection after N received packets (with a\n"
     "reset, so the host reconnects; later connections stay up)",
     kFaults, [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1000000000, s.faults.closeAfter); }},
    {"--close-in-order", nullptr, "close with FIN instead of a reset", kFaults,
     [](S& s, Arg, Arg) {
       s.faults.closeInOrder = true;
       return none();
     }},
    {"--garbage", "N", "send N garbage bytes before the first reply of every connection", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 65536, s.faults.garbage); }},
    {"--seed", "N", "seed of the garbage bytes (default 1)", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 0, 0xFFFFFFFFul, s.faults.seed); }},
    {"--reply-delay", "C.I.O=MS[xN]",
     "send the replies to requests of the entity option MS\n"
     "ms late (1..60000), answering everything else meanwhile;\n"
     "xN: only the first N such requests",
     kFaults,
     [](S& s, Arg, Arg v) {
       // The delay is added only when the whole C.I.O=MS[xN] text parses, so a bad switch leaves
       // the list unchanged; each valid use appends another delay.
       ReplyDelay delay;
       std::string err = parseReplyDelay(v, delay);
       if (err.empty()) s.faults.delays.push_back(delay);
       return err;
     }},
    {"--usb-out-limit", "N", "the USB device takes at most N bytes of each OUT transfer", kFaults,
     [](S& s, Arg n, Arg v) { return parseNumber(n, v, 10, 1024, s.usb.outLimit); }},
    {"--usb-isochronous", nullptr,
     "the USB vendor interface also lists an isochronous endpoint\n"
     "(a host must refuse it)",
     kFaults,
     [](S& s, Arg, Arg) {
       s.usb.isochronous = true;
       return none();
     }},
    {"--usb-empty-packets", nullptr,
     "the USB device sends a zero-length IN packet before the bytes\n"
     "of every reply and heartbeat",
     kFaults,
     [](S& s, Arg, Arg) {
       s.usb.emptyPackets = true;
       return none();
     }},
    {"--usb-unreadable", "HEX", "the bus lists device HEX as one this user may not open", kFaults,
     [](S& s, Arg n, Arg v) {
       // Repeatable: each valid hexadecimal serial is appended, and a bad one adds nothing.
       uint32_t serial = 0;
       std::string err = parseNumber(n, v, 16, 0xFFFFFFFFul, serial);
       if (err.empty()) s.usb.unreadable.push_back(serial);
       return err;
     }},
    {"--usb-no-vendor-interface", "HEX", "device HEX on the bus lacks the vendor interface", kFaults,
     [](S& s, Arg n, Arg v) {
       // Same pattern as --usb-unreadable, for the list of devices without the vendor interface.
       uint32_t serial = 0;
       std::string err = parseNumber(n, v, 16, 0xFFFFFFFFul, serial);
       if (err.empty()) s.usb.noVendorInterface.push_back(serial);
       return err;
     }},

    {"--trace", nullptr, "print every packet and event on standard output", kOutput,
     [](S& s, Arg, Arg) {
       s.trace = true;
       return none();
     }},
    {"--help", nullptr, "print this text", kOutput,
     [](S&, Arg, Arg) -> std::string { printHelpAndExit(deviceHelp()); }},
};

}  // namespace

// A default Description has no slots, so this constructor adds store 0 slot 0, 1024 bytes and
// empty, before any description is loaded.
DeviceSettings::DeviceSettings() {
  desc.slots.push_back(SlotDef{0, 0, 1024, {}});  // without a description: one empty store slot
}

const OptionTable<DeviceSettings>& deviceOptions() { return kOptions; }

std::string deviceHelp() { return helpText(kOptions, kFrame); }

// Works in two passes. First every --device value that optionValues collects is loaded, in
// command-line order, into the same description; a failure prints one line to standard error and
// exits with status 1. Then parseOptions applies all switches, where --device is a no-op row, so
// identity, upgrade and fault switches act on the loaded description.
DeviceSettings deviceSettings(int argc, char** argv) {
  DeviceSettings s;
  // The description comes first: the switches change what it says.
  for (const std::string& path : optionValues(kOptions, argc, argv, "--device")) {
    const std::string err = loadDescription(path, s.desc);
    if (!err.empty()) {
      std::fprintf(stderr, "corelatch-sim: %s\n", err.c_str());
      std::exit(1);
    }
  }
  parseOptions(kOptions, "", argc, argv, s);
  return s;
}

namespace {

// The items of one --usb-device or --tcp-device (named by option): items naming
// a firmware-update switch go to that switch's row, applied to this device's
// copy; port=PORT (for --tcp-device) to port; the rest describe its identity.
std::string applyDeviceItems(const std::string& option, const std::string& value, Description& desc, uint16_t* port) {
  // Items that are neither ports nor firmware-update switches are collected here, joined with
  // commas, for applyIdentityItems.
  std::string identityItems;
  size_t at = 0;
  bool first = true;
  // Splits on every comma and keeps empty items: "A,,B" gives A, an empty item and B, and a
  // trailing comma ends with an empty item. After the last item, at moves one past the end, which
  // ends the loop. An empty value still yields one empty item.
  while (at <= value.size()) {
    const size_t comma = value.find(',', at);
    const std::string item = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? value.size() + 1 : comma + 1;
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    // The first item is always the bare serial and joins the identity items, even if it looks like
    // KEY=VALUE.
    const bool bareSerial = first;
    first = false;
    // Only for --tcp-device, where a port pointer is given: port needs a value and is parsed as
    // 0..65535 into the caller's port. For --usb-device the pointer is null and a port item joins
    // the identity items.
    if (!bareSerial && port && key == "port") {
      if (eq == std::string::npos) return "bad " + option + " item \"" + item + "\" (KEY=VALUE)";
      const std::string err = parseNumber(option + " port", item.substr(eq + 1), 10, 65535, *port);
      if (!err.empty()) return err;
      continue;
    }
    // Any other key is looked up as the switch "--KEY" of the main table.
    const Option<S>* row = bareSerial ? nullptr : findOption(deviceOptions(), "--" + key);
    // Only firmware-update rows are taken here, and not state. An item must carry a value exactly
    // when its row takes an argument: upgrade-no-return must be bare, and restart-ms must be given
    // as restart-ms=200.
    if (row && row->section == kUpgrade && key != "state") {
      if ((eq == std::string::npos) != (row->argument == nullptr))
        return "bad " + option + " item \"" + item + "\"" + (row->argument ? " (KEY=VALUE)" : " (takes no value)");
      // The row writes a whole DeviceSettings, so it runs on one seeded with this description, and
      // only the upgrade settings are copied back. Upgrade changes from earlier items are kept,
      // and nothing else in the scratch copy reaches desc. Error texts name the switch as, for
      // example, "--usb-device restart-ms".
      S scratch;
      scratch.desc = desc;
      const std::string err =
          row->apply(scratch, option + " " + key, eq == std::string::npos ? "" : item.substr(eq + 1));
      if (!err.empty()) return err;
      desc.upgrade = scratch.desc.upgrade;
      continue;
    }
    identityItems += (identityItems.empty() ? "" : ",") + item;
  }
  // For example, --tcp-device "1234ABCD,restart-ms=200,model=5,port=9000" sets restartMs to 200
  // and the port to 9000, and passes "1234ABCD,model=5" here.
  return applyIdentityItems(identityItems, option, desc.identity, nullptr);
}

}  // namespace

std::string applyUsbDeviceItems(const std::string& value, Description& desc) {
  return applyDeviceItems("--usb-device", value, desc, nullptr);
}

std::string applyTcpDeviceItems(const std::string& value, Description& desc, uint16_t& port) {
  // The port is reset first, so a --tcp-device without a port item gets 0, which lets the system
  // choose.
  port = 0;
  return applyDeviceItems("--tcp-device", value, desc, &port);
}

}  // namespace sim
