// What the update tests share: a simulated device on the simulated USB bus or
// on TCP/IP (with its flash and identity in a state folder), the reference
// update server, BIRD files made for the test, and Updater run with the store
// in a temporary folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../server/ReferenceServer.h"
#include "ChildProcess.h"
#include "FlashDump.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "aDefs.h"
#include "aVersion.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

namespace updatetest {

inline std::string gNoNetwork;
constexpr const char* kQuickPolls = "load-delay=50,default-delay=50,loader-delay=100,reboot-round=50,confirm-retry=100";
constexpr const char* kDeviceAddress = "10.213.1.1";
constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr uint8_t kModel = 14;  // CL-USBHub4

struct BirdSpec {
  std::string version = "2.12.4";
  uint32_t build = 200;
  std::string serialField = kSerialText;
  uint8_t model = kModel;
  size_t loaderSize = 700;
  int loaderBlocks = 1;
  // Firmware blocks (load address, size); none given: one of 2500 bytes at 0x8000.
  std::vector<std::pair<uint32_t, size_t>> firmware;
  bool serialRecord = false;
  // Version the image's own header names; empty: the descriptor's.
  std::string imageVersion;
};

inline uint32_t packVersion(const std::string& text) {
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch);
  return aVersion_Pack(uint8_t(major), uint8_t(minor), uint8_t(patch));
}

inline void writeBird(const std::string& path, const BirdSpec& s) {
  BirdWriter w;
  w.addDescriptor("CoreLatch", s.version, s.serialField, aDefs_GetModelName(s.model));
  for (int i = 0; i < s.loaderBlocks; ++i)
    w.addLoader(0x20000000 + uint32_t(i) * 0x1000, BirdWriter::sampleImage(s.loaderSize, s.build + uint32_t(i)));
  uint32_t seed = s.build + 1;
  bool first = true;
  std::vector<std::pair<uint32_t, size_t>> blocks = s.firmware;
  if (blocks.empty()) blocks.emplace_back(0x8000, 2500);
  for (const auto& [address, size] : blocks) {
    const std::string v = s.imageVersion.empty() ? s.version : s.imageVersion;
    w.addFirmware(address, first ? BirdWriter::sampleFirmware(size, packVersion(v), s.build, seed)
                                 : BirdWriter::sampleImage(size, seed));
    first = false;
    ++seed;
  }
  if (s.serialRecord) w.addSerialRecord(blocks.front().first + 0x100, 0);
  ASSERT_TRUE(w.writeFile(path)) << path;
}

// corelatch-sim with --trace and a state folder; on the USB bus or on TCP/IP.
class Device {
 public:
  Device(const std::string& dir, std::vector<std::string> args, bool tcp = false)
      : state_(dir + "/state"), bus_(tcp ? "" : dir + "/bus.sock") {
    std::filesystem::create_directories(dir);
    if (tcp)
      args.insert(args.begin(), {"--tcp", "0", "--bind", kDeviceAddress, "--discovery"});
    else
      args.insert(args.begin(), {"--usb-bus", bus_});
    // A restart as short as the simulator allows a test to wait for: the
    // update's waits are what is tested, not the device's.
    if (std::find(args.begin(), args.end(), "--restart-ms") == args.end())
      args.insert(args.end(), {"--restart-ms", "150"});
    args.insert(args.end(), {"--state", state_, "--trace"});
    sim_ = std::make_unique<cltest::SimProcess>(args);
  }
  cltest::ChildProcess& proc() { return sim_->proc(); }
  // The simulated USB bus it is on; empty over TCP/IP.
  const std::string& bus() const { return bus_; }
  // Stops the device (it saves its state) and answers its flash.
  cltest::FlashDump flash(const std::string& serial = kSerialText) {
    EXPECT_EQ(sim_->stop(), 0) << "the simulator ended badly";
    return cltest::FlashDump(state_ + "/" + serial + "/flash.bin");
  }
  std::string stateFile(const std::string& serial = kSerialText) const { return state_ + "/" + serial + "/device.txt"; }

 private:
  std::string state_;
  std::string bus_;
  std::unique_ptr<cltest::SimProcess> sim_;
};

// Every firmware block of the file (personalised as the update does) is in
// the flash byte for byte.
inline void expectFlashHolds(const cltest::FlashDump& flash, const std::string& birdPath, uint32_t serial = kSerial) {
  ASSERT_TRUE(flash.valid());
  BirdFile bird(birdPath);
  if (bird.hasSerialRecord()) {
    ASSERT_TRUE(bird.insertSerialNumber(serial));
  }
  const std::vector<BirdBlock> blocks = bird.blocksOfType(kBirdBlockFirmware);
  ASSERT_FALSE(blocks.empty());
  size_t bytes = 0;
  for (const BirdBlock& b : blocks) {
    const std::vector<uint8_t> expected(b.data(), b.data() + b.dataLength());
    EXPECT_EQ(flash.read(b.address, b.dataLength()), expected) << "block at " << std::hex << b.address;
    bytes += b.dataLength();
  }
  size_t written = 0;
  for (const auto& [start, run] : flash.runs()) written += run.size();
  EXPECT_EQ(written, bytes) << "the flash holds more than the firmware";
}

class UpdateE2E : public ::testing::Test {
 protected:
  std::string store() const { return dir / "home"; }
  std::string deviceFolder() const { return store() + "/updater/" + kSerialText; }
  std::string settings() const {
    const std::string path = deviceFolder() + "/.settings";
    return cltest::pathExists(path) ? cltest::readFile(path) : std::string();
  }

  void startServer() {
    server = std::make_unique<cltest::ReferenceServer>(std::vector<std::string>{"--repo", dir / "repo", "--http", "0"},
                                                       dir / "server.log");
  }
  std::string serverUrl() const { return server ? server->url("http") : "http://127.0.0.1:1/cgi/u"; }

  // Updater on the device's bus (or with none, for TCP/IP). The simulator is
  // looked for again more often than a real device would be (the bounds stay
  // as they are); timing adds to or replaces those items.
  cltest::RunResult updater(std::vector<std::string> args, const Device& device, const std::string& timing = "") {
    args.insert(args.end(), {"-i", store(), "-u", serverUrl()});
    cltest::RunOptions options;
    options.setEnv["HOME"] = store();
    options.setEnv["no_proxy"] = "*";
    options.setEnv["CORELATCH_UPDATE_TIMING"] = std::string(kQuickPolls) + (timing.empty() ? "" : "," + timing);
    if (!device.bus().empty()) options.setEnv["CORELATCH_USB_BUS"] = device.bus();
    options.unsetEnv = {"HOMEDRIVE", "HOMEPATH", "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    if (device.bus().empty()) options.unsetEnv.push_back("CORELATCH_USB_BUS");
    options.timeoutSeconds = 90;
    options.stdoutTerminal = options.stderrTerminal = onTerminal;
    return cltest::runProgram(cltest::binPath("Updater"), args, options);
  }

  // Updater running beside the test (to be interrupted or killed), with
  // standard error joined to standard output.
  std::unique_ptr<cltest::ChildProcess> startUpdater(const std::vector<std::string>& args, const Device& device,
                                                     const std::string& timing = "") {
    std::string command = "CORELATCH_USB_BUS=" + device.bus() + " HOME=" + store() +
                          " CORELATCH_UPDATE_TIMING=" + kQuickPolls + (timing.empty() ? "" : "," + timing) + " exec " +
                          cltest::binPath("Updater");
    for (const std::string& a : args) command += " '" + a + "'";
    command += " -i '" + store() + "' -u " + serverUrl() + " 2>&1";
    return std::make_unique<cltest::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
  }
  // The exit status, once the program has ended by itself (its output ends
  // with it; nothing prints the line waited for).
  static int exitStatus(cltest::ChildProcess& program) {
    EXPECT_LT(program.waitForLine("no such line", 60000), 0);
    return program.stop();
  }

  cltest::TempDir dir;
  std::unique_ptr<cltest::ReferenceServer> server;
  // updater() runs with standard output and standard error each on a
  // pseudo-terminal of its own.
  bool onTerminal = false;
};

}  // namespace updatetest
