// Module: the application's handle to one device: its Link, module address and
// model, the module queries, and adoption of the address the device reports.
#pragma once

#include <memory>

#include "Link.h"

namespace CoreLatch {

struct ModuleState;

// One device. Copies share the link and the address; the link is released when
// the last copy goes, whichever that is.
class aLIBEXPORT Module {
 public:
  // Networking mode on: a connect adopts the address the device reports.
  Module(unsigned char address, unsigned char model);
  Module(unsigned char address, bool networking, unsigned char model);
  Module(const Module& other);
  Module& operator=(const Module& other);
  virtual ~Module();

  aErr connect(linkType type, unsigned int serial);
  // As connect, but serial 0 takes the first device of the module's model.
  aErr discoverAndConnect(linkType type, unsigned int serial);
  aErr connectFromSpec(linkSpec spec);
  // Reaches this module through the router's link (one more holder of it);
  // the router's streams and this module's both keep arriving.
  aErr connectThroughLinkModule(Module* router);
  // Connects the link again; its stream registrations are enabled on the
  // device once more (see Link::connect).
  aErr reconnect();
  aErr disconnect();
  bool isConnected() const;
  linkStatus getStatus() const;
  aErr getConfig(aEtherConfig* config) const;
  aErr setConfig(aEtherConfig config);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr enablePacketLog(const char* file);
  aErr disablePacketLog();

  Link* getLink() const;
  unsigned char getModuleAddress() const;
  void setModuleAddress(unsigned char address);
  void setNetworkingMode(bool networking);

  // Module queries.
  aErr getBuild(unsigned int* build);
  // flags: 0x00, 0x40 (get) or 0x80 (set). aErrNone when the device supports it.
  aErr hasUEI(unsigned char command, unsigned char option, unsigned char index, unsigned char flags);
  aErr classQuantity(unsigned char classCommand, unsigned char* count);
  aErr subClassQuantity(unsigned char classCommand, unsigned char subclass, unsigned char* count);
  aErr entityGroup(unsigned char classCommand, unsigned char subclass, unsigned char* group);
  // Debug echo: the device sends the bytes back.
  aErr debug(const unsigned char* data, unsigned char length);

 private:
  aErr _autoNetwork();
  aErr query(const unsigned char* request, unsigned char length, unsigned char matchLength, unsigned char* reply,
             unsigned char* replyLength);
  friend struct LinkAccess;
  std::shared_ptr<ModuleState> state_;
};

}  // namespace CoreLatch
