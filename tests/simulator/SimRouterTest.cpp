// A simulated routing device with modules on its I2C network: packets reach the
// modules by module address through the router's one link, replies come back
// with the module's address, the bus acknowledges only addresses that carry
// something, and route-to-me is recorded and changes the modules' router.
#include <algorithm>

#include "RawSim.h"
#include "aError.h"

using simtest::be32;
using simtest::Bytes;
using simtest::cat;
using simtest::RawSim;

namespace {

// The router answers on the address that RawSim sends to by default.
constexpr uint8_t kRouter = simtest::kModule;

// A reply together with its address, so that one comparison checks both. The stream operator below
// makes gtest print failures readably.
struct From {
  uint8_t address;
  Bytes data;
  bool operator==(const From& o) const { return address == o.address && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const From& f) {
  os << "from " << int(f.address) << ":";
  for (uint8_t b : f.data) os << ' ' << int(b);
  return os;
}

// Sends to any address and returns the address the reply carries, unlike next, which expects the
// default address. Returns nullopt when no whole packet arrives in time.
std::optional<From> ask(RawSim& sim, uint8_t address, const Bytes& request, int timeoutMs = 3000) {
  sim.send(request, address);
  From f{};
  auto data = sim.nextFrom(&f.address, timeoutMs);
  if (!data) return std::nullopt;
  f.data = *data;
  return f;
}

// No terminator is added, and callers append 0x00 where a reply ends with one.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two modules from switches and one from the description, beside a plain I2C
// target that is no module.
TEST(SimRouter, ModulesBehindTheRouterAnswerWithTheirOwnAddress) {
  cltest::TempDir dir;
  cltest::writeFile(dir / "router.json", R"({
    "identity": {"serial": "D272031D", "name": "hub"},
    "i2c": [{"bus": 0, "targets": [{"address": 10}]}],
    "network": [{"serial": "0000BEEF", "module": 12, "model": 19, "version": "2.12.0", "build": 12, "router": 40}]})");
  // The file gives module 12 the serial 0000BEEF, which is answered as 0xBEEF, and puts target 10
  // on bus 0 with no module behind it.
  RawSim sim({"--device", dir / "router.json", "--trace", "--network-device",
              "serial=2181F0EE,module=2,model=17,version=2.10.3,build=77,name=left", "--network-device",
              "serial=2181F0EF,module=8,version=2.10.4,build=88,name=right"});
  struct Case {
    const char* what;
    uint8_t to;
    Bytes request;
    std::optional<From> reply;
  };
  const Case cases[] = {
      {"serial of module 2", 2, {0x03, 0x49, 0x20}, From{2, cat({0x03, 0x09, 0x00}, be32(0x2181F0EE))}},
      {"serial of module 8", 8, {0x03, 0x49, 0x20}, From{8, cat({0x03, 0x09, 0x00}, be32(0x2181F0EF))}},
      {"module from the description", 12, {0x03, 0x49, 0x20}, From{12, cat({0x03, 0x09, 0x00}, be32(0xBEEF))}},
      {"model", 2, {0x03, 0x48, 0x20}, From{2, {0x03, 0x08, 0x00, 17}}},
      {"version 2.10.3 in the legacy packing",
       2,
       {0x03, 0x47, 0x20},
       From{2, cat({0x03, 0x07, 0x00}, be32(0x2A000003))}},
      {"module address", 8, {0x03, 0x41, 0x20}, From{8, {0x03, 0x01, 0x00, 8}}},
      {"build query", 8, {0x49, 0xFF}, From{8, cat({0x49, 0xFF}, be32(88))}},
      {"name", 8, {0x03, 0x60, 0x20}, From{8, cat(cat({0x03, 0x20, 0x00}, text("right")), {0x00})}},
      {"the router itself", kRouter, {0x03, 0x49, 0x20}, From{kRouter, cat({0x03, 0x09, 0x00}, be32(0xD272031D))}},
      {"the router's name",
       kRouter,
       {0x03, 0x60, 0x20},
       From{kRouter, cat(cat({0x03, 0x20, 0x00}, text("hub")), {0x00})}},
      {"an address with no module", 4, {0x03, 0x49, 0x20}, std::nullopt},
      {"a plain I2C target is no module", 10, {0x03, 0x49, 0x20}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cases that expect silence wait only 300 ms. The quiet check after each case catches an extra
    // or late reply before the next case can read it.
    EXPECT_EQ(ask(sim, c.to, c.request, c.reply ? 3000 : 300), c.reply) << c.what;
    EXPECT_TRUE(sim.quiet(50)) << c.what;
  }
  // The router's I2C write acknowledges what sits on its bus, modules or not.
  const uint8_t nobody = static_cast<uint8_t>(0x80 | aErrNotFound);
  for (auto [address, status] : std::vector<std::pair<uint8_t, uint8_t>>{
           {2, 0}, {8, 0}, {12, 0}, {10, 0}, {4, nobody}, {14, nobody}, {254, nobody}}) {
    // A write of two zero bytes, count 2 and speed 3 on bus 0, is the same probe the entity tests
    // use. Modules 2, 8 and 12 and target 10 answer status 0, while 4, 14 and 254 answer 0x80 with
    // aErrNotFound.
    EXPECT_EQ(ask(sim, kRouter, {0x08, 0, address, 2, 3, 0, 0}), (From{kRouter, {0x08, 0, address, 0, status}}))
        << "bus address " << int(address);
  }
}

TEST(SimRouter, RouteToMeIsRecordedAndGivesTheModulesTheRouterAsTheirs) {
  // The router takes module address 4. Module 2 starts with router 0 and module 8 with router 30.
  RawSim sim({"--trace", "--module", "4", "--network-device", "serial=11111111,module=2,router=0", "--network-device",
              "serial=22222222,module=8,router=30"});
  // Asks a module for its router setting, which is the last byte of the reply.
  auto routerOf = [&](uint8_t module) { return ask(sim, module, {0x03, 0x42, 0x20}); };
  EXPECT_EQ(routerOf(2), (From{2, {0x03, 0x02, 0x00, 0}}));
  EXPECT_EQ(routerOf(8), (From{8, {0x03, 0x02, 0x00, 30}}));

  // Sets route-to-me to 1 at the router, and the reply repeats the value.
  EXPECT_EQ(ask(sim, 4, {0x03, 0x94, 0x20, 1}), (From{4, {0x03, 0xD4, 0x00, 1}}));
  // The trace line is awaited before the modules are asked. A negative result is taken to mean the
  // line did not appear within 3000 ms.
  EXPECT_GE(sim.process().waitForLine("route-to-me 1", 3000), 0);
  // Both modules now name the router's address 4, whatever their own setting was.
  EXPECT_EQ(routerOf(2), (From{2, {0x03, 0x02, 0x00, 4}}));
  EXPECT_EQ(routerOf(8), (From{8, {0x03, 0x02, 0x00, 4}}));

  // Clearing route-to-me gives each module back its own router, 0 and 30.
  EXPECT_EQ(ask(sim, 4, {0x03, 0x94, 0x20, 0}), (From{4, {0x03, 0xD4, 0x00, 0}}));
  EXPECT_GE(sim.process().waitForLine("route-to-me 0", 3000), 0);
  EXPECT_EQ(routerOf(2), (From{2, {0x03, 0x02, 0x00, 0}}));
  EXPECT_EQ(routerOf(8), (From{8, {0x03, 0x02, 0x00, 30}})) << "each module's own setting is back";
}

// A network that cannot be is refused at start with one line.
TEST(SimRouter, BadNetworksAreRefused) {
  cltest::TempDir dir;
  // A network entry without a module address.
  cltest::writeFile(dir / "no-module.json", R"({"network": [{"serial": "1"}]})");
  // An I2C target and a network module both claim bus address 8.
  cltest::writeFile(dir / "taken.json",
                    R"({"i2c": [{"targets": [{"address": 8}]}], "network": [{"serial": "1", "module": 8}]})");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--network-device", "serial=1"}, "needs serial=HEX and module=N"},
      {{"--network-device", "serial=1,module=7"}, "even, 2..254"},
      {{"--network-device", "serial=1,module=8,colour=red"}, "unknown --network-device key \"colour\""},
      {{"--module", "8", "--network-device", "serial=1,module=8"}, "module address 8 is taken"},
      {{"--network-device", "serial=1,module=8", "--network-device", "serial=1,module=10"}, "serial number is taken"},
      {{"--device", dir / "no-module.json"}, "network[0]: needs \"module\""},
      {{"--device", dir / "taken.json"}, "module address 8 is taken"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // --tcp 0 is appended so that each case differs from a normal start only in its network
    // arguments.
    args.insert(args.end(), {"--tcp", "0"});
    cltest::RunOptions options;
    options.timeoutSeconds = 10;
    cltest::RunResult r = cltest::runProgram(cltest::binPath("corelatch-sim"), args, options);
    // Any non-zero status passes here, unlike the exit status 1 that the description errors
    // require.
    EXPECT_NE(r.status, 0) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // "ready" must not appear on standard output, which shows the refusal comes before the device
    // starts.
    EXPECT_EQ(r.out.find("ready"), std::string::npos);
  }
}

}  // namespace
