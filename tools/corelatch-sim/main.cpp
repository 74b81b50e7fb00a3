// corelatch-sim: a CoreLatch device that lives in a process. It answers the link
// control packets, the entities of its description, the module queries and the
// debug echo, sends heartbeats, and can be told to misbehave. Tests and benchmarks run it as a child.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimDeviceOptions.h"
#include "SimDiscovery.h"
#include "SimPorts.h"
#include "SimRouter.h"
#include "SimIsp.h"
#include "SimSdp.h"
#include "SimUsb.h"

namespace {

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

// The slots and factory data a device kept under --state (a bad file ends the
// program, before anything could overwrite it).
void withStoredSlots(sim::Description& d) {
  const std::string path = sim::storagePath(d);
  const std::string err = path.empty() ? "" : sim::loadState(path, d);
  if (err.empty()) return;
  std::fprintf(stderr, "corelatch-sim: %s\n", err.c_str());
  std::exit(1);
}

std::string serialText(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// A device of --tcp-device: its description, port and (once served) itself.
struct TcpDevice {
  sim::Description desc;
  uint16_t port = 0;
  std::unique_ptr<sim::Device> device;
};

// The devices of --tcp-device, each with a serial number no other device of
// the process has (two would share a state folder and a discovery answer).
std::vector<TcpDevice> tcpDevicesOf(const sim::DeviceSettings& settings) {
  std::vector<uint32_t> taken{settings.desc.identity.serial};
  for (const std::string& items : settings.usbDevices) {
    sim::Description d = settings.desc;
    sim::applyUsbDeviceItems(items, d);
    taken.push_back(d.identity.serial);
  }
  std::vector<TcpDevice> out;
  for (const std::string& items : settings.tcpDevices) {
    TcpDevice t;
    t.desc = settings.desc;
    t.desc.network.clear();  // the network is the first device's
    sim::applyTcpDeviceItems(items, t.desc, t.port);
    const uint32_t serial = t.desc.identity.serial;
    if (std::find(taken.begin(), taken.end(), serial) != taken.end())
      fail("--tcp-device " + serialText(serial) + ": another device of this process has that serial number");
    taken.push_back(serial);
    out.push_back(std::move(t));
  }
  return out;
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
  sim::DeviceSettings settings = sim::deviceSettings(argc, argv);
  sim::Description& desc = settings.desc;
  sim::Faults& faults = settings.faults;
  const bool wantTcp = settings.wantTcp, wantPty = settings.wantPty;
  const std::string& usbBus = settings.usbBus;
  const std::string& bind = settings.bind;
  const sim::DiscoveryOptions& discovery = settings.discovery;
  std::string netErr = sim::checkNetwork(desc);
  if (!netErr.empty()) fail(netErr);
  const bool anyTcp = wantTcp || !settings.tcpDevices.empty();
  if (!anyTcp && !wantPty && usbBus.empty())
    fail("give --tcp PORT, --tcp-device HEX, --pty and/or --usb-bus PATH (see --help)");
  if ((discovery.answerRequests || discovery.announce) && !anyTcp)
    fail("--discovery and --announce need --tcp or --tcp-device");
  std::vector<TcpDevice> tcpDevices = tcpDevicesOf(settings);
  if (discovery.repeatMs && !discovery.answerRequests) fail("--discovery-repeat needs --discovery");
  // A test that crashes must not leave its device behind: go with the parent.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  sim::Trace tracer = settings.trace ? sim::Trace(say) : sim::Trace([](const std::string&) {});
  // With several devices on TCP/IP each one's lines name it.
  auto deviceTracer = [&](uint32_t serial) {
    if (!settings.trace || tcpDevices.empty()) return tracer;
    return sim::Trace([prefix = "[" + serialText(serial) + "] "](const std::string& line) { say(prefix + line); });
  };
  // The device of the TCP port and the pseudo-terminal. When it serves neither,
  // it keeps no state: the USB bus's device of the same serial number does.
  sim::Description mainDesc = desc;
  if (!wantTcp && !wantPty) mainDesc.upgrade.stateDir.clear();
  withStoredSlots(mainDesc);
  sim::Device device(mainDesc);
  const sim::Trace mainTracer = wantTcp || wantPty ? deviceTracer(mainDesc.identity.serial) : tracer;
  device.setTrace(mainTracer);

  std::vector<std::unique_ptr<sim::Port>> ports;
  // A device on TCP/IP: its port, and its discovery answers when asked for.
  auto serveTcp = [&](sim::Device& served, uint16_t port, const sim::Trace& trace) {
    auto tcp = std::make_unique<sim::TcpPort>(served, faults, trace);
    std::string err = tcp->open(bind, port);
    if (!err.empty()) fail(err);
    port = tcp->port();
    ports.push_back(std::move(tcp));
    if (discovery.answerRequests || discovery.announce) {
      auto found = std::make_unique<sim::DiscoveryPort>(served, faults, discovery, bind, port, trace);
      err = found->open();
      if (!err.empty()) fail(err);
      ports.push_back(std::move(found));
    }
    return port;
  };
  if (wantTcp) say("tcp " + bind + " " + std::to_string(serveTcp(device, uint16_t(settings.tcpPort), mainTracer)));
  for (TcpDevice& t : tcpDevices) {
    withStoredSlots(t.desc);
    t.device = std::make_unique<sim::Device>(t.desc);
    const sim::Trace trace = deviceTracer(t.desc.identity.serial);
    t.device->setTrace(trace);
    const uint16_t port = serveTcp(*t.device, t.port, trace);
    say("tcp-device " + serialText(t.desc.identity.serial) + " " + bind + " " + std::to_string(port));
  }
  if (wantPty) {
    auto pty = std::make_unique<sim::PtyPort>(device, faults, mainTracer);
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
    for (const std::string& items : settings.usbDevices) {
      onBus.push_back(desc);
      onBus.back().network.clear();  // the network is the first device's
      sim::applyUsbDeviceItems(items, onBus.back());
    }
    for (sim::Description& d : onBus) withStoredSlots(d);
    auto bus = std::make_unique<sim::UsbBus>(onBus, faults, settings.usb, tracer);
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
