/* Beacon actors: the choice between CZMQ's beacon and the library's loopback
 * beacon, and the loopback beacon itself. */
#include "internal/aBeacon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

/* The largest beacon CZMQ moves; the loopback beacon keeps to it. */
constexpr size_t kMaxBeacon = 255;

struct Loopback {
  zsock_t* pipe = nullptr;
  int in = -1;   /* bound to the loopback broadcast address and the port */
  int out = -1;  /* sends from 127.0.0.1 */
  sockaddr_in target{};
  std::vector<uint8_t> transmit;
  int64_t intervalMs = 0;
  int64_t pingAt = 0;
  bool subscribed = false;
  std::vector<uint8_t> filter;
  bool terminated = false;
};

void closeSockets(Loopback& self) {
  if (self.in >= 0) close(self.in);
  if (self.out >= 0) close(self.out);
  self.in = self.out = -1;
}

/* Both sockets for the port; false (and none open) when either fails. */
bool configure(Loopback& self, int port) {
  closeSockets(self);
  if (port <= 0 || port > 65535) return false;
  self.target.sin_family = AF_INET;
  self.target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, aBEACON_LOOPBACK_BROADCAST, &self.target.sin_addr);
  int on = 1;
  self.in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  self.out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address reuse lets every beacon of the port on this host (other searches,
  // sharing servers, CZMQ's beacons) bind it too; each gets every datagram.
  bool ok = self.in >= 0 && self.out >= 0 && setsockopt(self.in, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(self.in, reinterpret_cast<const sockaddr*>(&self.target), sizeof self.target) == 0 &&
            setsockopt(self.out, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
            bind(self.out, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
  if (!ok) closeSockets(self);
  return ok;
}

void onCommand(Loopback& self) {
  zmsg_t* msg = zmsg_recv(self.pipe);
  if (!msg) {
    self.terminated = true;
    return;
  }
  char* command = zmsg_popstr(msg);
  if (!command) {
  } else if (streq(command, "$TERM")) {
    self.terminated = true;
  } else if (streq(command, "CONFIGURE")) {
    char* port = zmsg_popstr(msg);
    bool ok = port && configure(self, atoi(port));
    zstr_free(&port);
    zstr_send(self.pipe, ok ? aBEACON_LOOPBACK_INTERFACE : "");
  } else if (streq(command, "PUBLISH")) {
    zframe_t* data = zmsg_pop(msg);
    char* interval = zmsg_popstr(msg);
    if (data && zframe_size(data) <= kMaxBeacon) {
      self.transmit.assign(zframe_data(data), zframe_data(data) + zframe_size(data));
      self.intervalMs = interval ? atoi(interval) : 0;
      if (self.intervalMs <= 0) self.intervalMs = 1000;
      self.pingAt = zclock_mono();
    }
    zframe_destroy(&data);
    zstr_free(&interval);
  } else if (streq(command, "SILENCE")) {
    self.transmit.clear();
  } else if (streq(command, "SUBSCRIBE")) {
    zframe_t* prefix = zmsg_pop(msg);
    self.filter.clear();
    if (prefix) self.filter.assign(zframe_data(prefix), zframe_data(prefix) + zframe_size(prefix));
    zframe_destroy(&prefix);
    self.subscribed = true;
  } else if (streq(command, "UNSUBSCRIBE")) {
    self.subscribed = false;
  }
  zstr_free(&command);
  zmsg_destroy(&msg);
}

void onDatagram(Loopback& self) {
  uint8_t buffer[kMaxBeacon + 1];
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  ssize_t n = recvfrom(self.in, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
  if (n < 0 || static_cast<size_t>(n) > kMaxBeacon || !self.subscribed) return;
  size_t size = static_cast<size_t>(n);
  if (size < self.filter.size() || !std::equal(self.filter.begin(), self.filter.end(), buffer)) return;
  // Our own beacon comes back to us; like CZMQ's beacon, it is not a peer's.
  if (size == self.transmit.size() && std::equal(self.transmit.begin(), self.transmit.end(), buffer)) return;
  char sender[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
  zstr_sendm(self.pipe, sender);
  zframe_t* content = zframe_new(buffer, size);
  zframe_send(&content, self.pipe, 0);
}

void ping(Loopback& self) {
  if (self.out >= 0 && !self.transmit.empty())
    sendto(self.out, self.transmit.data(), self.transmit.size(), 0, reinterpret_cast<const sockaddr*>(&self.target),
           sizeof self.target);
  self.pingAt = zclock_mono() + self.intervalMs;
}

}  // namespace

void aCzmq_Prepare(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before CZMQ's first set-up: it would otherwise take Ctrl-C and SIGTERM for
    // itself and leave the program running.
    zsys_handler_set(nullptr);
    zsys_init();
    zsys_set_logstream(nullptr);
  });
}

zactor_t* aBeacon_New(void) {
  aCzmq_Prepare();
  const char* setting = zsys_interface();
  if (setting && streq(setting, aBEACON_LOOPBACK_INTERFACE)) return zactor_new(aBeacon_Loopback, nullptr);
  return zactor_new(zbeacon, nullptr);
}

void aBeacon_Loopback(zsock_t* pipe, void*) {
  Loopback self;
  self.pipe = pipe;
  zsock_signal(pipe, 0);
  while (!self.terminated) {
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, self.in, ZMQ_POLLIN, 0}};
    long timeout = -1;
    if (!self.transmit.empty()) {
      int64_t left = self.pingAt - zclock_mono();
      timeout = left > 0 ? static_cast<long>(left) : 0;
    }
    int n = zmq_poll(items, self.in >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (items[0].revents & ZMQ_POLLIN) onCommand(self);
    if (self.in >= 0 && (items[1].revents & ZMQ_POLLIN)) onDatagram(self);
    if (!self.transmit.empty() && zclock_mono() >= self.pingAt) ping(self);
  }
  closeSockets(self);
}
