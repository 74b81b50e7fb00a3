// Link: one connection to one device, opened from its link specifier, with
// packet and entity-packet exchanges, the module address query and the packet log.
#pragma once

#include <memory>

#include "aLink.h"
#include "aUEI.h"

namespace CoreLatch {

// A Link's sharing settings. With enabled set a direct link would be served to
// other processes through a sharing server of its own; connections that need
// that answer aErrConfiguration until sharing is available.
class aLIBEXPORT aEtherConfig {
 public:
  aEtherConfig();
  bool enabled;
  bool fallback;
  bool localOnly;
  uint16_t assignedPort;
  uint32_t networkInterface;  // IPv4, network byte order; default 127.0.0.1
};

// A filter over an incoming packet for receiveUEI: non-zero takes the packet.
// record is the uei handed to receiveUEI (or a record that begins with one).
typedef uint8_t (*ueiFilter)(const aPacket* packet, uei* record);

struct LinkState;

// One device connection. Copies share the connection; it is released when the
// last copy goes, whichever that is.
class aLIBEXPORT Link {
 public:
  explicit Link(const char* name);
  Link(linkSpec spec, const char* name);
  Link(const Link& other);
  Link& operator=(const Link& other);
  ~Link();

  aErr connect();
  aErr disconnect();
  aErr reset();
  aErr discoverAndConnect(linkType type, unsigned int serial, unsigned char model);
  // Holds the other link's engine link as well (one more holder of it).
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  linkStatus getStatus() const;
  const char* getName() const;

  aErr getConfig(aEtherConfig* config) const;
  aErr setConfig(aEtherConfig config);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr setLinkSpecifier(linkSpec spec);

  // The module address the device reports to a sync request.
  aErr getModuleAddress(unsigned char* address);

  // [command, data...] to the module; length is the number of data bytes (0..27).
  aErr sendPacket(unsigned char module, unsigned char command, unsigned char length, const unsigned char* data);
  // The first incoming packet whose first *length data bytes equal match (0: any)
  // within 1000 ms; *length becomes its data size and out (28 bytes) its data.
  aErr receivePacket(unsigned char module, const unsigned char* match, unsigned char* length, unsigned char* out);

  aErr sendUEI(const uei& record);
  aErr sendUEI(const uei& record, unsigned char subindex);
  // record is the template of the expected reply (module, command, option byte,
  // index in the specifier) and receives the value or the device's error.
  aErr receiveUEI(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                  uei* record);
  aErr receiveUEI(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                  uei* record, ueiFilter filter);
  aErr dropMatchingUEIPackets(unsigned char module, unsigned char command, unsigned char option,
                              unsigned char index);

  aErr enablePacketLog(const char* file);
  aErr disablePacketLog();
  aErr enablePooledPackets(bool pooled);

 private:
  friend struct LinkAccess;
  std::shared_ptr<LinkState> state_;
};

}  // namespace CoreLatch
