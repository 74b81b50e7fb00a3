/*
 * Simulates how a device is found on an IPv4 network, through a DiscoveryPort that the program's
 * poll loop drives. open parses the listening address and, as the options ask, sets up a
 * request/reply socket pair and a probe/announce socket pair. addPollFds hands the request and
 * probe sockets to poll in that order, and service reads their results back by the same positions.
 * timeoutMs and service share the announce and repeat schedules, kept on a wrapping millisecond
 * clock, so the loop wakes in time for the next announcement or repeated reply.
 */
#include "SimDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr const char* kGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kMessageSize = 16;
constexpr uint16_t kBeaconPort = 8585;
constexpr char kProbe[] = "CoreLatch2-Discovery";
constexpr uint32_t kAnnounceEveryMs = 100;
constexpr uint32_t kAnnounceForMs = 2000;
constexpr size_t kSpecSize = 128;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change errno.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Little-endian store: 0x01020304 becomes the bytes 04 03 02 01 at at[0..3].
void putLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Non-blocking, so a read that finds no datagram returns at once instead of stalling the poll
// loop.
int udpSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// address must already be in network order, as addressValue_ is; port is given in host order and
// converted here.
bool bindTo(int fd, uint32_t address, uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = address;
  at.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

bool reuse(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// True when `a` is later than or equal to `b` on the wrapping millisecond clock.
bool notBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

DiscoveryPort::DiscoveryPort(Device& device, Faults& faults, const DiscoveryOptions& options,
                             const std::string& address, uint16_t tcpPort, Trace trace)
    : device_(device),
      idle_(device, faults, false, trace),
      options_(options),
      address_(address),
      tcpPort_(tcpPort),
      trace_(std::move(trace)) {}

// Each descriptor starts at -1, so a port whose open failed partway closes just the sockets it
// made.
DiscoveryPort::~DiscoveryPort() {
  for (int fd : {requestFd_, replyFd_, probeFd_, announceFd_})
    if (fd >= 0) ::close(fd);
}

// The address is parsed first because both setups use addressValue_. The first error stops any
// further setup; with neither option set nothing is opened and the result is empty.
std::string DiscoveryPort::open() {
  in_addr a{};
  if (::inet_pton(AF_INET, address_.c_str(), &a) != 1) return "bad listening address " + address_;
  addressValue_ = a.s_addr;
  std::string err;
  if (options_.answerRequests) err = openRequests();
  if (err.empty() && options_.announce) err = openAnnouncements();
  return err;
}

// Joins the group on the interface that holds the listening address (on every
// interface for 0.0.0.0), and on nothing else: requests that come in on other
// interfaces are not for this device.
std::string DiscoveryPort::openRequests() {
  requestFd_ = udpSocket();
  replyFd_ = udpSocket();
  if (requestFd_ < 0 || replyFd_ < 0) return failure("discovery socket");
  // With IP_MULTICAST_ALL off, the socket receives only groups it joined itself, not groups joined
  // by other sockets on the host.
  int off = 0;
  if (!reuse(requestFd_) || ::setsockopt(requestFd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
      !bindTo(requestFd_, htonl(INADDR_ANY), kRequestPort))
    return failure("discovery request port");
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return failure("interface list");
  int joined = 0;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t here = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (addressValue_ != 0 && here != addressValue_) continue;
    ip_mreqn join{};
    ::inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    join.imr_ifindex = static_cast<int>(::if_nametoindex(i->ifa_name));
    if (::setsockopt(requestFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) ++joined;
  }
  ::freeifaddrs(all);
  if (joined == 0) return "no interface holds " + address_ + " to join the discovery group on";
  // Replies leave from the listening address on a port the system chooses, so requesters see the
  // device's address as the source.
  if (!bindTo(replyFd_, addressValue_, 0)) return failure("discovery reply socket");
  return "";
}

std::string DiscoveryPort::openAnnouncements() {
  // A broadcast address can only be derived from one concrete interface's netmask.
  if (addressValue_ == 0) return "--announce needs a listening address other than 0.0.0.0";
  probeFd_ = udpSocket();
  announceFd_ = udpSocket();
  if (probeFd_ < 0 || announceFd_ < 0) return failure("beacon socket");
  int on = 1;
  if (!reuse(probeFd_) || !bindTo(probeFd_, htonl(INADDR_ANY), kBeaconPort)) return failure("beacon port");
  if (::setsockopt(announceFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      !bindTo(announceFd_, addressValue_, 0))
    return failure("beacon announce socket");
  // The broadcast address of the listening address's network.
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return failure("interface list");
  for (ifaddrs* i = all; i && !broadcast_; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != addressValue_) continue;
    uint32_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    broadcast_ = (addressValue_ & mask) | ~mask;
  }
  ::freeifaddrs(all);
  if (!broadcast_) return "no interface holds " + address_ + " to announce on";
  return "";
}

// The order fixes the positions service reads: fds[0] for requests, fds[1] for probes. A socket
// that was not opened stays -1, and poll reports no events for a negative descriptor.
void DiscoveryPort::addPollFds(std::vector<pollfd>& fds) {
  fds.push_back({requestFd_, POLLIN, 0});
  fds.push_back({probeFd_, POLLIN, 0});
}

// Gives -1 (wait without limit) when neither schedule is active, else the time to the earlier due
// time, 0 if one is overdue. Example: now 1000, nextAnnounce_ 1040, nextRepeat_ 1100 gives 40.
int DiscoveryPort::timeoutMs(uint32_t nowMs) const {
  int wait = -1;
  for (auto [on, at] : {std::pair<bool, uint32_t>{announcing_, nextAnnounce_}, {repeating_, nextRepeat_}}) {
    if (!on) continue;
    const int due = notBefore(nowMs, at) ? 0 : static_cast<int>(at - nowMs);
    wait = wait < 0 ? due : std::min(wait, due);
  }
  return wait;
}

// Reads come before timers: a probe that starts announcing sets nextAnnounce_ to now, so the first
// announcement goes out in this same call.
void DiscoveryPort::service(const pollfd* fds, uint32_t nowMs) {
  if (fds[0].revents & POLLIN) onRequest(nowMs);
  if (fds[1].revents & POLLIN) onProbe(nowMs);
  if (announcing_ && notBefore(nowMs, nextAnnounce_)) announce(nowMs);
  if (repeating_ && notBefore(nowMs, nextRepeat_)) repeatReply(nowMs);
}

// The next repeat is timed from now, so a late call shifts later repeats instead of bunching them.
void DiscoveryPort::repeatReply(uint32_t nowMs) {
  ::sendto(replyFd_, repeatReply_, sizeof repeatReply_, 0, reinterpret_cast<const sockaddr*>(&repeatTo_),
           sizeof repeatTo_);
  char who[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &repeatTo_.sin_addr, who, sizeof who);
  trace_(std::string("discovery-repeat ") + who);
  nextRepeat_ = nowMs + options_.repeatMs;
}

void DiscoveryPort::onRequest(uint32_t nowMs) {
  uint8_t request[64];
  sockaddr_in from{};
  socklen_t size = sizeof from;
  // A datagram longer than the buffer is cut to 64 bytes and then fails the size check below.
  ssize_t n = ::recvfrom(requestFd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) return;
  char who[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
  if (static_cast<size_t>(n) != kMessageSize || request[0] != 1) {
    trace_(std::string("discovery-ignored ") + who);
    return;
  }
  const Identity& id = device_.identity();
  uint8_t reply[kMessageSize] = {};
  reply[1] = id.module;
  // The TCP port goes little-endian into bytes 2-3: port 5000 (0x1388) gives 0x88, 0x13. Bytes not
  // set here stay zero.
  reply[2] = static_cast<uint8_t>(tcpPort_);
  reply[3] = static_cast<uint8_t>(tcpPort_ >> 8);
  putLe32(reply + 4, id.serial);
  reply[12] = id.model;
  // The reply goes to the requester's address but at the fixed reply port, not the port the
  // request came from.
  from.sin_port = htons(kReplyPort);
  ::sendto(replyFd_, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  trace_(std::string("discovery-reply ") + who);
  // A later request replaces the stored reply and target, so only the latest requester gets
  // repeats.
  if (options_.repeatMs == 0) return;
  static_assert(sizeof repeatReply_ == sizeof reply, "one reply");
  std::memcpy(repeatReply_, reply, sizeof reply);
  repeatTo_ = from;
  repeating_ = true;
  nextRepeat_ = nowMs + options_.repeatMs;
}

void DiscoveryPort::onProbe(uint32_t nowMs) {
  uint8_t beacon[256];
  ssize_t n = ::recv(probeFd_, beacon, sizeof beacon, 0);
  // The probe must be exactly the probe text without its terminating NUL; anything else is
  // dropped.
  if (n != static_cast<ssize_t>(sizeof kProbe - 1) || std::memcmp(beacon, kProbe, sizeof kProbe - 1) != 0) return;
  // A probe while announcing only stretches the window; it does not restart the 100 ms schedule.
  if (!announcing_) {
    trace_("probe");
    nextAnnounce_ = nowMs;
  }
  announcing_ = true;
  announceUntil_ = nowMs + kAnnounceForMs;
}

void DiscoveryPort::announce(uint32_t nowMs) {
  // The window check comes first. A probe at 0 gives sends at 0, 100, ..., 1900; at 2000
  // announcing stops, so 20 announcements.
  if (notBefore(nowMs, announceUntil_)) {
    announcing_ = false;
    return;
  }
  const Identity& id = device_.identity();
  uint8_t spec[kSpecSize] = {};
  putLe32(spec, options_.announceType);
  putLe32(spec + 4, id.serial);
  putLe32(spec + 8, id.module);
  putLe32(spec + 20, id.model);
  // Bytes 12-19 and 32-127 stay zero; the TCP port is widened to 32 bits.
  std::memcpy(spec + 24, &addressValue_, 4);  // already in network order
  putLe32(spec + 28, tcpPort_);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = broadcast_;
  to.sin_port = htons(kBeaconPort);
  ::sendto(announceFd_, spec, sizeof spec, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  trace_("announce");
  nextAnnounce_ = nowMs + kAnnounceEveryMs;
}

}  // namespace sim
