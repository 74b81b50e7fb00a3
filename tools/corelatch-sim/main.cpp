// corelatch-sim: a CoreLatch device that lives in a process. It answers the link
// control packets, the entities of its description, the module queries and the
// debug echo, sends heartbeats, and can be told to misbehave. Tests and benchmarks run it as a child.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimDiscovery.h"
#include "SimPorts.h"
#include "SimRouter.h"
#include "SimIsp.h"
#include "SimSdp.h"
#include "SimUsb.h"

namespace {

const char kHelp[] =
    "Usage: corelatch-sim [options]\n"
    "Emulates one CoreLatch device (or, on a simulated USB bus, several) for tests and\n"
    "benchmarks.\n"
    "\n"
    "Where the device is reached (at least one):\n"
    "  --tcp PORT            listen on TCP PORT for the device's one connection (raw packet\n"
    "                        bytes); 0 lets the system choose. A new connection replaces\n"
    "                        the current one.\n"
    "  --bind ADDRESS        IPv4 address to listen on (default 127.0.0.1)\n"
    "  --pty                 open a pseudo-terminal that acts as the device's serial port\n"
    "                        (framed packets: CRC-8, COBS, 0x00 delimiter)\n"
    "  --usb-bus PATH        serve a simulated USB bus on the Unix-domain socket PATH (the\n"
    "                        library uses it when CORELATCH_USB_BUS=PATH is set); the\n"
    "                        device is on it with the identity below, each --usb-device\n"
    "                        adds one more\n"
    "  --usb-device HEX[,K=V,...]  one more device on the bus: the same description with\n"
    "                        serial number HEX, without the network; K=V items change its\n"
    "                        identity as for --network-device (may be repeated)\n"
    "  --usb-max-packet N    max packet size of the bulk endpoints, 8..1024 (default 64)\n"
    "  --discovery           answer TCP/IP discovery requests (multicast 232.2.2.2:9888) that\n"
    "                        reach the --bind address's interface; needs --tcp\n"
    "  --discovery-repeat MS a peer that never stops answering: after a discovery request\n"
    "                        its reply goes to the requester again every MS ms (1..60000)\n"
    "                        for as long as the program runs; with --discovery\n"
    "  --announce            answer discovery probes (UDP broadcast port 8585) with beacon\n"
    "                        announcements, as a link-sharing server does; needs --tcp\n"
    "  --isp                 instead of all the above, the serial ROM boot loader of an NXP\n"
    "                        part (ISP dialogue) on a pseudo-terminal; its own options are\n"
    "                        listed by --isp --help\n"
    "  --sdp                 instead of all the above, the boot ROM of an i.MX processor\n"
    "                        (serial download protocol) on a pseudo-terminal; its own\n"
    "                        options are listed by --sdp --help\n"
    "\n"
    "What the device is:\n"
    "  --device FILE         the device's identity, entities, option values, I2C buses and\n"
    "                        entity faults from a JSON description (format in README.md;\n"
    "                        tools/corelatch-sim/devices/ has samples); the switches below\n"
    "                        override its identity. Without it: the system entity and\n"
    "                        store 0 slot 0 (1024 bytes, empty).\n"
    "                        A bad file is a one-line error and exit status 1.\n"
    "  --serial HEX          serial number, hexadecimal (default 40F5849A)\n"
    "  --model N             model code (default 13)\n"
    "  --module N            module address, even, 2..254 (default 6)\n"
    "  --router N            router address (default 0)\n"
    "  --firmware VERSION    firmware version as MAJOR.MINOR.PATCH or a packed number\n"
    "                        (default 2.12.4)\n"
    "  --build N             build number (default 1234)\n"
    "  --name TEXT           device name (default corelatch-sim)\n"
    "  --features N          protocol feature bits (default 0; bit 31: pooled packets)\n"
    "  --heartbeat MS        heartbeat interval in milliseconds, 0 for none (default 1000);\n"
    "                        the host can change it through system option 3 (steps of 100 ms)\n"
    "  --network-device K=V,...  makes the device a router with one more module on its I2C\n"
    "                        bus 0, reached through its link by module address; keys:\n"
    "                        serial (hex) and module (required), model, router, version,\n"
    "                        build, name (no commas), features, system-serial (may be\n"
    "                        repeated); the modules stream their options at the device's\n"
    "                        stream rate and count setting\n"
    "  --system-serial HEX   serial number the system entity reports, when it is to differ\n"
    "                        from the one the device is found by (as the key of the same\n"
    "                        name of --usb-device and --network-device)\n"
    "\n"
    "Firmware updates (the upgrade command, 0x5F; data as 26-byte chunks or as UEI-bytes\n"
    "sets of option 10):\n"
    "  --upgrade-block N     block size the loader answers to PREPARE, 0..65535 (default 1024)\n"
    "  --upgrade-no-uei      no option 10: data only as chunks\n"
    "  --restart-ms MS       how long a restart (LOAD, REBOOT) keeps the device away: on TCP\n"
    "                        the connection drops and the port is closed, on the USB bus the\n"
    "                        device is unplugged (default 500)\n"
    "  --state DIR           keep flash, mode and identity in DIR/SERIAL/ (flash.bin: for each\n"
    "                        written run its address and length, 32-bit big-endian, then its\n"
    "                        bytes; device.txt) across runs; written at LOAD, REBOOT and exit\n"
    "  --upgrade-short-count N  answer the first N data chunks one byte short (not taken)\n"
    "  --upgrade-bad-sum K   answer a wrong sum for the Kth firmware slice (once)\n"
    "  --upgrade-write-error K  answer the Kth firmware WRITE with status 3 (once)\n"
    "  --upgrade-load-silent answer LOAD only once the host is back after the restart\n"
    "  --upgrade-no-return   never come back after LOAD\n"
    "  --upgrade-drop-at K   drop the link after the Kth firmware WRITE (once)\n"
    "  --upgrade-reboot-stays  take REBOOT but keep the link (and stay in the loader)\n"
    "  --upgrade-reboot-no-return  never come back after REBOOT\n"
    "  --upgrade-anonymous-loader  in the loader, be on the USB bus as DEADDEAD (the\n"
    "                        identity of a device with none)\n"
    "\n"
    "Entity faults (C.I.O: command, index or *, option; numbers decimal or 0x hex;\n"
    "each may be repeated and comes before those of the description):\n"
    "  --uei-error C.I.O=CODE  answer requests of the option with an error reply (CODE)\n"
    "  --uei-silent C.I.O      answer requests of the option with nothing\n"
    "  --uei-size C.I.O=N      cut or zero-pad every reply of the option to N data bytes\n"
    "\n"
    "Streams, store slots and factory data:\n"
    "  --stream-rate N       samples per second of each enabled stream; 0: as fast as the\n"
    "                        link takes them (default 10, or the description's)\n"
    "  --stream-refuse C.I.O=CODE  refuse stream enables of the option with an error reply\n"
    "                        (CODE); index and option may be *\n"
    "  --slot-bad-sum N      the Nth write through every store-slot handle answers a wrong sum\n"
    "  --slot-no-open S.L    store S slot L cannot be opened (error reply aErrPermission)\n"
    "  (with --state DIR, store slots and factory data are kept in DIR/SERIAL/storage.json:\n"
    "  read at the start when it exists, written after every change)\n"
    "\n"
    "Faults:\n"
    "  --silent              answer nothing and send no heartbeats\n"
    "  --drop-every N        drop every Nth reply (answers to sync requests are not counted)\n"
    "  --corrupt-every N     damage the first byte of every Nth reply, counted as above (an\n"
    "                        odd address on TCP, a frame that fails its check on the pty)\n"
    "  --close-after N       close the first TCP connection after N received packets (with a\n"
    "                        reset, so the host reconnects; later connections stay up)\n"
    "  --close-in-order      close with FIN instead of a reset\n"
    "  --garbage N           send N garbage bytes before the first reply of every connection\n"
    "  --seed N              seed of the garbage bytes (default 1)\n"
    "  --reply-delay C.I.O=MS[xN]  send the replies to requests of the entity option MS\n"
    "                        ms late (1..60000), answering everything else meanwhile;\n"
    "                        xN: only the first N such requests\n"
    "  --usb-out-limit N     the USB device takes at most N bytes of each OUT transfer\n"
    "  --usb-isochronous     the USB vendor interface also lists an isochronous endpoint\n"
    "                        (a host must refuse it)\n"
    "  --usb-empty-packets   the USB device sends a zero-length IN packet before the bytes\n"
    "                        of every reply and heartbeat\n"
    "  --usb-unreadable HEX  the bus lists device HEX as one this user may not open\n"
    "  --usb-no-vendor-interface HEX\n"
    "                        device HEX on the bus lacks the vendor interface\n"
    "\n"
    "Output:\n"
    "  --trace               print every packet and event on standard output\n"
    "  --help                print this text\n"
    "\n"
    "Standard output carries one line per port, \"tcp ADDRESS PORT\", \"pty PATH\" and\n"
    "\"usb-bus PATH\", then\n"
    "\"ready\". With --trace it continues with \"rx BYTES\" (from the host), \"tx BYTES\"\n"
    "(replies), \"hb BYTES\" (heartbeats), \"hb-ok N\", \"hb-bad N\", \"hb-missed N\", \"route V\",\n"
    "\"route-to-me V\" (system option 20 set), \"accept tcp\", \"close tcp REASON\", \"open pty\", \"close pty\", "
    "\"drop\", \"corrupt\",\n"
    "\"garbage\", \"bad-frame\", \"usb-open SERIAL in|out\", \"usb-close SERIAL in|out WHY\",\n"
    "\"usb-out N taken N\" (one OUT transfer), \"usb-unplug SERIAL\", \"usb-plug SERIAL\", \"tcp down MS\",\n"
    "\"tcp up\", \"upgrade ...\" (update steps), \"discovery-reply ADDRESS\",\n"
    "\"discovery-ignored ADDRESS\", \"discovery-repeat ADDRESS\", \"probe\" and \"announce\" lines. SIGTERM or SIGINT "
    "ends the program after a line\n"
    "\"stats rx=N tx=N hb-ok=N\"; the exit status is 0. The program also ends when the\n"
    "process that started it ends.\n";

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

uint32_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "corelatch-sim: %s\n", message.c_str());
  std::exit(2);
}

unsigned long number(const std::string& option, const char* text, int base, unsigned long max) {
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, base);
  if (errno || !*text || *end || text[0] == '-' || v > max) fail("bad value for " + option + ": " + text);
  return v;
}

uint32_t parseVersion(const char* text) {
  uint32_t packed;
  if (sim::parseVersion(text, packed)) return packed;
  if (std::strchr(text, '.')) fail(std::string("bad firmware version: ") + text);
  return static_cast<uint32_t>(number("--firmware", text, 0, 0xFFFFFFFFul));
}

// The slots and factory data a device kept under --state (a bad file ends the
// program, before anything could overwrite it).
void withStoredSlots(sim::Description& d) {
  const std::string path = sim::storagePath(d);
  const std::string err = path.empty() ? "" : sim::loadState(path, d);
  if (err.empty()) return;
  std::fprintf(stderr, "corelatch-sim: %s\n", err.c_str());
  std::exit(1);
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--isp") == 0) return sim::ispMain(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sdp") == 0) return sim::sdpMain(argc, argv);
  // The description comes first: the identity switches change what it says.
  sim::Description desc;
  desc.slots.push_back(sim::SlotDef{0, 0, 1024, {}});  // without a description: one empty store slot
  for (int i = 1; i + 1 < argc; ++i) {
    std::string err = std::strcmp(argv[i], "--device") ? "" : sim::loadDescription(argv[i + 1], desc);
    if (!err.empty()) {
      std::fprintf(stderr, "corelatch-sim: %s\n", err.c_str());
      return 1;
    }
  }
  sim::Identity& id = desc.identity;
  sim::Faults faults;
  bool wantTcp = false, wantPty = false, trace = false;
  std::string usbBus;
  std::vector<std::string> usbDevices;
  sim::UsbOptions usb;
  sim::DiscoveryOptions discovery;
  unsigned long tcpPort = 0;
  std::string bind = "127.0.0.1";

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--tcp") {
      wantTcp = true;
      tcpPort = number(a, value(), 10, 65535);
    } else if (a == "--usb-bus") {
      usbBus = value();
      if (usbBus.empty()) fail("--usb-bus needs a socket path");
    } else if (a == "--usb-device") {
      usbDevices.push_back(value());
      sim::Identity scratch;
      std::string err = sim::applyIdentityItems(usbDevices.back(), a, scratch, nullptr);
      if (!err.empty()) fail(err);
    } else if (a == "--usb-max-packet") {
      unsigned long m = number(a, value(), 10, 1024);
      if (m < 8) fail("--usb-max-packet must be between 8 and 1024");
      usb.maxPacket = static_cast<uint16_t>(m);
    } else if (a == "--usb-out-limit") {
      usb.outLimit = static_cast<long>(number(a, value(), 10, 1024));
    } else if (a == "--usb-isochronous") {
      usb.isochronous = true;
    } else if (a == "--usb-empty-packets") {
      usb.emptyPackets = true;
    } else if (a == "--usb-unreadable") {
      usb.unreadable.push_back(static_cast<uint32_t>(number(a, value(), 16, 0xFFFFFFFFul)));
    } else if (a == "--usb-no-vendor-interface") {
      usb.noVendorInterface.push_back(static_cast<uint32_t>(number(a, value(), 16, 0xFFFFFFFFul)));
    } else if (a == "--discovery") {
      discovery.answerRequests = true;
    } else if (a == "--announce") {
      discovery.announce = true;
    } else if (a == "--discovery-repeat") {
      discovery.repeatMs = static_cast<uint32_t>(number(a, value(), 10, 60000));
      if (discovery.repeatMs == 0) fail("--discovery-repeat: 1..60000 ms");
    } else if (a == "--bind") {
      bind = value();
    } else if (a == "--pty") {
      wantPty = true;
    } else if (a == "--serial") {
      id.serial = static_cast<uint32_t>(number(a, value(), 16, 0xFFFFFFFFul));
    } else if (a == "--system-serial") {
      id.systemSerial = static_cast<uint32_t>(number(a, value(), 16, 0xFFFFFFFFul));
    } else if (a == "--model") {
      id.model = static_cast<uint8_t>(number(a, value(), 0, 255));
    } else if (a == "--module") {
      unsigned long m = number(a, value(), 0, 254);
      if (m == 0 || (m & 1)) fail("--module must be even and between 2 and 254");
      id.module = static_cast<uint8_t>(m);
    } else if (a == "--router") {
      id.router = static_cast<uint8_t>(number(a, value(), 0, 255));
    } else if (a == "--firmware") {
      id.version = parseVersion(value());
    } else if (a == "--build") {
      id.build = static_cast<uint32_t>(number(a, value(), 0, 0xFFFFFFFFul));
    } else if (a == "--name") {
      id.name = value();
      if (id.name.size() > 255) fail("--name is longer than 255 characters");
    } else if (a == "--features") {
      id.features = static_cast<uint32_t>(number(a, value(), 0, 0xFFFFFFFFul));
    } else if (a == "--heartbeat") {
      id.heartbeatMs = static_cast<uint32_t>(number(a, value(), 10, 600000));
    } else if (a == "--network-device") {
      std::string err = sim::addNetworkSwitch(value(), desc);
      if (!err.empty()) fail(err);
    } else if (a == "--device") {
      value();  // read above
    } else if (sim::isStorageSwitch(a)) {
      std::string err = sim::addStorageSwitch(a, value(), desc);
      if (!err.empty()) fail(err);
    } else if (a == "--upgrade-block") {
      desc.upgrade.blockSize = static_cast<uint16_t>(number(a, value(), 10, 65535));
    } else if (a == "--upgrade-no-uei") {
      desc.upgrade.ueiBytes = false;
    } else if (a == "--restart-ms") {
      desc.upgrade.restartMs = static_cast<uint32_t>(number(a, value(), 10, 600000));
    } else if (a == "--state") {
      desc.upgrade.stateDir = value();
      if (desc.upgrade.stateDir.empty()) fail("--state needs a directory");
    } else if (a == "--upgrade-short-count") {
      desc.upgrade.shortCount = static_cast<unsigned>(number(a, value(), 10, 1000000));
    } else if (a == "--upgrade-bad-sum") {
      desc.upgrade.badSumSlice = static_cast<unsigned>(number(a, value(), 10, 1000000));
    } else if (a == "--upgrade-write-error") {
      desc.upgrade.writeErrorAt = static_cast<unsigned>(number(a, value(), 10, 1000000));
    } else if (a == "--upgrade-load-silent") {
      desc.upgrade.loadSilent = true;
    } else if (a == "--upgrade-no-return") {
      desc.upgrade.noReturn = true;
    } else if (a == "--upgrade-reboot-stays") {
      desc.upgrade.rebootStays = true;
    } else if (a == "--upgrade-reboot-no-return") {
      desc.upgrade.rebootNoReturn = true;
    } else if (a == "--upgrade-anonymous-loader") {
      desc.upgrade.anonymousLoader = true;
    } else if (a == "--upgrade-drop-at") {
      desc.upgrade.dropAtWrite = static_cast<unsigned>(number(a, value(), 10, 1000000));
    } else if (sim::isFaultSwitch(a)) {
      std::string err = sim::addFaultSwitch(a, value(), desc);
      if (!err.empty()) fail(err);
    } else if (a == "--silent") {
      faults.silent = true;
    } else if (a == "--drop-every") {
      faults.dropEvery = static_cast<unsigned>(number(a, value(), 10, 1000000));
    } else if (a == "--corrupt-every") {
      faults.corruptEvery = static_cast<unsigned>(number(a, value(), 10, 1000000));
    } else if (a == "--close-after") {
      faults.closeAfter = static_cast<unsigned>(number(a, value(), 10, 1000000000));
    } else if (a == "--close-in-order") {
      faults.closeInOrder = true;
    } else if (a == "--garbage") {
      faults.garbage = static_cast<unsigned>(number(a, value(), 10, 65536));
    } else if (a == "--reply-delay") {
      sim::ReplyDelay delay;
      std::string err = sim::parseReplyDelay(value(), delay);
      if (!err.empty()) fail(err);
      faults.delays.push_back(delay);
    } else if (a == "--seed") {
      faults.seed = static_cast<uint32_t>(number(a, value(), 0, 0xFFFFFFFFul));
    } else if (a == "--trace") {
      trace = true;
    } else {
      fail("unknown option " + a + " (see --help)");
    }
  }
  std::string netErr = sim::checkNetwork(desc);
  if (!netErr.empty()) fail(netErr);
  if (!wantTcp && !wantPty && usbBus.empty()) fail("give --tcp PORT, --pty and/or --usb-bus PATH (see --help)");
  if ((discovery.answerRequests || discovery.announce) && !wantTcp) fail("--discovery and --announce need --tcp");
  if (discovery.repeatMs && !discovery.answerRequests) fail("--discovery-repeat needs --discovery");
  // A test that crashes must not leave its device behind: go with the parent.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  sim::Trace tracer = trace ? sim::Trace(say) : sim::Trace([](const std::string&) {});
  // The device of the TCP port and the pseudo-terminal. When it serves neither,
  // it keeps no state: the USB bus's device of the same serial number does.
  sim::Description mainDesc = desc;
  if (!wantTcp && !wantPty) mainDesc.upgrade.stateDir.clear();
  withStoredSlots(mainDesc);
  sim::Device device(mainDesc);
  device.setTrace(tracer);

  std::vector<std::unique_ptr<sim::Port>> ports;
  if (wantTcp) {
    auto tcp = std::make_unique<sim::TcpPort>(device, faults, tracer);
    std::string err = tcp->open(bind, static_cast<uint16_t>(tcpPort));
    if (!err.empty()) fail(err);
    say("tcp " + bind + " " + std::to_string(tcp->port()));
    uint16_t port = tcp->port();
    ports.push_back(std::move(tcp));
    if (discovery.answerRequests || discovery.announce) {
      auto found = std::make_unique<sim::DiscoveryPort>(device, faults, discovery, bind, port, tracer);
      err = found->open();
      if (!err.empty()) fail(err);
      ports.push_back(std::move(found));
    }
  }
  if (wantPty) {
    auto pty = std::make_unique<sim::PtyPort>(device, faults, tracer);
    std::string err = pty->open();
    if (!err.empty()) fail(err);
    say("pty " + pty->path());
    ports.push_back(std::move(pty));
  }

  if (!usbBus.empty()) {
    std::vector<sim::Description> onBus{desc};
    // One state per serial number: with a TCP port or a pseudo-terminal the
    // device of the main serial number keeps it.
    if (wantTcp || wantPty) onBus.front().upgrade.stateDir.clear();
    for (const std::string& items : usbDevices) {
      onBus.push_back(desc);
      onBus.back().network.clear();  // the network is the first device's
      sim::applyIdentityItems(items, "--usb-device", onBus.back().identity, nullptr);
    }
    for (sim::Description& d : onBus) withStoredSlots(d);
    auto bus = std::make_unique<sim::UsbBus>(onBus, faults, usb, tracer);
    std::string err = bus->open(usbBus);
    if (!err.empty()) fail(err);
    say("usb-bus " + usbBus);
    ports.push_back(std::move(bus));
  }

  // The stop signals are let through only while waiting, so one cannot slip in
  // between the test of the flag and the wait.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, waitMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  say("ready");

  std::vector<pollfd> fds;
  std::vector<size_t> first;
  while (!gStop) {
    fds.clear();
    first.clear();
    uint32_t now = nowMs();
    int timeout = -1;
    for (auto& p : ports) {
      first.push_back(fds.size());
      p->addPollFds(fds);
      int t = p->timeoutMs(now);
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
    int n = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &ts, &waitMask);
    if (n < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
    if (gStop) break;
    if (n < 0) continue;
    now = nowMs();
    for (size_t i = 0; i < ports.size(); ++i) ports[i]->service(fds.data() + first[i], now);
  }

  uint64_t rx = 0, tx = 0, hb = 0;
  for (auto& p : ports) {
    rx += p->session().received();
    tx += p->session().sent();
    hb += p->session().heartbeatsAnswered();
  }
  say("stats rx=" + std::to_string(rx) + " tx=" + std::to_string(tx) + " hb-ok=" + std::to_string(hb));
  return 0;
}
