/*
 * Builds the simulated device from a description and answers each packet a host sends. The
 * constructor adds the system entity's options to the EntityStore, then the description's
 * entities, options and faults. It then creates the Upgrade and, when there is a network, the
 * Router, and installs one handler per non-UEI command byte in handlers_. receive sorts a packet
 * first by address (sync, route, a routed module, this module), then by its first data byte, and
 * falls back to the entity store. Per-host state (heartbeats, bytes writes in progress, streams)
 * lives in the caller's HostState, which hostAttached resets and in which it schedules the first
 * heartbeat.
 */
#include "SimDevice.h"

#include <time.h>

#include <algorithm>

#include "SimUpgrade.h"
#include "SimRouter.h"
#include "aError.h"

namespace sim {

namespace {

constexpr uint8_t kCmdHeartbeat = 0x00;
constexpr uint8_t kCmdSystem = 0x03;
constexpr uint8_t kCmdI2c = 0x08;
constexpr uint8_t kCmdDebug = 0x17;
constexpr uint8_t kCmdModuleQuery = 0x49;
constexpr uint8_t kCmdEntityStore = 0x5C;
constexpr uint8_t kCmdSlots = 0x04;
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kCmdFactory = 0x5E;
constexpr uint8_t kCmdUpgrade = 0x5F;
constexpr uint8_t kUpgradeDataOption = 10;
constexpr uint8_t kAddrSync = 0xAD;
constexpr uint8_t kAddrRoute = 0xAF;

// Gives width bytes of value, most significant first: bigEndian(0x01020304, 4) gives 01 02 03 04,
// and width 2 keeps only the low two bytes, 03 04.
std::vector<uint8_t> bigEndian(uint32_t value, int width) {
  std::vector<uint8_t> out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// Builds an option from an access string: "r" gives get only, "w" set only and "rw" both, since
// canGet tests only the first character and canSet tests the first or the second.
OptionDef option(uint8_t number, Form form, const char* access, std::vector<uint8_t> value) {
  OptionDef o;
  o.option = number;
  o.form = form;
  o.canGet = access[0] == 'r';
  o.canSet = access[0] == 'w' || access[1] == 'w';
  o.value = std::move(value);
  return o;
}

// Milliseconds of the monotonic clock, cut to 32 bits, so the value wraps about every 49.7 days;
// it is handed to the upgrade state with each packet.
uint32_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

// A description that carries only the identity: no entities beyond the system entity, no slots,
// faults or network, and default upgrade settings, so ueiBytes is on.
Description withIdentity(const Identity& identity) {
  Description d;
  d.identity = identity;
  return d;
}

}  // namespace

Device::Device(const Identity& identity) : Device(withIdentity(identity)) {}

// Members are initialised in declaration order, so store_ already exists when streams_ is handed a
// reference to it. The system entity is added before the description's entities, and faults only
// after every option is in the store.
Device::Device(const Description& description)
    : id_(description.identity), i2c_(description), streams_(description, store_), storage_(description) {
  addSystemEntity();
  for (const EntityDef& e : description.entities) {
    store_.addEntity(e.command, e.index, e.subclass, e.group);
    for (const OptionDef& o : e.options) store_.addOption(e.command, e.index, o);
  }
  for (const EntityFault& f : description.faults) store_.addFault(f);
  // The Upgrade is created before the option 10 handler below, which dereferences upgrade_
  // whenever a host sets that option.
  upgrade_ = std::make_unique<Upgrade>(*this, description.upgrade);
  if (!description.network.empty())
    router_ = std::make_unique<Router>(*this, description.network, description.streaming);
  // Debug packets are echoed back unchanged.
  setCommandHandler(kCmdDebug, [](HostState&, const Packet& p, Replies& replies) { replies.push_back(p); });
  setCommandHandler(kCmdModuleQuery,
                    [this](HostState&, const Packet& p, Replies& replies) { handleModuleQuery(p, replies); });
  // A heartbeat packet from the host is its answer to one of ours, so it gets no reply.
  setCommandHandler(kCmdHeartbeat,
                    [this](HostState& host, const Packet& p, Replies&) { handleHeartbeatAnswer(host, p); });
  setCommandHandler(kCmdI2c,
                    [this](HostState&, const Packet& p, Replies& replies) { i2c_.request(p, id_.module, replies); });
  setCommandHandler(kCmdEntityStore, [this](HostState&, const Packet& p, Replies& replies) {
    store_.storeCommand(p, id_.module, replies);
  });
  setCommandHandler(kCmdStream, [this](HostState& host, const Packet& p, Replies& replies) {
    streams_.command(host.streams, p, id_.module, replies);
  });
  setCommandHandler(kCmdSlots, [this](HostState&, const Packet& p, Replies& replies) {
    storage_.slotCommand(p, id_.module, replies);
  });
  setCommandHandler(kCmdFactory, [this](HostState&, const Packet& p, Replies& replies) {
    storage_.factoryCommand(p, id_.module, replies);
  });
  // Update data may also come as UEI-bytes sets of option 10 (set only).
  if (description.upgrade.ueiBytes) {
    // A set-only bytes option; the onSet returns whatever takeBytes answers, while the other
    // options' handlers always return aErrNone.
    OptionDef data = option(kUpgradeDataOption, Form::Bytes, "w", {});
    store_.addOption(kCmdUpgrade, 0, data, [this](uint8_t, const std::vector<uint8_t>& v) {
      return upgrade_->takeBytes(v.data(), v.size());
    });
  }
  setCommandHandler(kCmdUpgrade, [this](HostState& host, const Packet& p, Replies& replies) {
    // A second data byte with either of its top two bits set marks a UEI request on the upgrade
    // entity, such as option 10 above. Every other upgrade packet, including a one-byte one, goes
    // to the upgrade dialogue.
    if (p.data.size() >= 2 && (p.data[1] & 0xC0))
      store_.request(host.pendingBytes, p, id_.module, replies);
    else
      upgrade_->request(host, p, replies);
  });
}

Device::~Device() = default;

// Updates the identity and adds options 7 and 43 of system entity 0 again with the new values; the
// bytes that addSystemEntity stored at construction were computed from the old identity.
void Device::setFirmware(uint32_t version, uint32_t build) {
  id_.version = version;
  id_.build = build;
  store_.addOption(kCmdSystem, 0, option(7, Form::U32, "r", bigEndian(version, 4)));
  store_.addOption(kCmdSystem, 0, option(43, Form::U32, "r", bigEndian(build, 4)));
}

// Only one restart can be pending: a second request made before takeRestart overwrites the first.
void Device::requestRestart(uint32_t ms, bool forever) {
  restartPending_ = true;
  restartMs_ = ms;
  restartForever_ = forever;
}

// Answers the pending restart once and clears it, so the port acts on each request a single time.
bool Device::takeRestart(uint32_t& ms, bool& forever) {
  if (!restartPending_) return false;
  restartPending_ = false;
  ms = restartMs_;
  forever = restartForever_;
  return true;
}

// Answers the earlier of the two waits, with -1 meaning none: device -1 and network 40 give 40,
// device 20 and network 40 give 20, and network -1 gives the device's wait.
int Device::msUntilSamples(const HostState& host) const {
  int wait = streams_.msUntilDue(host.streams);
  const int network = router_ ? router_->msUntilSamples() : -1;
  return network >= 0 && (wait < 0 || network < wait) ? network : wait;
}

void Device::takeSamples(HostState& host, Replies& out) {
  streams_.take(host.streams, id_.module, out);
  if (router_) router_->takeSamples(out);
}

int Device::msUntilDue(uint32_t nowMs) const { return upgrade_->msUntilDue(nowMs); }

bool Device::takeDue(uint32_t nowMs, Packet& out) { return upgrade_->takeDue(nowMs, out); }

void Device::setCommandHandler(uint8_t command, CommandHandler handler) { handlers_[command] = std::move(handler); }

// The system entity's identity options; the sets that change how the device
// behaves reach its identity.
void Device::addSystemEntity() {
  const Form u8 = Form::U8, u32 = Form::U32;
  // Every option added here belongs to system entity 0, with an optional handler that runs when a
  // host sets it.
  auto add = [this](OptionDef o, EntityStore::OnSet onSet = nullptr) {
    store_.addOption(kCmdSystem, 0, o, std::move(onSet));
  };
  add(option(1, u8, "r", {id_.module}));
  add(option(2, u8, "rw", {id_.router}), [this](uint8_t, const std::vector<uint8_t>& v) {
    id_.router = v[0];
    return int(aErrNone);
  });
  // Heartbeat interval in steps of 100 ms; 0 switches heartbeats off.
  add(option(3, u8, "rw", {static_cast<uint8_t>(id_.heartbeatMs / 100 > 255 ? 255 : id_.heartbeatMs / 100)}),
      [this](uint8_t, const std::vector<uint8_t>& v) {
        id_.heartbeatMs = v[0] * 100u;
        return int(aErrNone);
      });
  add(option(7, u32, "r", bigEndian(id_.version, 4)));
  add(option(8, u8, "r", {id_.model}));
  // A non-zero systemSerial replaces the serial in what the system entity reports, and the bus
  // identity stays as it is.
  add(option(9, u32, "r", bigEndian(id_.systemSerial ? id_.systemSerial : id_.serial, 4)));
  // Write-only. It starts at 0 because routeToMe_ still holds its default here; a set is passed on
  // to the router when the device has one.
  add(option(20, u8, "w", {routeToMe_}), [this](uint8_t, const std::vector<uint8_t>& v) {
    routeToMe_ = v[0];
    trace("route-to-me " + std::to_string(routeToMe_));
    if (router_) router_->setRouteToMe(routeToMe_ != 0);
    return int(aErrNone);
  });
  // The name travels as its raw characters with no terminator, and a set replaces the whole name.
  add(option(32, Form::Bytes, "rw", std::vector<uint8_t>(id_.name.begin(), id_.name.end())),
      [this](uint8_t, const std::vector<uint8_t>& v) {
        id_.name.assign(v.begin(), v.end());
        return int(aErrNone);
      });
  add(option(43, u32, "r", bigEndian(id_.build, 4)));
  add(option(45, u32, "r", bigEndian(id_.features, 4)));
}

// Clears everything kept per host and resets the storage, upgrade and router state. With nowMs
// 5000 and a 1000 ms interval, the first heartbeat is due at 6000.
void Device::hostAttached(HostState& host, uint32_t nowMs) {
  host = HostState();
  storage_.reset();
  upgrade_->hostAttached();
  if (router_) router_->hostAttached();
  host.nextHeartbeat = nowMs + id_.heartbeatMs;
}

// The signed difference survives the wrap of the 32-bit clock, and an overdue heartbeat answers 0:
// next 6000 and now 6200 give -200, answered as 0.
int Device::msUntilHeartbeat(const HostState& host, uint32_t nowMs) const {
  if (id_.heartbeatMs == 0) return -1;
  int32_t left = static_cast<int32_t>(host.nextHeartbeat - nowMs);
  return left < 0 ? 0 : left;
}

bool Device::takeHeartbeat(HostState& host, uint32_t nowMs, Packet& out) {
  if (id_.heartbeatMs == 0) return false;
  if (static_cast<int32_t>(host.nextHeartbeat - nowMs) > 0) return false;
  // A previous heartbeat that is still unanswered counts as missed.
  if (host.hbAwaiting) trace("hb-missed " + std::to_string(host.hbValue));
  // The value wraps from 255 to 0. The next heartbeat is scheduled from now rather than from when
  // this one was due, so late calls shift the schedule.
  ++host.hbValue;
  host.hbAwaiting = true;
  host.nextHeartbeat = nowMs + id_.heartbeatMs;
  out = Packet(id_.module, {kCmdHeartbeat, host.hbValue});
  return true;
}

void Device::handleHeartbeatAnswer(HostState& host, const Packet& p) {
  if (p.data.size() != 2) return;
  // The host answers with our value plus 2, modulo 256: value 5 expects 7, and value 254 expects
  // 0. An answer that comes when none is awaited, such as a second one, is traced as bad.
  uint8_t expected = static_cast<uint8_t>(host.hbValue + 2);
  if (host.hbAwaiting && p.data[1] == expected) {
    host.hbAwaiting = false;
    ++host.hbAnswered;
    trace("hb-ok " + std::to_string(p.data[1]));
  } else {
    trace("hb-bad " + std::to_string(p.data[1]));
  }
}

void Device::receive(HostState& host, const Packet& p, Replies& replies) {
  // Every packet is reported to the upgrade state with the time it arrived, and sync packets are
  // flagged.
  upgrade_->sawPacket(monotonicMs(), p.address == kAddrSync);
  if (p.address == kAddrSync) {
    // Only an empty sync packet is answered, with an empty packet from the module address; other
    // sync packets get nothing.
    if (p.data.empty()) replies.emplace_back(id_.module, std::vector<uint8_t>{});
    return;
  }
  if (p.address == kAddrRoute) {
    // A one-byte packet to the route address sets the route value; a packet of any other length is
    // ignored.
    if (p.data.size() == 1) {
      route_ = p.data[0];
      trace("route " + std::to_string(route_));
    }
    return;
  }
  // Packets for other addresses go to the router first; those it does not take fall through and
  // are dropped by the address check.
  if (router_ && p.address != id_.module && router_->forward(p, replies)) return;
  if (p.address != id_.module || p.data.empty()) return;
  auto h = handlers_.find(p.data[0]);
  if (h != handlers_.end()) {
    h->second(host, p, replies);
    return;
  }
  // Commands without a handler are UEI requests for the entity store, which keeps unfinished bytes
  // writes in the host's pendingBytes.
  store_.request(host.pendingBytes, p, id_.module, replies);
}

void Device::handleModuleQuery(const Packet& p, Replies& replies) {
  const auto& d = p.data;
  if (d.size() < 2) return;
  auto reply = [&](std::vector<uint8_t> data) { replies.emplace_back(id_.module, std::move(data)); };
  // Counts are cut to one byte.
  auto count = [&](uint8_t command) {  // I2C entities are buses, not UEI entities
    return static_cast<uint8_t>(command == kCmdI2c ? i2c_.busCount() : store_.entityCount(command));
  };
  switch (d[1]) {
    case 0xFF: {  // build number
      std::vector<uint8_t> out{kCmdModuleQuery, 0xFF};
      std::vector<uint8_t> build = bigEndian(id_.build, 4);
      out.insert(out.end(), build.begin(), build.end());
      reply(out);
      break;
    }
    case 0x01: {  // does the device support this UEI?
      // The query must be exactly six bytes. d[2] is the command, the low 5 bits of d[4] and the
      // low 6 bits of d[3] pick the option, bit 0x40 of d[5] asks for get access and bit 0x80 for
      // set access. A missing option answers aErrInvalidOption, get access is checked before set
      // access, and the reply echoes the bytes unmasked.
      if (d.size() != 6) return;
      const EntityStore::Slot* slot = store_.find(d[2], d[4] & 0x1F, d[3] & 0x3F);
      int result = aErrNone;
      if (!slot)
        result = aErrInvalidOption;
      else if ((d[5] & 0x40) && !slot->def.canGet)
        result = aErrPermission;
      else if ((d[5] & 0x80) && !slot->def.canSet)
        result = aErrPermission;
      reply({kCmdModuleQuery, 0x01, d[2], d[3], d[4], static_cast<uint8_t>(result)});
      break;
    }
    case 0x04:  // number of entities of a class
      // Queries of the wrong length, and unknown query codes, get no reply.
      if (d.size() == 3) reply({kCmdModuleQuery, 0x04, d[2], count(d[2])});
      break;
    case 0x05:  // number of entities of a class's subclass
      if (d.size() == 4)
        reply({kCmdModuleQuery, 0x05, d[2], d[3], static_cast<uint8_t>(store_.subclassCount(d[2], d[3]))});
      break;
    case 0x06:  // entity group of a class's subclass
      if (d.size() == 4) reply({kCmdModuleQuery, 0x06, d[2], d[3], store_.groupOf(d[2], d[3])});
      break;
    default:
      break;
  }
}

}  // namespace sim
