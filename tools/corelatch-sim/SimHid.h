// The HID side of the i.MX boot ROM: a Unix-domain socket (SOCK_SEQPACKET) on
// which the recovery's simulated HID layer opens the device and exchanges
// reports. The message protocol is the one described in recovery/SDPHid.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SimRomLine.h"
#include "SimSdp.h"

namespace sim {

class HidServer : public RomPort {
 public:
  using Receive = std::function<std::vector<SdpReply>(const uint8_t*, size_t)>;
  using Trace = std::function<void(const std::string&)>;

  HidServer(uint16_t vendorId, uint16_t productId, Receive receive, std::function<void()> afterEach, Trace trace);
  ~HidServer() override;
  HidServer(const HidServer&) = delete;
  HidServer& operator=(const HidServer&) = delete;
  // Binds the socket at path; answers an error text, empty on success.
  std::string open(const std::string& path);

  void addPollFds(std::vector<pollfd>& fds) override;
  void service(const pollfd* fds) override;

 private:
  struct Connection {
    int fd;
    bool opened;
  };
  // False when the connection is to be closed.
  bool onMessage(Connection& c, const uint8_t* message, size_t size);
  void sendReplies(Connection& c, const std::vector<SdpReply>& replies);

  uint16_t vendorId_;
  uint16_t productId_;
  Receive receive_;
  std::function<void()> afterEach_;
  Trace trace_;
  std::string path_;
  int listenFd_ = -1;
  std::vector<Connection> connections_;
};

}  // namespace sim
