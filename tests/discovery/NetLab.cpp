/*
 * Builds the tests' two-host network inside this program's namespace and gives the helpers that
 * act on it. setUp forks a child that only holds a second network namespace, then joins the two
 * with a veth pair through ip commands, some run through nsenter into the child. The first
 * failure's text stays in gUnavailable, which tests read to decide whether to skip. Sim,
 * onOtherHost and sendFromOtherHost all reach the other host through the child's pid.
 */
#include "NetLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "TestSupport.h"

namespace netlab {

namespace {

// Stays non-empty until setUp succeeds, so tests skip when setUp was never called or failed.
std::string gUnavailable = "the test network was not set up";
// Pid of the namespace-holding child, or -1 until forked; nsenter and /proc/<pid>/ns/net name the
// other host by it.
pid_t gOtherHost = -1;

// Runs a command (ip, nsenter); its failure is the reason the network is missing.
bool run(const std::vector<std::string>& command) {
  cltest::RunOptions options;
  options.timeoutSeconds = 20;
  cltest::RunResult r = cltest::runProgram(command[0], {command.begin() + 1, command.end()}, options);
  if (r.status == 0) return true;
  // Only the first failing command's text and stderr are kept, since setUp's && chain stops at it.
  gUnavailable = "cannot build the test network: ";
  for (const std::string& part : command) gUnavailable += part + " ";
  gUnavailable += "-> " + r.err;
  return false;
}

// A child that does nothing but hold the other host's namespace; it goes when
// this program goes, and the namespace with it.
bool startOtherHost() {
  int ready[2];
  if (pipe(ready) != 0) return false;
  pid_t parent = getpid();
  gOtherHost = fork();
  if (gOtherHost < 0) return false;
  if (gOtherHost == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent check covers a parent that died before prctl, when the death signal would no
    // longer come; the single byte tells the parent whether the new namespace exists.
    char ok = (getppid() == parent && unshare(CLONE_NEWNET) == 0) ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  // With this write end closed, read returns 0 instead of blocking if the child dies without
  // writing.
  close(ready[1]);
  char ok = 0;
  bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  // Registered even when the start failed, so any forked child is killed and reaped at exit.
  atexit([] {
    if (gOtherHost > 0) {
      kill(gOtherHost, SIGKILL);
      waitpid(gOtherHost, nullptr, 0);
    }
  });
  if (!started) gUnavailable = "cannot make the other host's network namespace";
  return started;
}

}  // namespace

int runTests(int argc, char** argv) {
  // Only listing the tests skips building the network.
  if (!cltest::listingTests(argc, argv)) setUp();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

std::vector<std::string> onOtherHost(std::vector<std::string> command) {
  command.insert(command.begin(), {"/usr/bin/nsenter", "-t", std::to_string(gOtherHost), "-n", "--"});
  return command;
}

void setUp() {
  // A non-empty result from ownNetwork stops setUp there and becomes the reason the tests skip.
  gUnavailable = cltest::ownNetwork();
  if (!gUnavailable.empty() || !startOtherHost()) return;
  const std::string other = std::to_string(gOtherHost);
  // The cl-b end is created straight into the child's namespace, and both other-host addresses go
  // on it.
  bool ok = run({"/usr/sbin/ip", "link", "add", "cl-a", "type", "veth", "peer", "name", "cl-b", "netns", other}) &&
            run({"/usr/sbin/ip", "addr", "add", std::string(kHere) + "/24", "dev", "cl-a"}) &&
            run({"/usr/sbin/ip", "link", "set", "cl-a", "up"}) &&
            run(onOtherHost({"/usr/sbin/ip", "link", "set", "lo", "up"})) &&
            run(onOtherHost({"/usr/sbin/ip", "addr", "add", std::string(kOtherHost) + "/24", "dev", "cl-b"})) &&
            run(onOtherHost({"/usr/sbin/ip", "addr", "add", std::string(kOtherHost2) + "/24", "dev", "cl-b"})) &&
            run(onOtherHost({"/usr/sbin/ip", "link", "set", "cl-b", "up"}));
  if (ok) gUnavailable.clear();
}

const std::string& unavailable() { return gUnavailable; }

uint32_t address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

namespace {
std::vector<std::string> traced(std::vector<std::string> args) {
  args.push_back("--trace");
  return args;
}
}  // namespace

Sim::Sim(std::vector<std::string> args, bool onOther)
    : SimProcess(traced(std::move(args)), onOther ? onOtherHost({}) : std::vector<std::string>{}) {}

std::string acceptLoopbackFromOtherHost() {
  // The files of /proc/sys/net belong to the opener's namespace: this host's.
  FILE* f = fopen("/proc/sys/net/ipv4/conf/cl-a/route_localnet", "w");
  if (!f) return std::string("cannot open route_localnet of cl-a: ") + std::strerror(errno);
  const bool written = fputs("1", f) >= 0;
  return fclose(f) == 0 && written ? "" : "cannot set route_localnet of cl-a";
}

namespace {

uint16_t ipChecksum(const uint8_t* bytes, size_t size) {
  uint32_t sum = 0;
  // Sums big-endian 16-bit words, skipping a last odd byte, and folds the carries back in: a sum
  // of 0x1FFFE becomes 0xFFFF, giving checksum 0.
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4 header (no options) and UDP header without checksum, then the payload.
std::vector<uint8_t> udpDatagram(uint32_t from, uint32_t to, uint16_t port, const std::string& payload) {
  const size_t udpSize = 8 + payload.size();
  std::vector<uint8_t> d(20 + udpSize, 0);
  d[0] = 0x45;
  d[2] = static_cast<uint8_t>(d.size() >> 8);
  d[3] = static_cast<uint8_t>(d.size());
  d[8] = 64;  // time to live
  d[9] = IPPROTO_UDP;
  memcpy(&d[12], &from, 4);
  memcpy(&d[16], &to, 4);
  // The checksum is taken while bytes 10 and 11 are still zero, as the IPv4 header checksum
  // requires.
  const uint16_t sum = ipChecksum(d.data(), 20);
  d[10] = static_cast<uint8_t>(sum >> 8);
  d[11] = static_cast<uint8_t>(sum);
  const uint16_t sourcePort = 8585;
  // A zero UDP checksum means none was computed.
  const uint8_t udp[8] = {static_cast<uint8_t>(sourcePort >> 8),
                          static_cast<uint8_t>(sourcePort),
                          static_cast<uint8_t>(port >> 8),
                          static_cast<uint8_t>(port),
                          static_cast<uint8_t>(udpSize >> 8),
                          static_cast<uint8_t>(udpSize),
                          0,
                          0};
  memcpy(&d[20], udp, sizeof udp);
  memcpy(&d[28], payload.data(), payload.size());
  return d;
}

}  // namespace

std::string sendFromOtherHost(const char* from, const char* to, uint16_t port, const std::string& payload) {
  const std::vector<uint8_t> datagram = udpDatagram(address(from), address(to), port, payload);
  std::string why;
  // A namespace switch holds for the calling thread only, and this thread ends
  // right after the send.
  std::thread([&] {
    const std::string path = "/proc/" + std::to_string(gOtherHost) + "/ns/net";
    int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      why = "cannot enter the other host: " + std::string(std::strerror(errno));
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    // On a SOCK_DGRAM packet socket the kernel builds the Ethernet header from sll_addr, here all
    // 0xFF, so the frame goes to every station on cl-b.
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(if_nametoindex("cl-b"));
    link.sll_halen = ETH_ALEN;
    memset(link.sll_addr, 0xFF, ETH_ALEN);
    if (fd < 0 || link.sll_ifindex == 0 ||
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&link), sizeof link) !=
            static_cast<ssize_t>(datagram.size()))
      why = "cannot send a raw frame on cl-b: " + std::string(std::strerror(errno));
    if (fd >= 0) close(fd);
  }).join();
  // Empty when the whole frame went out; otherwise the failure's reason with errno's text.
  return why;
}

}  // namespace netlab
