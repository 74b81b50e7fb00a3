// corelatch-sim as a child process, talked to in raw packets over its TCP port
// (address, size, data bytes): what the device answers, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "TestSupport.h"
#include "aError.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kModule = 6;

inline std::string allEntities() { return cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json"); }

class RawSim {
 public:
  explicit RawSim(std::vector<std::string> args) : sim_(onTcp(std::move(args))) {
    if (!connect()) throw std::runtime_error("cannot connect to corelatch-sim");
  }
  ~RawSim() { closeFd(); }

  // A new connection to the device's port in place of the old one; false
  // when the port does not take it.
  bool connect() {
    closeFd();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sim_.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    closeFd();
    return false;
  }

  // Ends the device and runs it again with the same options (a state folder
  // among them carries what it kept), on a new connection.
  void restart() {
    sim_.restart();
    if (!connect()) throw std::runtime_error("cannot connect to corelatch-sim again");
  }

  void send(const Bytes& data, uint8_t address = kModule) {
    Bytes wire{address, static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    ASSERT_EQ(::write(fd_, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  }

  // The data bytes of the next packet from the device; none within timeoutMs: nullopt.
  std::optional<Bytes> next(int timeoutMs = 3000) {
    uint8_t address = 0;
    auto data = nextFrom(&address, timeoutMs);
    if (data) {
      EXPECT_EQ(address, kModule) << "reply from another address";
    }
    return data;
  }

  // As next, with the address the packet carries.
  std::optional<Bytes> nextFrom(uint8_t* address, int timeoutMs = 3000) {
    uint8_t head[2];
    if (!readFull(head, 2, timeoutMs)) return std::nullopt;
    *address = head[0];
    Bytes data(head[1]);
    if (!data.empty() && !readFull(data.data(), data.size(), timeoutMs)) return std::nullopt;
    return data;
  }

  cltest::ChildProcess& process() { return sim_.proc(); }
  cltest::SimProcess& sim() { return sim_; }

  // Sends a request and answers the replies it brings (count of them, each
  // waited for); a missing one ends the list early.
  std::vector<Bytes> exchange(const Bytes& request, size_t count = 1) {
    send(request);
    std::vector<Bytes> out;
    while (out.size() < count) {
      auto p = next();
      if (!p) break;
      out.push_back(*p);
    }
    return out;
  }

  // Nothing arrives within ms.
  bool quiet(int ms = 300) { return !next(ms); }

 protected:
  int fd() const { return fd_; }

 private:
  static std::vector<std::string> onTcp(std::vector<std::string> args) {
    args.insert(args.begin(), {"--tcp", "0", "--heartbeat", "0"});
    return args;
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool readFull(uint8_t* out, size_t n, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      ssize_t r = ::read(fd_, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  cltest::SimProcess sim_;
  int fd_ = -1;
};

// The four bytes of a 32-bit value, most significant first.
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// An error as the byte a device's error reply carries.
inline uint8_t e(aErr err) { return static_cast<uint8_t>(err); }

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace simtest
