// A device on a loopback TCP port inside the test process, for the sharing
// server's protocol edge cases the simulator cannot show: it records every
// packet it receives, answers sync and model requests (unless told not to) and
// the echo command 0x17, and sends stream samples and heartbeats on request.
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
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sharingtest {

class FakeDevice {
 public:
  static constexpr uint8_t kModule = 6;
  static constexpr uint8_t kModel = 13;
  // A UEI command whose bytes-run sets the device acknowledges after the last packet.
  static constexpr uint8_t kBytesCommand = 0x20;

  // lateModelMs: the first model request is answered only after this long.
  explicit FakeDevice(bool answerModel = true, int lateModelMs = 0)
      : answerModel_(answerModel), lateModelMs_(lateModelMs) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake device cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDevice() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  uint16_t port() const { return port_; }

  // Packets received (wire bytes), in order.
  std::vector<std::vector<uint8_t>> received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  // Waits until a received packet satisfies pred; its index or -1.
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
  // Sends raw wire bytes to the host.
  void send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_);
    if (conn_ >= 0) (void)!write(conn_, bytes.data(), bytes.size());
  }
  // A stream sample of the system entity (command 3, option 2, index 0) with value v.
  static std::vector<uint8_t> sample(uint8_t v) { return {kModule, 5, 0x03, 0x02, 0x40, 0x00, v}; }
  static std::vector<uint8_t> heartbeat() { return {kModule, 2, 0x00, 0x01}; }

 private:
  void run() {
    std::vector<uint8_t> pending;
    while (!stop_) {
      int fd;
      {
        std::lock_guard<std::mutex> g(m_);
        fd = conn_ >= 0 ? conn_ : listener_;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (fd == listener_) {
        int c = accept(listener_, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> g(m_);
        conn_ = c;
        continue;
      }
      uint8_t buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::lock_guard<std::mutex> g(m_);
        close(conn_);
        conn_ = -1;
        continue;
      }
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
        std::vector<uint8_t> packet(pending.begin(), pending.begin() + pending[1] + 2);
        pending.erase(pending.begin(), pending.begin() + pending[1] + 2);
        answer(packet);
      }
    }
  }
  void answer(const std::vector<uint8_t>& p) {
    {
      std::lock_guard<std::mutex> g(m_);
      received_.push_back(p);
    }
    cv_.notify_all();
    if (p[0] == 0xAD) send({kModule, 0});
    else if (p[0] == kModule && p.size() == 5 && p[2] == 0x03 && p[3] == 0x48 && answerModel_) {
      if (lateModelMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lateModelMs_));
      lateModelMs_ = 0;
      send({kModule, 4, 0x03, 0x08, 0x00, kModel});
    }
    else if (p[0] == kModule && p.size() >= 3 && p[2] == 0x17)
      send(p);
    else if (p[0] == kModule && p.size() >= 5 && p[2] == kBytesCommand && !(p.back() & 0x80))
      send({kModule, 3, kBytesCommand, static_cast<uint8_t>(p[3] | 0xC0), 0x00});
    else if (p[0] == kModule && p.size() >= 5 && p[2] == 0x5D)
      send({kModule, 3, 0x5D, static_cast<uint8_t>(p[3] | 0xC0), 0x00});
  }

  bool answerModel_;
  int lateModelMs_;
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> received_;
};

}  // namespace sharingtest
