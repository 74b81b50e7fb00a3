// A rack at once: -U of several devices in one run (USB devices, TCP/IP devices
// of one simulator in the test's own network, and devices behind one router),
// and -D --updates.
// Every device's flash is checked afterwards, with the summary table, the
// --json document against its schema and the exit status.
#include <signal.h>

#include <regex>
#include <sstream>

#include "JsonDocuments.h"
#include "UpdateE2E.h"

namespace {

using namespace updatetest;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRouter = "1A2B3C4D";  // on the USB bus, not updated here
constexpr const char* kUsbOld = "51000001";
constexpr const char* kUsbFails = "51000002";  // drops its link at the first firmware write (once)
constexpr const char* kNetOld = "2181F0EE";    // behind the router
constexpr const char* kNetCurrent = "2181F0F0";
constexpr const char* kTcpOld = "7C000001";
constexpr const char* kTcpCurrent = "7C000002";

const std::string kOld = "model=14,version=2.10.4,build=150";
const std::string kCurrent = "model=14,version=2.12.4,build=200";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The line of the summary table that names the device, spaces folded.
std::string summaryRow(const std::string& out, const std::string& serial) {
  for (std::string line : lines(out)) {
    if (line.rfind(serial + " ", 0) != 0) continue;
    line = std::regex_replace(line, std::regex(" +"), " ");
    return line.substr(0, line.rfind(' ', line.size() - 3));  // without the time
  }
  return "";
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

size_t firstLine(const std::string& out, const std::string& part) {
  const std::vector<std::string> all = lines(out);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].find(part) != std::string::npos) return i;
  return all.size();
}

class Rack : public UpdateE2E {
 protected:
  // Build 200 (2.12.4) of each device in the store and on the server, beside 150.
  void offer(const std::vector<std::string>& serials) {
    for (const std::string& serial : serials) {
      BirdSpec b200;
      b200.serialField = serial;
      std::filesystem::create_directories(store() + "/updater/" + serial);
      std::filesystem::create_directories(dir / ("repo/" + serial));
      writeBird(birdOf(serial), b200);
      writeBird(dir / ("repo/" + serial + "/200.bird"), b200);
      BirdSpec b150 = b200;
      b150.version = "2.10.4";
      b150.build = 150;
      writeBird(dir / ("repo/" + serial + "/150.bird"), b150);
    }
  }
  std::string birdOf(const std::string& serial) const { return store() + "/updater/" + serial + "/200.bird"; }
  // The router (current) with two modules behind it, and two more devices on the bus.
  std::unique_ptr<Device> usbRack() {
    return std::make_unique<Device>(
        dir / "usb",
        std::vector<std::string>{"--serial", kRouter, "--model", "14", "--firmware", "2.12.4", "--build", "200",
                                 "--usb-device", std::string(kUsbOld) + "," + kOld, "--usb-device",
                                 std::string(kUsbFails) + "," + kOld + ",upgrade-drop-at=1", "--network-device",
                                 "serial=" + std::string(kNetOld) + ",module=8," + kOld, "--network-device",
                                 "serial=" + std::string(kNetCurrent) + ",module=10," + kCurrent});
  }
  // The old TCP/IP device, and the current one on a port of its own in the same simulator.
  std::unique_ptr<Device> tcpRack() {
    return std::make_unique<Device>(
        dir / "tcp",
        std::vector<std::string>{"--serial", kTcpOld, "--model", "14", "--firmware", "2.10.4", "--build", "150",
                                 "--tcp-device", std::string(kTcpCurrent) + "," + kCurrent},
        true);
  }
  cltest::FlashDump usbFlash(const std::string& serial) {
    return cltest::FlashDump(dir / ("usb/state/" + serial + "/flash.bin"));
  }
};

// Four devices on links of their own, one failing in the middle of its
// firmware and one already current, then the router's two modules with
// --all, then the first command again, which finishes the failed device.
TEST_F(Rack, AMixedRackInParallelThenBehindItsRouterThenAgain) {
  if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
  offer({kUsbOld, kUsbFails, kNetOld, kNetCurrent, kTcpOld, kTcpCurrent});
  startServer();
  auto usb = usbRack();
  auto tcp = tcpRack();
  const std::string list = std::string(kUsbOld) + "," + kUsbFails + "," + kTcpOld + "," + kTcpCurrent;

  auto r = updater({"-U", "-d", list, "--jobs", "4"}, *usb);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Every line of a device's update (its traces too) is whole and carries its
  // serial number; the lines of the run itself are the only others.
  const std::regex deviceLine(R"(\[([0-9A-F]{8})\] (.*))");
  for (const std::string& line : lines(r.out + r.err)) {
    std::smatch m;
    if (!std::regex_match(line, m, deviceLine)) {
      EXPECT_TRUE(line.rfind("Updater (Version", 0) == 0 || line.rfind("Updating 4 devices: ", 0) == 0 ||
                  line.rfind("Device ", 0) == 0 || line.rfind(kUsbOld, 0) == 0 || line.rfind(kUsbFails, 0) == 0 ||
                  line.rfind("7C00000", 0) == 0 || line.rfind("4 devices, ", 0) == 0)
          << "a line of no device: " << line;
      continue;
    }
    EXPECT_THAT(m[2].str(), Not(HasSubstr("] Transferring"))) << "two devices in one line: " << line;
    EXPECT_NE(list.find(m[1].str()), std::string::npos) << line;
  }
  for (const char* serial : {kUsbOld, kTcpOld}) {
    const std::string tag = "[" + std::string(serial) + "] ";
    EXPECT_THAT(r.out, HasSubstr(tag + "Transferring loader block 1 of 1, 704 bytes\n"));
    EXPECT_THAT(r.out, HasSubstr(tag + "Device [" + serial + "] now runs firmware 2.12.4 (build 200)\n"));
    EXPECT_EQ(summaryRow(r.out, serial), std::string(serial) + " 2.10.4 (150) 2.12.4 (200) UPDATED");
  }
  // Side by side: the second device began before the first was done.
  EXPECT_LT(firstLine(r.out, std::string("[") + kTcpOld + "] Transferring loader"),
            firstLine(r.out, std::string("[") + kUsbOld + "] Device [" + kUsbOld + "] now runs"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr(std::string("[") + kTcpCurrent + "] Device [" + kTcpCurrent +
                               "] already runs firmware 2.12.4 (build 200)"));
  EXPECT_EQ(summaryRow(r.out, kTcpCurrent), std::string(kTcpCurrent) + " 2.12.4 (200) 2.12.4 (200) CURRENT");
  EXPECT_THAT(r.err, HasSubstr(std::string("[") + kUsbFails + "] Update of [" + kUsbFails +
                               "] failed while writing firmware block 1 of 1: the device waits in its loader; run the "
                               "same command again to finish it.\n"));
  EXPECT_EQ(summaryRow(r.out, kUsbFails), std::string(kUsbFails) + " 2.10.4 (150) - FAILED");
  EXPECT_THAT(r.out, HasSubstr("4 devices, 1 failed or stopped, "));

  // Behind the router: every module -D -r lists, one after another.
  r = updater({"-U", "--all", "-r", kRouter, "--json"}, *usb);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(cltest::schemaProblems(r.out), "") << r.out;
  auto documents = cltest::jsonDocuments(r.out);
  ASSERT_EQ(documents.size(), 1u) << r.out;
  json rack = documents[0];
  EXPECT_EQ(rack["command"], "rackUpdate");
  EXPECT_EQ(rack["jobs"], 1) << "one router: one device at a time";
  ASSERT_EQ(rack["devices"].size(), 2u) << r.out;
  EXPECT_EQ(rack["devices"][0]["serial"], kNetOld);
  EXPECT_EQ(rack["devices"][0]["routerSerial"], kRouter);
  EXPECT_EQ(rack["devices"][0]["installed"], true);
  EXPECT_EQ(rack["devices"][0]["versionAfter"], "2.12.4");
  EXPECT_EQ(rack["devices"][1]["serial"], kNetCurrent);
  EXPECT_EQ(rack["devices"][1]["upToDate"], true);
  EXPECT_EQ(rack["devices"][1]["installed"], false);

  // The same command again: the failed device is finished, the others are current.
  r = updater({"-U", "-d", list, "--json"}, *usb);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(cltest::schemaProblems(r.out), "") << r.out;
  documents = cltest::jsonDocuments(r.out);
  ASSERT_EQ(documents.size(), 1u) << r.out;
  rack = documents[0];
  EXPECT_EQ(rack["result"], "OK");
  ASSERT_EQ(rack["devices"].size(), 4u);
  for (const json& device : rack["devices"]) {
    EXPECT_EQ(device["result"], "OK") << device.dump();
    EXPECT_EQ(device["upToDate"], device["serial"] != kUsbFails) << device.dump();
    EXPECT_EQ(device["buildAfter"], 200) << device.dump();
  }

  EXPECT_EQ(tcp->proc().countLines(std::string("[") + kTcpCurrent + "] upgrade write "), 0u)
      << "a current device is never written";
  EXPECT_GT(tcp->proc().countLines(std::string("[") + kTcpOld + "] upgrade write "), 0u);
  expectFlashHolds(tcp->flash(kTcpOld), birdOf(kTcpOld), 0x7C000001);
  EXPECT_TRUE(tcp->flash(kTcpCurrent).runs().empty());
  EXPECT_EQ(usb->proc().stop(), 0);
  expectFlashHolds(usbFlash(kUsbOld), birdOf(kUsbOld), 0x51000001);
  expectFlashHolds(usbFlash(kUsbFails), birdOf(kUsbFails), 0x51000002);
  expectFlashHolds(usbFlash(kNetOld), birdOf(kNetOld), 0x2181F0EE);
  EXPECT_TRUE(usbFlash(kNetCurrent).runs().empty());
  EXPECT_TRUE(usbFlash(kRouter).runs().empty());
}

// Ctrl-C with several devices in flight: each stops where a single update
// stops, says so, and the status is a failure.
TEST_F(Rack, CtrlCStopsEveryDeviceSafely) {
  offer({kUsbOld, kUsbFails});
  for (const char* serial : {kUsbOld, kUsbFails}) {
    BirdSpec big;
    big.serialField = serial;
    big.firmware = {{0x8000, 40000}, {0x20000, 40000}};
    writeBird(birdOf(serial), big);
  }
  startServer();
  Device usb(dir / "usb", {"--serial", kRouter, "--model", "14", "--usb-device", std::string(kUsbOld) + "," + kOld,
                           "--usb-device", std::string(kUsbFails) + "," + kOld});
  auto updater = startUpdater({"-U", "-d", std::string(kUsbOld) + "," + kUsbFails, "-m", "0"}, usb);
  ASSERT_GE(updater->waitForLine("] Transferring firmware block 1 of 2", 60000), 0);
  kill(updater->pid(), SIGINT);
  EXPECT_EQ(exitStatus(*updater), 1);
  EXPECT_EQ(updater->countLines("Interrupted: every device stops after its block in flight"), 1u);
  for (const char* serial : {kUsbOld, kUsbFails}) {
    const std::string verdict = std::string("[") + serial + "] Update of [" + serial + "] stopped ";
    EXPECT_EQ(updater->countLines(verdict), 1u) << serial;
  }
  EXPECT_EQ(updater->countLines(" STOPPED "), 2u) << "a summary row for each device";
  EXPECT_EQ(usb.proc().countLines("upgrade prepare 00020000"), 0u) << "no second block was begun";
}

// -G -U with two devices: each device's newest build is downloaded, then
// installed; on a terminal each device has one live line, drawn over in place,
// and the summary follows them.
TEST_F(Rack, GetThenUpdateTwoOnATerminal) {
  offer({kUsbOld, kUsbFails});
  for (const char* serial : {kUsbOld, kUsbFails}) std::filesystem::remove(birdOf(serial));
  startServer();
  Device usb(dir / "usb", {"--serial", kRouter, "--model", "14", "--usb-device", std::string(kUsbOld) + "," + kOld,
                           "--usb-device", std::string(kUsbFails) + "," + kOld});
  onTerminal = true;
  const auto r = updater({"-G", "-U", "-d", std::string(kUsbOld) + "," + kUsbFails}, usb);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* serial : {kUsbOld, kUsbFails}) {
    EXPECT_TRUE(cltest::pathExists(birdOf(serial))) << serial << " was downloaded";
    // Its live line, drawn again as the update goes: erased, then rewritten.
    EXPECT_GE(countOf(r.out, std::string("\x1b[2K[") + serial + "] "), 3u) << r.out;
    EXPECT_THAT(r.out, HasSubstr(std::string("\x1b[2K[") + serial + "] Update time: "));
    EXPECT_THAT(r.out, HasSubstr(std::string(serial) + "   2.10.4 (150)     2.12.4 (200)     UPDATED"));
  }
  EXPECT_EQ(usb.proc().stop(), 0);
  expectFlashHolds(usbFlash(kUsbOld), birdOf(kUsbOld), 0x51000001);
  expectFlashHolds(usbFlash(kUsbFails), birdOf(kUsbFails), 0x51000002);
}

struct UpdatesCase {
  const char* what;
  std::string running;     // --usb-device items after the serial
  bool onServer;           // the server holds 150 and 200 for it
  std::string withServer;  // its row, spaces folded
  std::string withStore;   // its row once the server is gone (the store holds 200 for the first two)
};

// -D --updates: with the server, then with the server gone (the store's builds).
TEST_F(Rack, DiscoverShowsWhichDevicesAreBehind) {
  const std::vector<std::pair<std::string, UpdatesCase>> cases{
      {"51000011",
       {"newer on offer", kOld, true, "2.10.4 (150) 2.12.4 (200) available", "2.10.4 (150) 2.12.4 (200) available"}},
      {"51000012",
       {"same build", kCurrent, true, "2.12.4 (200) 2.12.4 (200) current", "2.12.4 (200) 2.12.4 (200) current"}},
      {"51000013",
       {"unknown to the server", kOld, false, "2.10.4 (150) unknown to the server -",
        "2.10.4 (150) none in the store -"}},
  };
  offer({"51000011", "51000012"});
  std::filesystem::remove_all(dir / "repo/51000013");
  std::vector<std::string> args{"--serial", "51000011", "--model", "14", "--firmware", "2.10.4", "--build", "150"};
  for (size_t i = 1; i < cases.size(); ++i)
    args.insert(args.end(), {"--usb-device", cases[i].first + "," + cases[i].second.running});
  startServer();
  Device usb(dir / "usb", args);
  for (bool serverUp : {true, false}) {
    SCOPED_TRACE(serverUp ? "server" : "store");
    if (!serverUp) server.reset();
    auto r = updater({"-D", "--updates"}, usb);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(serverUp ? "Available Updates: (update server "
                                          : "could not be reached: the newest builds in the store)"));
    EXPECT_LT(firstLine(r.out, "Discovered Devices"), firstLine(r.out, "Available Updates")) << r.out;
    for (const auto& [serial, c] : cases) {
      const size_t at = firstLine(r.out.substr(r.out.find("Available Updates")), "    " + serial);
      const std::vector<std::string> rows = lines(r.out.substr(r.out.find("Available Updates")));
      ASSERT_LT(at, rows.size()) << c.what << "\n" << r.out;
      EXPECT_EQ(std::regex_replace(rows[at], std::regex(" +"), " "),
                " " + serial + " " + (serverUp ? c.withServer : c.withStore))
          << c.what;
    }
    r = updater({"-D", "--updates", "--json"}, usb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cltest::schemaProblems(r.out), "") << r.out;
    const auto documents = cltest::jsonDocuments(r.out);
    ASSERT_EQ(documents.size(), 2u) << r.out;
    EXPECT_EQ(documents[1]["source"], serverUp ? "server" : "store");
    ASSERT_EQ(documents[1]["devices"].size(), cases.size());
    for (const json& d : documents[1]["devices"]) {
      const bool newer = d["serial"] == "51000011";
      EXPECT_EQ(d["updateAvailable"], newer) << d.dump();
      EXPECT_EQ(d["newestBuild"].is_null(), d["serial"] == "51000013") << d.dump();
    }
  }
  // Only read: no device folder was made for the device the store did not know.
  EXPECT_FALSE(cltest::pathExists(store() + "/updater/51000013"));
}

}  // namespace
