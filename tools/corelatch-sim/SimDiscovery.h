// How the simulated device is found on a network. --discovery: it answers the
// TCP/IP discovery request (16 bytes to multicast group 232.2.2.2, port 9888)
// that reaches it on the interface of its listening address, with a 16-byte
// reply to the requester's port 9889 (module, TCP port, serial number, model).
// --announce: it answers discovery probes ("CoreLatch2-Discovery" on UDP
// broadcast port 8585) as a link-sharing server does, with its 128-byte link
// specifier broadcast every 100 ms for 2 seconds after the last probe; on the
// loopback address its broadcasts go to 127.255.255.255 and stay on this host.
// --discovery-repeat MS: a peer that never stops answering; after a request its
// reply goes to the requester again every MS ms for as long as the program runs.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "SimPorts.h"

namespace sim {

struct DiscoveryOptions {
  bool answerRequests = false;  // --discovery
  bool announce = false;        // --announce
  uint32_t announceType = 4;    // link type in the announcement (4: sharing server)
  uint32_t repeatMs = 0;        // --discovery-repeat: the last reply again every so often
};

class DiscoveryPort : public Port {
 public:
  // address: the IPv4 address the device listens on; tcpPort its TCP port.
  DiscoveryPort(Device& device, Faults& faults, const DiscoveryOptions& options, const std::string& address,
                uint16_t tcpPort, Trace trace);
  ~DiscoveryPort() override;
  // Opens the sockets; answers an error text, empty on success.
  std::string open();

  void addPollFds(std::vector<pollfd>& fds) override;
  void service(const pollfd* fds, uint32_t nowMs) override;
  int timeoutMs(uint32_t nowMs) const override;
  // Discovery carries no packets: an idle session for the statistics.
  const Session& session() const override { return idle_; }

 private:
  std::string openRequests();
  std::string openAnnouncements();
  void onRequest(uint32_t nowMs);
  void repeatReply(uint32_t nowMs);
  void onProbe(uint32_t nowMs);
  void announce(uint32_t nowMs);

  Device& device_;
  Session idle_;
  DiscoveryOptions options_;
  std::string address_;
  uint32_t addressValue_ = 0;  // network order
  uint16_t tcpPort_;
  Trace trace_;
  int requestFd_ = -1;      // joined to the group on the listening interface
  int replyFd_ = -1;        // sends replies from the listening address
  int probeFd_ = -1;        // receives probes on port 8585
  int announceFd_ = -1;     // broadcasts announcements from the listening address
  uint32_t broadcast_ = 0;  // network order
  bool announcing_ = false;
  uint32_t announceUntil_ = 0;
  uint32_t nextAnnounce_ = 0;
  bool repeating_ = false;  // the last reply goes out again at nextRepeat_
  sockaddr_in repeatTo_{};
  uint8_t repeatReply_[16] = {};
  uint32_t nextRepeat_ = 0;
};

}  // namespace sim
