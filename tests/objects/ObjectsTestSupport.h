// Helpers of the object-interface tests: a Module connected without sharing to
// the simulator or to an in-process fake device, and the fake device itself, a
// TCP peer that records every packet and answers through a handler the test
// gives it (for packet-level cases the simulator cannot produce).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../link/LinkTestSupport.h"
#include "CoreLatch.h"

namespace objtest {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint8_t address;
  Bytes data;
};

// Sharing off, as the application configures every module.
inline CoreLatch::aEtherConfig direct() {
  CoreLatch::aEtherConfig c;
  c.enabled = false;
  c.fallback = false;
  return c;
}

inline linkSpec tcpSpec(uint32_t serial, uint16_t port) {
  linkSpec s{};
  s.type = TCPIP;
  s.serial_num = serial;
  s.ip_address = htonl(INADDR_LOOPBACK);
  s.ip_port = port;
  return s;
}

inline aErr connectTcp(CoreLatch::Module& m, uint32_t serial, uint16_t port) {
  aErr err = m.setConfig(direct());
  if (err != aErrNone) return err;
  return m.connectFromSpec(tcpSpec(serial, port));
}

class FakeDevice {
 public:
  // Answers to one packet from the host.
  using Handler = std::function<std::vector<Packet>(const Packet&)>;

  explicit FakeDevice(uint8_t module = 6) : module_(module) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake device cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDevice() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  uint16_t port() const { return port_; }
  // Whether the device answers sync requests with its address.
  void answerSync(bool on) { syncOn_ = on; }
  void setHandler(Handler h) {
    std::lock_guard<std::mutex> g(m_);
    handler_ = std::move(h);
  }
  // Packets the host sent (sync requests left out).
  std::vector<Packet> received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    received_.clear();
  }
  // Waits until n packets have come.
  bool waitReceived(size_t n, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
  }
  // Sends a packet unasked.
  void send(const Packet& p) {
    std::lock_guard<std::mutex> g(m_);
    write(p);
  }
  uint8_t module() const { return module_; }
  int syncRequests() const { return syncs_; }

 private:
  void write(const Packet& p) {
    if (conn_ < 0) return;
    Bytes wire{p.address, static_cast<uint8_t>(p.data.size())};
    wire.insert(wire.end(), p.data.begin(), p.data.end());
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(wire.size())) {
      ssize_t n = ::send(conn_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }
  void run() {
    Bytes pending;
    while (!stop_) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {conn_, POLLIN, 0}};
      if (poll(fds, conn_ >= 0 ? 2 : 1, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::lock_guard<std::mutex> g(m_);
          if (conn_ >= 0) close(conn_);
          conn_ = c;
          pending.clear();
        }
      }
      if (conn_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buf[512];
        ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) {
          std::lock_guard<std::mutex> g(m_);
          close(conn_);
          conn_ = -1;
          continue;
        }
        pending.insert(pending.end(), buf, buf + n);
        while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
          Packet p{pending[0], Bytes(pending.begin() + 2, pending.begin() + 2 + pending[1])};
          pending.erase(pending.begin(), pending.begin() + 2 + p.data.size());
          handle(p);
        }
      }
    }
    if (conn_ >= 0) close(conn_);
  }
  void handle(const Packet& p) {
    std::lock_guard<std::mutex> g(m_);
    if (p.address == cmdSYNC) {
      syncs_++;
      if (syncOn_ && p.data.empty()) write(Packet{module_, {}});
      return;
    }
    // Route requests and heartbeat answers carry nothing a test looks at.
    if (p.address == cmdFORCEROUTE || (!p.data.empty() && p.data[0] == 0)) return;
    received_.push_back(p);
    cv_.notify_all();
    if (handler_)
      for (const Packet& r : handler_(p)) write(r);
  }

  uint8_t module_;
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> syncOn_{true};
  std::atomic<int> syncs_{0};
  std::mutex m_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Packet> received_;
  std::thread thread_;
};

// Serial numbers for fake devices: each test its own, so that no link of an
// earlier test is shared by mistake.
inline uint32_t freshSerial() {
  static std::atomic<uint32_t> next{0x7E000001};
  return next++;
}

}  // namespace objtest
