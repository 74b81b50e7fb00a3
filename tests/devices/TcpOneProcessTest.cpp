// Several TCP/IP devices served by one simulator process (--tcp-device): -D
// lists each once with its own port, and -U --all finds and updates each on
// its own: one drops its link in the middle of its firmware and fails, the
// others are updated whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "DevicesTestSupport.h"
#include "FlashDump.h"
#include "JsonDocuments.h"
#include "NetLab.h"
#include "aVersion.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

namespace {

// The serials are hex text; the flash checks at the end pass the same numbers as integers,
// 0x33330001 and 0x33330003.
constexpr const char* kFirst = "33330001";  // the device of --tcp
constexpr const char* kFails = "33330002";  // drops its link at its first firmware write
constexpr const char* kFixed = "33330003";  // on a port chosen on the command line
constexpr uint16_t kFixedPort = 40123;

// Builds a firmware file for the update run, with a loader block, one firmware block made by
// sampleFirmware with version 2.12.4 and 200, and a serial record at 0x8100 that is filled in per
// device.
std::string bird(const std::string& dir) {
  const std::string path = dir + "/fw.bird";
  BirdWriter w;
  w.addDescriptor("CoreLatch", "2.12.4", "00000000", "CL-USBHub4");
  w.addLoader(0x20000000, BirdWriter::sampleImage(700, 5));
  w.addFirmware(0x8000, BirdWriter::sampleFirmware(6000, aVersion_Pack(2, 12, 4), 200, 6));
  w.addSerialRecord(0x8100, 0);
  EXPECT_TRUE(w.writeFile(path));
  return path;
}

// The file's firmware, personalised for the device, is what its flash holds.
void expectFlashHolds(const std::string& flashPath, const std::string& birdPath, uint32_t serial) {
  cltest::FlashDump flash(flashPath);
  ASSERT_TRUE(flash.valid());
  BirdFile file(birdPath);
  // Each device's flash holds the firmware with that device's serial written in, so a fresh copy
  // of the file is given the same serial before the blocks are compared.
  ASSERT_TRUE(file.insertSerialNumber(serial));
  for (const BirdBlock& b : file.blocksOfType(kBirdBlockFirmware))
    EXPECT_EQ(flash.read(b.address, b.dataLength()), std::vector<uint8_t>(b.data(), b.data() + b.dataLength()))
        << flashPath;
}

TEST(TcpOneProcess, EachDeviceIsFoundAndUpdatedOnItsOwn) {
  NETLAB_REQUIRED();
  cltest::TempDir dir;
  // The simulator keeps each device's state under state/<serial>; home serves both as HOME and as
  // Updater's -i store.
  const std::string state = dir.path() + "/state", home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  netlab::Sim sim({"--tcp",
                   "0",
                   "--bind",
                   netlab::kHere,
                   "--discovery",
                   "--heartbeat",
                   "0",
                   "--serial",
                   kFirst,
                   "--model",
                   "14",
                   "--firmware",
                   "2.10.4",
                   "--build",
                   "150",
                   "--restart-ms",
                   "150",
                   "--state",
                   state,
                   "--tcp-device",
                   std::string(kFails) + ",upgrade-drop-at=1",
                   "--tcp-device",
                   std::string(kFixed) + ",port=" + std::to_string(kFixedPort) + ",name=fixed"});
  // With --tcp 0, the simulator picks the ports of the first two devices, so they are asked for
  // rather than assumed; only kFixed's port is known in advance.
  const std::map<std::string, uint16_t> ports{
      {kFirst, sim.port()}, {kFails, sim.portOf(kFails)}, {kFixed, sim.portOf(kFixed)}};
  EXPECT_EQ(ports.at(kFixed), kFixedPort);
  EXPECT_NE(ports.at(kFails), 0);
  EXPECT_NE(ports.at(kFails), ports.at(kFirst));

  cltest::RunResult found = devtest::updater({"-D", "-t", "TCP", "--json"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(cltest::schemaProblems(found.out), "");
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(found.out)) << found.out;
  // Counting per serial shows that one process serving three devices still yields one discovery
  // row for each.
  std::map<std::string, int> seen;
  for (const nlohmann::json& d : doc["devices"]) {
    const std::string serial = d["serial"];
    ++seen[serial];
    ASSERT_EQ(ports.count(serial), 1u) << d.dump();
    EXPECT_EQ(d["address"], netlab::kHere);
    EXPECT_EQ(d["port"], ports.at(serial)) << serial;
    // Only kFixed was given a name on the command line; the other two carry the simulator's
    // default.
    EXPECT_EQ(d["name"], serial == kFixed ? "fixed" : "corelatch-sim") << serial;
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{kFirst, 1}, {kFails, 1}, {kFixed, 1}})) << found.out;

  const std::string file = bird(dir.path());
  cltest::RunOptions options;
  options.setEnv["HOME"] = home;
  options.setEnv["no_proxy"] = "*";
  options.setEnv["CORELATCH_UPDATE_TIMING"] =
      "load-delay=50,default-delay=50,loader-delay=100,reboot-round=50,confirm-retry=100";
  options.timeoutSeconds = 100;
  // --jobs 3 lets the three updates run at the same time, which is what shows that each device's
  // steps stay its own.
  cltest::RunResult r = cltest::runProgram(
      cltest::binPath("Updater"),
      {"-U", "--all", "-t", "TCP", "--jobs", "3", "-f", file, "-i", home, "-u", "http://127.0.0.1:1/cgi/u"}, options);
  // Status 1 reflects the one failed device out of three.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Updating 3 devices: "), std::string::npos) << r.out;
  // Each updated row shows the old firmware 2.10.4 (150) and the new 2.12.4 with build 200, which
  // matches the 200 the file's firmware was made with.
  for (const char* serial : {kFirst, kFixed})
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string("\n") + serial + " +2.10.4 \\(150\\) +2.12.4 \\(200\\) +UPDATED")))
        << serial << "\n"
        << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n") + kFails + " +2.10.4 \\(150\\) +- +FAILED")))
      << r.out;
  EXPECT_NE(r.err.find(std::string("[") + kFails + "] Update of [" + kFails +
                       "] failed while writing firmware block 1 of 1: the device waits in its loader"),
            std::string::npos)
      << r.err;

  // Each device's steps are its own: the failing one never rebooted into new
  // firmware, the others each did once.
  EXPECT_EQ(sim.count(std::string("[") + kFails + "] upgrade drop"), 1u);
  // The link drops at the first firmware write, before any reboot, so the failing device has no
  // reboot line at all.
  EXPECT_EQ(sim.count(std::string("[") + kFails + "] upgrade reboot "), 0u);
  for (const char* serial : {kFirst, kFixed}) EXPECT_EQ(sim.count(std::string("[") + serial + "] upgrade reboot "), 1u);
  // The simulator is stopped before the flash files are read.
  EXPECT_EQ(sim.stop(), 0);
  expectFlashHolds(state + "/" + kFirst + "/flash.bin", file, 0x33330001);
  expectFlashHolds(state + "/" + kFixed + "/flash.bin", file, 0x33330003);
  // The failed device's state file records that it stayed in its loader.
  EXPECT_NE(cltest::readFile(state + "/" + kFails + "/device.txt").find("mode=loader\n"), std::string::npos)
      << "the failed device waits in its loader";
}

}  // namespace
