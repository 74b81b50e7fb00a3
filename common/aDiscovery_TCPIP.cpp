/* TCP/IP search: a 16-byte request to the discovery multicast group through
 * each of this host's interfaces (or the one named), and the devices' 16-byte
 * replies on the reply port until none has come for two seconds, the search's
 * time is up or it has taken its number of answers. */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "internal/aDiscoveryScan.h"

namespace {

/* Closes the socket when it goes. */
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

uint64_t msNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

/* The reply socket on the reply port of the interface (or of all); -1 when any
 * step fails. */
int openReplySocket(uint32_t networkInterface) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  timeval wait{aDISCOVERY_REPLY_WAIT_MS / 1000, (aDISCOVERY_REPLY_WAIT_MS % 1000) * 1000};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(aDISCOVERY_REPLY_PORT);
  at.sin_addr.s_addr = networkInterface;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* One request through the interface (0: the system's default); whether it left. */
bool sendRequest(uint32_t networkInterface) {
  Socket s;
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  int on = 1;
  in_addr through;
  through.s_addr = networkInterface;
  if (setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) != 0)
    return false;
  uint8_t request[aDISCOVERY_MESSAGE_SIZE] = {1};
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group.sin_addr);
  ssize_t n;
  do n = sendto(s.fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof request);
}

/* The host's IPv4 addresses other than 0 and 127.0.0.1; false when the table
 * cannot be read. */
bool hostAddresses(std::vector<uint32_t>& out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (address != 0 && address != htonl(INADDR_LOOPBACK)) out.push_back(address);
  }
  freeifaddrs(all);
  return true;
}

/* Replies come to one port of the host: two searches at once in this process
 * would each take some of the other's replies and miss devices, so they take
 * turns. Recursive: a callback of a search may start another on its thread. */
std::recursive_mutex& searchTurn() {
  static std::recursive_mutex turn;
  return turn;
}

}  // namespace

aLIB_BEGIN

uint8_t aDiscovery_ScanTCPIP(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface) {
  if (networkInterface == htonl(INADDR_LOOPBACK)) networkInterface = 0;
  std::lock_guard<std::recursive_mutex> turn(searchTurn());
  Socket replies;
  replies.fd = openReplySocket(networkInterface);

  int sent = 0;
  if (networkInterface != 0) {
    sent += sendRequest(networkInterface) ? 1 : 0;
  } else {
    std::vector<uint32_t> addresses;
    if (hostAddresses(addresses)) {
      for (uint32_t a : addresses) sent += sendRequest(a) ? 1 : 0;
    } else {
      sent += sendRequest(0) ? 1 : 0;
    }
  }

  uint8_t count = 0;
  if (sent == 0 || replies.fd < 0) return 0;
  // The wait restarts with each reply, not with each datagram: stray datagrams
  // on the port cannot keep the search going, and replies only up to the
  // search's own limit.
  const uint64_t limit = msNow() + aDISCOVERY_SEARCH_LIMIT_MS;
  uint64_t deadline = msNow() + aDISCOVERY_REPLY_WAIT_MS;
  for (unsigned answers = 0; answers < aDISCOVERY_MAX_ANSWERS;) {
    uint64_t now = msNow();
    if (now >= deadline) break;
    pollfd p{replies.fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t reply[aDISCOVERY_MESSAGE_SIZE + 1];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t n = recvfrom(replies.fd, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    // Anything but a whole reply is not one.
    if (n != aDISCOVERY_MESSAGE_SIZE) continue;
    deadline = std::min(limit, msNow() + aDISCOVERY_REPLY_WAIT_MS);
    ++answers;
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    spec.serial_num = spec.router_serial_num = le32(reply + 4);
    spec.module = spec.router = reply[1];
    spec.model = reply[12];
    spec.ip_address = from.sin_addr.s_addr;
    spec.ip_port = static_cast<uint32_t>(reply[2] | (reply[3] << 8));
    if (!aDiscovery_Report(&spec, callback, ref, &count)) break;
  }
  return count;
}

aLIB_END
