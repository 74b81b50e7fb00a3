// Module: connect paths, address adoption and the module queries (command 0x49)
// and debug echo (command 0x17).
#include "Module.h"

#include <cstring>

#include "internal/LinkState.h"
#include "aTime.h"

namespace CoreLatch {

namespace {
// Each module query sends this as its command byte, and query() matches replies on it, since it is
// request[0].
constexpr uint8_t kCmdQuery = 0x49;
constexpr uint8_t kCmdDebug = 0x17;
// _autoNetwork() reads the device's address up to four times, but only while the link answers
// aErrNotReady. It sleeps 5 ms after each such answer, so it waits at most 20 ms in all.
constexpr int kAddressAttempts = 4;
constexpr uint32_t kAddressRetryMs = 5;
}  // namespace

// This constructor turns networking mode on. The second one lets the caller choose.
Module::Module(unsigned char address, unsigned char model)
    : state_(std::make_shared<ModuleState>(address, true, model)) {}
Module::Module(unsigned char address, bool networking, unsigned char model)
    : state_(std::make_shared<ModuleState>(address, networking, model)) {}
// The defaulted copy shares the ModuleState pointer, so copies see one link, one address and one
// networking flag.
Module::Module(const Module& other) = default;
Module& Module::operator=(const Module& other) = default;
Module::~Module() = default;

aErr Module::connect(linkType type, unsigned int serial) {
  // A serial of 0 is rejected here. discoverAndConnect passes 0 on to the link.
  if (serial == 0) return aErrParam;
  return discoverAndConnect(type, serial);
}

aErr Module::discoverAndConnect(linkType type, unsigned int serial) {
  aErr err = state_->link.discoverAndConnect(type, serial, state_->model);
  // The address is adopted only once the link reports a connection. A failed connect returns its
  // own error unchanged.
  return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::connectFromSpec(linkSpec spec) {
  // Refuses while connected, and leaves the current link specifier untouched.
  if (isConnected()) return aErrBusy;
  state_->link.setLinkSpecifier(spec);
  const aErr err = state_->link.connect();
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* router) {
  // An already connected module counts as success, and the router is not read.
  if (isConnected()) return aErrNone;
  if (!router) return aErrNotReady;
  linkSpec spec;
  aErr err = router->state_->link.getLinkSpecifier(&spec);
  if (err != aErrNone) return err;
  aEtherConfig config;
  // The return value is ignored, so this module takes whatever config the router's link reports.
  router->state_->link.getConfig(&config);
  err = state_->link.setConfig(config);
  if (err != aErrNone) return err;
  // When the router's sharing config is enabled, the router's own spec is replaced by an AETHER
  // spec at its interface and assigned port.
  if (config.enabled) {
    // The router's own sharing server: this module becomes one more client of it.
    spec.type = AETHER;
    spec.ip_address = config.networkInterface;
    spec.ip_port = config.assignedPort;
  }
  err = state_->link.setLinkSpecifier(spec);
  if (err != aErrNone) return err;
  err = state_->link.connectThroughLinkModule(router->state_->link);
  // Networking is switched off, so a later reconnect() returns from _autoNetwork() without reading
  // or adopting an address.
  if (err == aErrNone) state_->networking = false;
  return err;
}

aErr Module::reconnect() {
  const aErr err = state_->link.connect();
  return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::disconnect() { return state_->link.disconnect(); }
bool Module::isConnected() const { return state_->link.isConnected(); }
linkStatus Module::getStatus() const { return state_->link.getStatus(); }
aErr Module::getConfig(aEtherConfig* config) const { return state_->link.getConfig(config); }
aErr Module::setConfig(aEtherConfig config) { return state_->link.setConfig(config); }
aErr Module::getLinkSpecifier(linkSpec* spec) const { return state_->link.getLinkSpecifier(spec); }
aErr Module::enablePacketLog(const char* file) { return state_->link.enablePacketLog(file); }
aErr Module::disablePacketLog() { return state_->link.disablePacketLog(); }

Link* Module::getLink() const { return &state_->link; }
unsigned char Module::getModuleAddress() const { return state_->address.load(); }
void Module::setModuleAddress(unsigned char address) { state_->address = address; }
void Module::setNetworkingMode(bool networking) { state_->networking = networking; }

// With networking off this does nothing. Otherwise it returns the last read's error, which is
// aErrNotReady if every attempt got that answer.
aErr Module::_autoNetwork() {
  if (!state_->networking) return aErrNone;
  aErr err = aErrNone;
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    uint8_t address = 0;
    err = state_->link.getModuleAddress(&address);
    if (err == aErrNone) {
      // A reported address of 0 is ignored, and the configured address stays.
      if (address != 0 && address != state_->address) state_->address = address;
      break;
    }
    // Any error other than aErrNotReady ends the retries at once.
    if (err != aErrNotReady) break;
    aTime_MSSleep(kAddressRetryMs);
  }
  return err;
}

// One request/reply exchange of the module queries: the reply is the first
// packet whose first matchLength data bytes repeat the request's.
aErr Module::query(const unsigned char* request, unsigned char length, unsigned char matchLength,
                   unsigned char* reply, unsigned char* replyLength) {
  Link& link = state_->link;
  if (!link.isConnected()) return aErrConnection;
  const uint8_t module = state_->address;
  // request[0] goes out as the packet's command and the rest as its data, so length must be at
  // least 1. For example, length 2 sends one data byte.
  aErr err = link.sendPacket(module, request[0], static_cast<unsigned char>(length - 1), request + 1);
  if (err != aErrNone) return err;
  *replyLength = matchLength;
  return link.receivePacket(module, request, replyLength, reply);
}

aErr Module::getBuild(unsigned int* build) {
  if (!build) return aErrParam;
  const uint8_t request[] = {kCmdQuery, 0xFF};
  uint8_t reply[aPACKET_MAXDATA], n = 0;
  const aErr err = query(request, sizeof request, 2, reply, &n);
  if (err != aErrNone) return err;
  // A valid reply has 6 bytes: the two echoed bytes, then a big-endian build number. For example,
  // bytes 00 00 01 00 at reply+2 give build 256.
  if (n != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(unsigned char command, unsigned char option, unsigned char index, unsigned char flags) {
  // Only 0x00, 0x40 and 0x80 pass. Any of the low six bits (e.g. 0x41) or both top bits (0xC0)
  // gives aErrParam.
  if ((flags & 0x3F) || (flags & 0xC0) == 0xC0) return aErrParam;
  const uint8_t request[] = {kCmdQuery, 0x01, command, option, index, flags};
  uint8_t reply[aPACKET_MAXDATA], n = 0;
  const aErr err = query(request, sizeof request, 1, reply, &n);
  if (err != aErrNone) return err;
  // Byte 1 must repeat the 0x01 sub-command. Byte 5 carries the device's answer as an aErr code.
  if (n != 6 || reply[1] != 0x01) return aErrUnknown;
  return static_cast<aErr>(reply[5]);
}

aErr Module::classQuantity(unsigned char classCommand, unsigned char* count) {
  if (!count) return aErrParam;
  *count = 0;
  const uint8_t request[] = {kCmdQuery, 0x04, classCommand};
  uint8_t reply[aPACKET_MAXDATA], n = 0;
  const aErr err = query(request, sizeof request, 1, reply, &n);
  if (err != aErrNone) return err;
  // The reply is 4 bytes, with the count in the last one.
  if (n != 4 || reply[1] != 0x04) return aErrUnknown;
  *count = reply[3];
  return aErrNone;
}

aErr Module::subClassQuantity(unsigned char classCommand, unsigned char subclass, unsigned char* count) {
  if (!count) return aErrParam;
  *count = 0;
  const uint8_t request[] = {kCmdQuery, 0x05, classCommand, subclass};
  uint8_t reply[aPACKET_MAXDATA], n = 0;
  const aErr err = query(request, sizeof request, 1, reply, &n);
  if (err != aErrNone) return err;
  // The reply is 5 bytes: the three request bytes echoed with one more byte, and the count in byte
  // 4.
  if (n != 5 || reply[1] != 0x05) return aErrUnknown;
  *count = reply[4];
  return aErrNone;
}

aErr Module::entityGroup(unsigned char classCommand, unsigned char subclass, unsigned char* group) {
  if (!group) return aErrParam;
  *group = 0;
  const uint8_t request[] = {kCmdQuery, 0x06, classCommand, subclass};
  uint8_t reply[aPACKET_MAXDATA], n = 0;
  const aErr err = query(request, sizeof request, 1, reply, &n);
  if (err != aErrNone) return err;
  // Same 5-byte layout as subClassQuantity, with the group in byte 4.
  if (n != 5 || reply[1] != 0x06) return aErrUnknown;
  *group = reply[4];
  return aErrNone;
}

aErr Module::debug(const unsigned char* data, unsigned char length) {
  if (!isConnected()) return aErrConnection;
  // A zero length with null data is allowed and sends an empty echo.
  if (length && !data) return aErrParam;
  const uint8_t module = state_->address;
  aErr err = state_->link.sendPacket(module, kCmdDebug, length, data);
  if (err != aErrNone) return err;
  // Only the debug command byte is matched, so the echoed bytes are compared separately below.
  const uint8_t match = kCmdDebug;
  uint8_t reply[aPACKET_MAXDATA], n = 1;
  err = state_->link.receivePacket(module, &match, &n, reply);
  if (err != aErrNone) return err;
  // The reply must be the command byte followed by the same bytes. For example, length 3 needs n
  // == 4 and reply[1..3] equal to data.
  if (n != length + 1 || (length && std::memcmp(reply + 1, data, length) != 0)) return aErrIO;
  return aErrNone;
}

}  // namespace CoreLatch
