/*
 * Builds and serves a router's network of simulated modules. Each Member wraps a full Device with
 * its own HostState. The Router hands a host packet to the member whose module address matches,
 * gathers the members' stream samples, and keeps each member's router option in step with the
 * route-to-me setting. The constructor also puts a ModuleTarget at every module address on the
 * router's I2C bus 0, so bus transfers there succeed. The free functions parse and check the
 * identity switches that describe such a network before any Router is made.
 */
#include "SimRouter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "SimDevice.h"
#include "SimUpgrade.h"
#include "aError.h"

namespace sim {

namespace {

// The command and option codes under which applyRouter finds, and then replaces, each member's
// router option.
constexpr uint8_t kCmdSystem = 0x03;
constexpr uint8_t kOptRouter = 2;

// A module of the network as its bus sees it: it acknowledges every transfer, and
// reads answer zeros (a module is reached by packets, not by its bus bytes).
class ModuleTarget : public I2cTarget {
 public:
  int write(const std::vector<uint8_t>&) override { return aErrNone; }
  int read(size_t count, std::vector<uint8_t>& out) override {
    // The read answers exactly count zero bytes, replacing whatever out held.
    out.assign(count, 0);
    return aErrNone;
  }
};

std::string hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// A leading sign is refused because strtoul accepts one and negates the result: on a 64-bit long,
// "-4294967295" would come back as 1 and pass the max check. The empty check matters because
// strtoul on "" leaves end at a NUL and would report 0. Base 0 lets "0x10" and octal "020"
// through.
bool readNumber(const std::string& text, int base, unsigned long max, unsigned long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtoul(text.c_str(), &end, base);
  return !errno && !*end && out <= max;
}

}  // namespace

// Members are held by unique_ptr, so a Member's address stays fixed while members_ grows;
// applyRouter's handler relies on that by keeping a raw pointer to it.
struct Router::Member {
  // Modules of the network take updates as the router does (state, faults).
  Member(const Identity& id, const UpgradeSettings& upgrade, const StreamingDef& streaming)
      : device(describe(id, upgrade, streaming)), ownRouter(id.router) {}
  static Description describe(const Identity& id, const UpgradeSettings& upgrade, const StreamingDef& streaming) {
    Description d;
    d.identity = id;
    d.upgrade = upgrade;
    d.streaming = streaming;
    return d;
  }
  Device device;
  HostState host;
  uint8_t ownRouter;  // the module's own router setting, reported while the route is off
};

Router::Router(Device& router, const std::vector<Identity>& network, const StreamingDef& streaming) : router_(router) {
  router_.i2c().addBus(0);
  // The identity is taken by copy, so zeroing heartbeatMs leaves the caller's network list as
  // given.
  for (Identity id : network) {
    id.heartbeatMs = 0;  // the network's heartbeats are the router's business
    members_.push_back(std::make_unique<Member>(id, router_.upgrade().settings(), streaming));
    // routeToMe_ is still false here, so the new member first reports its own router setting.
    applyRouter(*members_.back());
    router_.i2c().attach(0, id.module, std::make_shared<ModuleTarget>());
  }
}

Router::~Router() = default;

// The option is added again with a copy of its definition, so the value shown switches between the
// router's module address and the member's own setting. A host write goes to ownRouter and the
// identity, so it survives later toggles of route-to-me. A member whose entities lack the option
// is left as it is.
void Router::applyRouter(Member& m) {
  const EntityStore::Slot* slot = m.device.entities().find(kCmdSystem, 0, kOptRouter);
  if (!slot) return;
  OptionDef def = slot->def;
  def.value = {routeToMe_ ? router_.identity().module : m.ownRouter};
  Member* member = &m;
  m.device.entities().addOption(kCmdSystem, 0, def, [member](uint8_t, const std::vector<uint8_t>& v) {
    member->ownRouter = v[0];
    member->device.identity().router = v[0];
    return int(aErrNone);
  });
}

// At most one member can match when checkNetwork has passed, since it keeps module addresses
// distinct. A false answer leaves the packet to the caller.
bool Router::forward(const Packet& packet, Replies& replies) {
  for (auto& m : members_) {
    if (m->device.identity().module != packet.address) continue;
    m->device.receive(m->host, packet, replies);
    return true;
  }
  return false;
}

// Every member is updated at once, so none keeps reporting the old router address.
void Router::setRouteToMe(bool on) {
  routeToMe_ = on;
  for (auto& m : members_) applyRouter(*m);
}

// Members with nothing enabled (-1) are skipped, and the smallest remaining wait wins. For
// example, waits of -1, 30 and 10 give 10; if every member answers -1, the result is -1.
int Router::msUntilSamples() const {
  int wait = -1;
  for (const auto& m : members_) {
    const int t = m->device.msUntilSamples(m->host);
    if (t >= 0 && (wait < 0 || t < wait)) wait = t;
  }
  return wait;
}

void Router::takeSamples(Replies& out) {
  for (auto& m : members_) m->device.takeSamples(m->host, out);
}

// Each member gets a fresh HostState, which discards any partial runs it held for the previous
// host.
void Router::hostAttached() {
  for (auto& m : members_) m->host = HostState();
}

// The router's own module address and serial, and every plain target on bus 0, are seeded first,
// so a member colliding with any of them is refused. The first error found is answered. For
// example, with the router at module 2, a member asking for module 2 gets "is taken on the
// router's bus". A uint8 address that is even and non-zero is always in 2..254.
std::string checkNetwork(const Description& d) {
  std::set<uint8_t> used{d.identity.module};
  std::set<uint32_t> serials{d.identity.serial};
  for (const I2cTargetDef& t : d.i2cTargets)
    if (t.bus == 0) used.insert(t.address);
  for (const Identity& m : d.network) {
    const std::string who = "network device " + hex8(m.serial);
    if (m.module == 0 || (m.module & 1)) return who + ": module address must be even and between 2 and 254";
    if (!used.insert(m.module).second)
      return who + ": module address " + std::to_string(m.module) + " is taken on the router's bus";
    if (!serials.insert(m.serial).second) return who + ": serial number is taken";
  }
  return "";
}

// Items are split at commas. After the last item, at moves to size+1, so a trailing comma or an
// empty value yields one more, empty item, which then fails the KEY=VALUE check. For --usb-device,
// "1A2B,module=4" is rewritten as "serial=1A2B" with eq set to 6, the length of "serial", and then
// "module=4".
std::string applyIdentityItems(const std::string& value, const std::string& name, Identity& id,
                               std::vector<std::string>* given) {
  size_t at = 0;
  bool first = true;
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    std::string item = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? value.size() + 1 : comma + 1;
    size_t eq = item.find('=');
    // --usb-device HEX,... and --tcp-device HEX,...: the serial number may come bare, first.
    if (eq == std::string::npos && first && (name == "--usb-device" || name == "--tcp-device")) {
      item = "serial=" + item;
      eq = 6;
    }
    first = false;
    if (eq == std::string::npos) return "bad " + name + " item \"" + item + "\" (KEY=VALUE)";
    const std::string key = item.substr(0, eq), text = item.substr(eq + 1);
    unsigned long n = 0;
    auto bad = [&]() { return "bad " + name + " value for " + key + ": \"" + text + "\""; };
    if (key == "serial" || key == "system-serial") {
      if (!readNumber(text, 16, 0xFFFFFFFFul, n)) return bad();
      (key == "serial" ? id.serial : id.systemSerial) = static_cast<uint32_t>(n);
    } else if (key == "module") {
      // Values are read in base 0, so "0x10" counts as 16. Odd values and 0 are refused here,
      // before checkNetwork runs.
      if (!readNumber(text, 0, 254, n) || n == 0 || (n & 1)) return bad() + " (even, 2..254)";
      id.module = static_cast<uint8_t>(n);
    } else if (key == "model" || key == "router") {
      if (!readNumber(text, 0, 255, n)) return bad();
      (key == "model" ? id.model : id.router) = static_cast<uint8_t>(n);
    } else if (key == "version") {
      // A version text that parseVersion rejects is tried again as a plain number.
      if (!parseVersion(text, id.version)) {
        if (!readNumber(text, 0, 0xFFFFFFFFul, n)) return bad();
        id.version = static_cast<uint32_t>(n);
      }
    } else if (key == "build" || key == "features") {
      if (!readNumber(text, 0, 0xFFFFFFFFul, n)) return bad();
      (key == "build" ? id.build : id.features) = static_cast<uint32_t>(n);
    } else if (key == "name") {
      if (text.size() > 255) return bad() + " (at most 255 bytes)";
      id.name = text;
    } else {
      return "unknown " + name + " key \"" + key + "\"";
    }
    // Keys are recorded in order, duplicates included; a repeated key's later value overwrites the
    // earlier one in id.
    if (given) given->push_back(key);
  }
  return "";
}

// Keys left out keep Identity's defaults. The identity is appended only when parsing succeeded and
// both serial and module were given.
std::string addNetworkSwitch(const std::string& value, Description& out) {
  Identity id;
  std::vector<std::string> given;
  std::string err = applyIdentityItems(value, "--network-device", id, &given);
  if (!err.empty()) return err;
  auto has = [&](const char* key) { return std::find(given.begin(), given.end(), key) != given.end(); };
  if (!has("serial") || !has("module")) return "--network-device needs serial=HEX and module=N";
  out.network.push_back(id);
  return "";
}

}  // namespace sim
