// Updater -D -r: the modules behind a simulated routing device, found by
// probing its I2C bus, over USB and over TCP/IP.
#include <nlohmann/json.hpp>

#include "../usb/UsbTestSupport.h"
#include "DevicesTestSupport.h"
#include "JsonDocuments.h"
#include "NetLab.h"

using devtest::afterVersion;
using devtest::kNetColumns;
using devtest::updater;

namespace {

using Lines = std::vector<std::string>;

// Router D272031D at module address 4. Behind it: modules at 2, 8 and 252, a
// module at 254 (never probed) and at 10 a plain I2C target that answers the
// bus but is no module.
std::vector<std::string> routerArgs(const cltest::TempDir& dir) {
  cltest::writeFile(dir / "router.json", R"({
    "i2c": [{"bus": 0, "targets": [{"address": 10}]}],
    "network": [{"serial": "000000FC", "module": 252, "model": 13, "version": "2.12.4", "build": 252},
                {"serial": "000000FE", "module": 254}]})");
  return {"--heartbeat",      "0",
          "--serial",         "D272031D",
          "--module",         "4",
          "--model",          "18",
          "--device",         dir / "router.json",
          "--network-device", "serial=2181F0EE,module=2,model=16,version=2.10.3,build=77,router=0",
          "--network-device", "serial=2181F0EF,module=8,model=4,version=2.12.4,build=88,name=right"};
}

TEST(RouterTable, ModulesBehindARouterOnUsb) {
  cltest::TempDir dir;
  usbtest::Bus bus(routerArgs(dir));
  // Without -t the router is looked for on USB, then on TCP/IP.
  cltest::RunResult r = updater({"-D", "-r", "D272031D", "-X", "0x101"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(afterVersion(r.out), (Lines{"Searching for CoreLatch Network devices connected to D272031D",
                                        "Discovered Devices: (Unknown)", kNetColumns,
                                        // Each module reports the router as its router while it routes to the host.
                                        "    2181F0EE  02       04      CL-PowerRail   2.10.3 (        77)         ",
                                        "    2181F0EF  08       04      CL-Probe1      2.12.4 (        88)         ",
                                        "    000000FC  FC       04      CL-USBHub2     2.12.4 (       252)         "}));

  Lines probed, attempted;
  for (const std::string& line : devtest::lines(r.err)) {
    unsigned address = 0;
    if (std::sscanf(line.c_str(), "Searching Address 0x%x", &address) == 1) probed.push_back(std::to_string(address));
    if (std::sscanf(line.c_str(), "Attempt Connect on address: 0x%x", &address) == 1)
      attempted.push_back(std::to_string(address));
  }
  Lines expected;
  for (unsigned a = 2; a <= 252; a += 2)
    if (a != 4) expected.push_back(std::to_string(a));
  EXPECT_EQ(probed, expected) << "every even address from 2 to 252 but the router's own";
  EXPECT_EQ(attempted, (Lines{"2", "8", "10", "252"})) << "the plain target answers the bus, then gives no row";
  EXPECT_NE(r.err.find("NETWORK: Found device [D272031D] via link type [1]"), std::string::npos) << r.err;

  // Route to me was set for the scan and cleared after it.
  ASSERT_TRUE(bus.sim().seen("route-to-me 0", 1));
  Lines routes;
  for (const std::string& line : bus.sim().proc().lines())
    if (line.rfind("route-to-me ", 0) == 0) routes.push_back(line);
  EXPECT_EQ(routes, (Lines{"route-to-me 1", "route-to-me 0"}));

  // The document names what was searched: the router's USB, whether -t said
  // so or the router was looked for on both.
  for (const std::vector<std::string>& transport : {std::vector<std::string>{"-t", "USB"}, {}}) {
    std::vector<std::string> args{"-D", "-r", "D272031D", "--json"};
    args.insert(args.end(), transport.begin(), transport.end());
    cltest::RunResult json = updater(args);
    SCOPED_TRACE(transport.empty() ? "without -t" : "with -t USB");
    EXPECT_EQ(cltest::schemaProblems(json.out), "");
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(json.out)) << json.out;
    EXPECT_EQ(doc["transport"], "USB");
    EXPECT_EQ(doc["routerSerial"], "D272031D");
    ASSERT_EQ(doc["devices"].size(), 3u);
    for (const nlohmann::json& d : doc["devices"]) EXPECT_EQ(d["transport"], "USB");
    EXPECT_EQ(doc["devices"][1]["serial"], "2181F0EF");
    EXPECT_EQ(doc["devices"][1]["busAddress"], 8);
    EXPECT_EQ(doc["devices"][1]["build"], 88);
    EXPECT_EQ(doc["devices"][1]["routerSerial"], "D272031D");
    EXPECT_EQ(doc["devices"][1]["name"], "") << "names are not read behind a router";
  }
}

TEST(RouterTable, ModulesBehindARouterOnTcpIp) {
  NETLAB_REQUIRED();
  netlab::Sim router({"--tcp", "0", "--bind", netlab::kHere, "--discovery", "--heartbeat", "0", "--serial", "D272031D",
                      "--module", "4", "--network-device",
                      "serial=2181F0EE,module=2,model=16,version=2.10.3,build=77"});
  cltest::RunResult r = updater({"-D", "-r", "D272031D", "-t", "TCP"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(afterVersion(r.out),
            (Lines{"Searching for CoreLatch Network devices connected to D272031D", "Discovered Devices: (TCPIP)",
                   kNetColumns,
                   "    2181F0EE  02       04      CL-PowerRail   2.10.3 (        77)        [10.213.0.1]       "}));
  EXPECT_EQ(r.err, "");
}

// A router that is not there, or that will not route, leaves an empty table.
TEST(RouterTable, NoRouteGivesAnEmptyTable) {
  const struct {
    std::vector<std::string> sim;
    const char* err;
  } cases[] = {
      {{"--heartbeat", "0"}, ""},
      {{"--heartbeat", "0", "--serial", "D272031D", "--uei-error", "3.0.20=12", "--network-device",
        "serial=1,module=2"},
       "Error 12 on route to me\n"},
  };
  for (const auto& c : cases) {
    usbtest::Bus bus(c.sim);
    cltest::RunResult r = updater({"-D", "-r", "D272031D", "-t", "USB"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(afterVersion(r.out), (Lines{"Searching for CoreLatch Network devices connected to D272031D",
                                          "Discovered Devices: (USB)", "    No devices found."}));
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
