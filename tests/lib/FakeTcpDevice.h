// A device on a loopback TCP port inside the test process, for packet-level
// cases the simulator cannot produce. It answers sync requests with its module
// address (unless told not to), records every other packet the host sends
// (route requests and heartbeat answers left out) and answers each through a
// handler the test gives it.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aPacket.h"

namespace cltest {

class FakeTcpDevice {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Packet {
    uint8_t address;
    Bytes data;
    bool operator==(const Packet& o) const { return address == o.address && data == o.data; }
  };
  // Answers to one packet from the host. It runs on the device's thread without
  // the device's lock, so it may take its time; state it keeps lasts.
  using Handler = std::function<std::vector<Packet>(const Packet&)>;

  explicit FakeTcpDevice(uint8_t module = 6) : module_(module) {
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
  ~FakeTcpDevice() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  FakeTcpDevice(const FakeTcpDevice&) = delete;
  FakeTcpDevice& operator=(const FakeTcpDevice&) = delete;

  uint16_t port() const { return port_; }
  uint8_t module() const { return module_; }
  // Whether the device answers sync requests with its address.
  void answerSync(bool on) { syncOn_ = on; }
  void setHandler(Handler h) {
    std::lock_guard<std::mutex> g(m_);
    handler_ = std::make_shared<Handler>(std::move(h));
  }
  // Packets the host sent, in order.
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
  // Waits until a received packet satisfies pred; its index, or -1.
  template <typename Pred>
  int waitFor(Pred pred, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(m_);
    int found = -1;
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = 0; i < received_.size(); ++i)
        if (pred(received_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  // Sends a packet unasked.
  void send(const Packet& p) {
    std::lock_guard<std::mutex> g(m_);
    write(p);
  }
  int syncRequests() const { return syncs_; }

 private:
  // Under m_.
  void write(const Packet& p) {
    if (conn_ < 0) return;
    Bytes wire{p.address, static_cast<uint8_t>(p.data.size())};
    wire.insert(wire.end(), p.data.begin(), p.data.end());
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t n = ::send(conn_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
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
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard<std::mutex> g(m_);
      if (p.address == cmdSYNC) {
        syncs_++;
        if (syncOn_ && p.data.empty()) write(Packet{module_, {}});
        return;
      }
      // Route requests and heartbeat answers carry nothing a test looks at.
      if (p.address == cmdFORCEROUTE || (!p.data.empty() && p.data[0] == 0)) return;
      received_.push_back(p);
      handler = handler_;
    }
    cv_.notify_all();
    if (!handler || !*handler) return;
    const std::vector<Packet> answers = (*handler)(p);
    std::lock_guard<std::mutex> g(m_);
    for (const Packet& r : answers) write(r);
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
  std::shared_ptr<Handler> handler_;
  std::vector<Packet> received_;
  std::thread thread_;
};

}  // namespace cltest
