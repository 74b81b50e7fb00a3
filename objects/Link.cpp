// Link: construction, the connect procedure, configuration and specifier, the
// module address query, raw packets and the packet log.
#include "Link.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "internal/LinkState.h"
#include "aPacketLog.h"
#include "aTime.h"

namespace CoreLatch {

namespace {

// Links to one device are opened one at a time: two connects to it at once
// would otherwise both miss the other's table entry and make two links. Links
// to different devices open side by side (a rack's updates reconnect to theirs
// at the same time). A device's lock lives as long as the process.
std::mutex& openLock(const linkSpec& spec) {
  using Key = std::tuple<int32_t, uint32_t, uint32_t, uint32_t>;
  static std::mutex guard;
  static std::map<Key, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  std::unique_ptr<std::mutex>& lock = locks[Key{spec.type, spec.serial_num, spec.ip_address, spec.ip_port}];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

constexpr uint32_t kReplyWaitMs = 1000;
constexpr int kStatusPolls = 200;
constexpr uint32_t kStatusPollMs = 10;
constexpr size_t kMaxName = 1024;

// The engine link for a spec: its id, or 0 with the reason in *err. With
// sharing on, a direct link is put behind a sharing server of its own and the
// id answered is this process's client link to it (which holds the device
// link); the server's port and address go into config. Client links to a
// server (the AETHER types) need sharing on; reference is the id of a client
// link to share (connectThroughLinkModule), 0 for a new one.
int32_t sOpen(const linkSpec& spec, aEtherConfig& config, int32_t reference, aErr* err) {
  *err = aErrNone;
  int32_t id = 0;
  switch (spec.type) {
    case USB:
      id = aLink_CreateUSB(spec.serial_num);
      break;
    case TCPIP:
      id = aLink_CreateTCPIP(spec.serial_num, spec.ip_address, spec.ip_port);
      break;
    case SERIAL: {
      char port[sizeof spec.serial_port + 1] = {};
      std::memcpy(port, spec.serial_port, sizeof spec.serial_port);
      id = aLink_CreateSerial(spec.serial_num, port, spec.baud_rate);
      break;
    }
    case AETHER:
    case AETHER_USB:
    case AETHER_TCPIP:
    case AETHER_SERIAL:
      if (!config.enabled) {
        *err = aErrConfiguration;
        return 0;
      }
      return aLink_CreateClient(spec.ip_address, spec.ip_port, reference);
    default:
      *err = aErrMode;
      return 0;
  }
  if (id && config.enabled) {
    int32_t client = aLink_CreateServer(id, &config.assignedPort, &config.networkInterface, config.localOnly ? 1 : 0);
    // A server that could not be made or whose device did not answer: the
    // device link goes too.
    if (client == 0) aLink_Destroy(&id);
    return client;
  }
  return id;
}

// Waits for a freshly opened link to run.
aErr sAwaitRunning(int32_t id) {
  linkStatus status = aLink_GetStatus(id);
  switch (status) {
    case kLinkRunning:
      return aErrNone;
    case kLinkStopped:
    case kLinkStarting:
    case kLinkSyncing:
      for (int i = 0; i < kStatusPolls; ++i) {
        aTime_MSSleep(kStatusPollMs);
        if (aLink_GetStatus(id) == kLinkRunning) return aErrNone;
      }
      return aErrConnection;
    case kLinkStopping:
      return aErrBusy;
    case kLinkNoStream:
    case kLinkIOError:
    case kLinkQueueError:
      return aErrConnection;
    default:
      return aErrDuplicate;
  }
}

uint8_t sZeroLength(const aPacket* packet, void*) { return packet->dataSize == 0; }

struct RawMatch {
  const uint8_t* bytes;
  uint8_t length;
};

uint8_t sRawFilter(const aPacket* packet, void* ref) {
  const RawMatch* m = static_cast<const RawMatch*>(ref);
  if (packet->dataSize < m->length) return 0;
  return m->length == 0 || std::memcmp(packet->data, m->bytes, m->length) == 0;
}

// The packet log writer, called over and over on the logger's thread.
void sWriteLog(aFileRef file, int32_t linkId) {
  uint8_t type = 0;
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  aErr err = aLink_PacketDebug_Read(linkId, &type, &length, buffer);
  if (err == aErrNotFound) {
    aTime_MSSleep(5);
    return;
  }
  if (err != aErrNone) {
    aTime_MSSleep(5);
    return;
  }
  if (length > sizeof buffer) length = sizeof buffer;
  aFile_Printf(file, "%d %s ", static_cast<int>(length), type == aPACKETLOG_OUT ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) {
    if (type == aPACKETLOG_TEXT)
      aFile_Printf(file, "%c", buffer[i]);
    else
      aFile_Printf(file, "0x%X ", buffer[i]);
  }
  aFile_Printf(file, "\r\n");
}

}  // namespace

aEtherConfig::aEtherConfig()
    : enabled(true), fallback(true), localOnly(true), assignedPort(0), networkInterface(htonl(INADDR_LOOPBACK)) {}

LinkState::~LinkState() {
  // Streaming stops before the link goes: no filter left on a link another
  // holder keeps, no callback running once the Link is gone.
  streams.shutdown();
  // The logger's thread reads the link's log: it stops first.
  if (logger) aLogger_Destroy(&logger);
  int32_t id = linkId.exchange(0);
  if (id) aLink_Destroy(&id);
}

bool LinkState::connected() const {
  const int32_t id = linkId.load();
  return id != 0 && aLink_GetStatus(id) == kLinkRunning;
}

Link::Link(const char* name) : state_(std::make_shared<LinkState>()) {
  if (name) state_->name.assign(name, strnlen(name, kMaxName));
}

Link::Link(linkSpec spec, const char* name) : Link(name) {
  state_->spec = spec;
  state_->hasSpec = true;
}

Link::Link(const Link& other) = default;
Link& Link::operator=(const Link& other) = default;
Link::~Link() = default;

// The connect procedure on a link without an id: open the engine link for the
// stored spec and wait until it runs. An id that another link already holds is
// shared (the engine counts this link as one more holder).
static aErr sConnect(LinkState& s, int32_t mustEqual) {
  linkSpec spec;
  aEtherConfig config;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.hasSpec) return aErrConfiguration;
    spec = s.spec;
    config = s.config;
  }
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> g(openLock(spec));
    if (s.linkId.load() != 0) return aErrConnection;
    aErr err = aErrNone;
    id = sOpen(spec, config, mustEqual, &err);
    if (err != aErrNone) return err;
    if (id == 0) return aErrConnection;
    if (mustEqual && id != mustEqual) {
      aLink_Destroy(&id);
      return aErrConnection;
    }
    s.linkId.store(id);
  }
  {
    // The port and address of the server this link put its device behind.
    std::lock_guard<std::mutex> g(s.lock);
    s.config.assignedPort = config.assignedPort;
    s.config.networkInterface = config.networkInterface;
  }
  const aErr err = sAwaitRunning(id);
  // A device link starts with no streams: the registrations this Link kept
  // are enabled on it again.
  if (err == aErrNone) s.streams.resume(id);
  return err;
}

aErr Link::connect() {
  if (state_->linkId.load() != 0) return aErrConnection;
  return sConnect(*state_, 0);
}

aErr Link::disconnect() {
  int32_t id = state_->linkId.exchange(0);
  if (id) {
    // Another holder may keep the engine link: this Link's filter leaves it.
    state_->streams.detach();
    aLink_Destroy(&id);
  }
  return aErrNone;
}

aErr Link::reset() {
  const int32_t id = state_->linkId.load();
  if (id) {
    aLink_Reset(id);
    // The reset took the stream filter off and the device starts afresh.
    LinkStreams::resumeAll(id);
  }
  return aErrNone;
}

aErr Link::connectThroughLinkModule(Link& other) {
  LinkState& o = *other.state_;
  const int32_t otherId = o.linkId.load();
  if (otherId == 0) return aErrInitialization;
  if (state_->linkId.load() != 0) return aErrConnection;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->hasSpec) {
      std::lock_guard<std::mutex> go(o.lock);
      state_->spec = o.spec;
      state_->hasSpec = o.hasSpec;
    }
  }
  return sConnect(*state_, otherId);
}

bool Link::isConnected() const { return state_->connected(); }

linkStatus Link::getStatus() const {
  const int32_t id = state_->linkId.load();
  return id ? aLink_GetStatus(id) : kLinkQueueError;
}

const char* Link::getName() const { return state_->name.c_str(); }

aErr Link::getConfig(aEtherConfig* config) const {
  if (!config) return aErrParam;
  std::lock_guard<std::mutex> g(state_->lock);
  *config = state_->config;
  return aErrNone;
}

aErr Link::setConfig(aEtherConfig config) {
  if (isConnected()) return aErrMode;
  std::lock_guard<std::mutex> g(state_->lock);
  state_->config = config;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (!spec) return aErrParam;
  std::lock_guard<std::mutex> g(state_->lock);
  if (!state_->hasSpec) return aErrNotFound;
  *spec = state_->spec;
  return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec) {
  if (isConnected()) return aErrBusy;
  std::lock_guard<std::mutex> g(state_->lock);
  state_->spec = spec;
  state_->hasSpec = true;
  return aErrNone;
}

aErr Link::getModuleAddress(unsigned char* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  const int32_t id = state_->linkId.load();
  const uint8_t none = 0;
  aPacket* sync = aPacket_CreateWithData(cmdSYNC, 0, &none);
  if (!sync) return aErrResource;
  aLink_PutPacket(id, sync);
  aPacket_Destroy(&sync);
  aPacket* reply = aLink_AwaitFirst(id, sZeroLength, nullptr, kReplyWaitMs);
  if (!reply) return aErrNotReady;
  *address = reply->address;
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::sendPacket(unsigned char module, unsigned char command, unsigned char length, const unsigned char* data) {
  if (!isConnected()) return aErrConnection;
  if (length > aPACKET_MAXDATA - 1) return aErrParam;
  if (!validModule(module)) return aErrPacket;
  if (length && !data) return aErrParam;
  uint8_t bytes[aPACKET_MAXDATA];
  bytes[0] = command;
  if (length) std::memcpy(bytes + 1, data, length);
  aPacket* packet = aPacket_CreateWithData(module, static_cast<uint8_t>(length + 1), bytes);
  if (!packet) return aErrResource;
  aLink_PutPacket(state_->linkId.load(), packet);
  aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::receivePacket(unsigned char module, const unsigned char* match, unsigned char* length, unsigned char* out) {
  const int32_t id = state_->linkId.load();
  if (id == 0) return aErrConnection;
  if (!validModule(module)) return aErrPacket;
  if (!length || !out || (*length && !match)) return aErrParam;
  const bool connected = isConnected();
  RawMatch m{match, *length};
  aPacket* reply = connected ? aLink_AwaitFirst(id, sRawFilter, &m, kReplyWaitMs) : nullptr;
  // What came before the link stopped is still the answer: a device that
  // replies and restarts at once (LOAD, REBOOT) may drop its link before the
  // wait began.
  if (!reply) reply = aLink_GetFirst(id, sRawFilter, &m);
  if (!reply) return connected ? aErrTimeout : aErrConnection;
  *length = reply->dataSize;
  std::memcpy(out, reply->data, reply->dataSize);
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::enablePacketLog(const char* file) {
  const int32_t id = state_->linkId.load();
  if (!id) return aErrConfiguration;
  if (!file) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(id);
  if (err != aErrNone) return err;
  std::lock_guard<std::mutex> g(state_->lock);
  if (!state_->logger) {
    state_->logger = aLogger_Create(id, sWriteLog, file);
    if (!state_->logger) return aErrIO;
  }
  err = aLogger_Enable(state_->logger);
  if (err == aErrNone) {
    static const uint8_t start[] = "START";
    aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, sizeof start, start);
  }
  return err;
}

aErr Link::disablePacketLog() {
  const int32_t id = state_->linkId.load();
  if (!id) return aErrConfiguration;
  aLink_PacketDebug_Disable(id);
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->logger ? aLogger_Disable(state_->logger) : aErrNone;
}

aErr Link::enablePooledPackets(bool pooled) {
  const int32_t id = state_->linkId.load();
  if (!id) return aErrConnection;
  return aLink_EnablePooledPackets(id, pooled ? 1 : 0);
}

}  // namespace CoreLatch
