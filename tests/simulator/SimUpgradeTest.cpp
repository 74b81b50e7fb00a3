// The simulated device's side of a firmware update, packet by packet over its TCP
// port: the answers to every upgrade step, the restarts of LOAD and REBOOT (the
// connection drops, the port is closed for a while and answers again), the flash
// dump, the identity after a reboot, the state kept across runs and the fault
// switches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "RawSim.h"
#include "FlashDump.h"
#include "TestSupport.h"
#include "firmware/FirmwareImage.h"

namespace {

using simtest::be32;
using simtest::Bytes;
using simtest::cat;
using simtest::kModule;
constexpr uint32_t kSerial = 0x40F5849A;

uint32_t sumOf(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

Bytes image(uint32_t version, uint32_t build, size_t size) {
  Bytes out = FirmwareImage::header({version, build});
  for (size_t i = out.size(); i < size; ++i) out.push_back(uint8_t(i * 7 + 3));
  return out;
}

// The simulator (traced) on a TCP port, with a connection that can be lost and
// made again.
class UpgradeSim : public simtest::RawSim {
 public:
  explicit UpgradeSim(std::vector<std::string> args) : RawSim(traced(std::move(args))) {}

  // Connects again within ms; false when the port never answered.
  bool reconnect(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (connect()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The device closed the connection within ms (and, when it restarts, its port).
  bool dropped(int ms = 2000, const char* line = "tcp down") {
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t b;
    if (::read(fd(), &b, 1) > 0) return false;
    int at = process().waitForLine(line, ms, seen_);
    if (at < 0) return false;
    seen_ = size_t(at) + 1;
    return true;
  }

  // The next packet's data, from whichever address it comes.
  std::optional<Bytes> next(int timeoutMs = 3000) {
    uint8_t address = 0;
    return nextFrom(&address, timeoutMs);
  }
  Bytes ask(const Bytes& request) {
    send(request);
    auto r = next();
    return r ? *r : Bytes{};
  }

  // Data as 26-byte chunks; answers the counts the device gave.
  std::vector<int> chunks(const uint8_t* p, size_t n) {
    std::vector<int> counts;
    for (size_t at = 0; at < n; at += 26) {
      size_t c = std::min<size_t>(26, n - at);
      Bytes r = ask(cat({0x5F, 0x01}, Bytes(p + at, p + at + c)));
      counts.push_back(r.size() == 3 && r[0] == 0x5F && r[1] == 0x01 ? r[2] : -1);
    }
    return counts;
  }
  // Data as one UEI-bytes set of option 10; answers the acknowledgement.
  Bytes ueiBytes(const uint8_t* p, size_t n) {
    uint8_t seq = 0;
    for (size_t at = 0; at < n || at == 0; at += 24, ++seq) {
      size_t c = std::min<size_t>(24, n - at);
      bool more = at + c < n;
      Bytes packet = cat({0x5F, 0x8A, 0x20}, Bytes(p + at, p + at + c));
      packet.push_back(uint8_t((seq & 0x7F) | (more ? 0x80 : 0)));
      send(packet);
      if (!more) break;
    }
    auto r = next();
    return r ? *r : Bytes{};
  }

  cltest::ChildProcess& proc() { return process(); }

 private:
  static std::vector<std::string> traced(std::vector<std::string> args) {
    args.push_back("--trace");
    return args;
  }

  size_t seen_ = 0;
};

const Bytes kInit{0x5F, 0x00};
const Bytes kLoad{0x5F, 0x02};
const Bytes kSum{0x5F, 0x04};
const Bytes kReboot{0x5F, 0x06};
Bytes prepare(uint32_t address, uint8_t type = 0) { return cat({0x5F, 0x03, type}, be32(address)); }
Bytes write(size_t n) { return {0x5F, 0x05, uint8_t(n >> 8), uint8_t(n)}; }
Bytes status(uint8_t code, const Bytes& extra = {}) { return cat({0x5F, 0x07, code}, extra); }

// A loader into the application and LOAD: the device answers, drops the
// connection, refuses new ones while it restarts and is back in its loader.
void intoLoader(UpgradeSim& sim) {
  EXPECT_EQ(sim.ask(kInit), cat({0x5F, 0x00}, be32(0x20000000)));
  const Bytes loader = image(0, 0, 60);
  EXPECT_EQ(sim.ask(prepare(0x20000000)), status(0, {0x04, 0x00}));
  EXPECT_EQ(sim.chunks(loader.data(), loader.size()), (std::vector<int>{26, 26, 8}));
  EXPECT_EQ(sim.ask(kSum), status(0, be32(sumOf(loader.data(), loader.size()))));
  EXPECT_EQ(sim.ask(kLoad), (Bytes{0x5F, 0x02, 0x00}));
  EXPECT_TRUE(sim.dropped());
  EXPECT_FALSE(sim.connect()) << "the port answers while the device restarts";
  ASSERT_TRUE(sim.reconnect(5000));
  EXPECT_GE(sim.proc().waitForLine("upgrade restart loader", 1000), 0);
}

// Slices of block size through data, SUM and WRITE.
void writeImage(UpgradeSim& sim, uint32_t address, const Bytes& img, bool uei) {
  ASSERT_EQ(sim.ask(prepare(address, 1)), status(0, {0x04, 0x00}));
  for (size_t at = 0; at < img.size(); at += 1024) {
    size_t n = std::min<size_t>(1024, img.size() - at);
    if (uei) {
      Bytes ack = sim.ueiBytes(img.data() + at, n);
      ASSERT_GE(ack.size(), 3u);
      EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 3), (Bytes{0x5F, 0xCA, 0x00}));
    } else {
      for (int c : sim.chunks(img.data() + at, n)) ASSERT_GT(c, 0);
    }
    EXPECT_EQ(sim.ask(kSum), status(0, be32(sumOf(img.data() + at, n)))) << "slice at " << at;
    EXPECT_EQ(sim.ask(write(n)), status(0)) << "slice at " << at;
  }
}

uint32_t getU32(UpgradeSim& sim, uint8_t option) {
  Bytes r = sim.ask({0x03, uint8_t(0x40 | option), 0x20});
  if (r.size() != 7) return 0xFFFFFFFF;
  return uint32_t(r[3]) << 24 | uint32_t(r[4]) << 16 | uint32_t(r[5]) << 8 | r[6];
}

class SimUpdate : public ::testing::TestWithParam<bool> {};

// The whole update with data as chunks and as UEI bytes: the flash holds the
// image byte for byte (and not the loader), and after the reboot the device
// reports the version and build of the image's header, also in a later run.
TEST_P(SimUpdate, InstallsTheImageAndRunsIt) {
  const bool uei = GetParam();
  cltest::TempDir state;
  const Bytes img = image(0x2C000004, 4242, 2500);
  {
    UpgradeSim sim({"--state", state.path(), "--firmware", "2.10.4", "--build", "100", "--restart-ms", "300"});
    intoLoader(sim);
    EXPECT_EQ(sim.ask(kInit), cat({0x5F, 0x00}, be32(0x20000000))) << "the loader answers INIT as well";
    writeImage(sim, 0x8000, img, uei);
    sim.send(kReboot);
    EXPECT_TRUE(sim.dropped());
    ASSERT_TRUE(sim.reconnect(5000));
    EXPECT_EQ(getU32(sim, 7), 0x2C000004u);
    EXPECT_EQ(getU32(sim, 43), 4242u);
    EXPECT_EQ(sim.proc().stop(), 0);
  }
  cltest::FlashDump flash(state / "40F5849A/flash.bin");
  ASSERT_TRUE(flash.valid());
  ASSERT_EQ(flash.runs().size(), 1u);
  EXPECT_EQ(flash.runs().begin()->first, 0x8000u);
  EXPECT_EQ(flash.runs().begin()->second, img);

  UpgradeSim again({"--state", state.path(), "--firmware", "2.10.4", "--build", "100"});
  EXPECT_EQ(getU32(again, 7), 0x2C000004u);
  EXPECT_EQ(getU32(again, 43), 4242u);
}

INSTANTIATE_TEST_SUITE_P(DataModes, SimUpdate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UeiBytes" : "Chunks"; });

TEST(SimUpgrade, WriteOutsideTheLoaderAndCountsThatDoNotMatchAreRefused) {
  UpgradeSim sim({"--restart-ms", "100"});
  EXPECT_EQ(sim.ask(prepare(0x8000)), status(0, {0x04, 0x00}));
  EXPECT_EQ(sim.chunks(image(1, 1, 20).data(), 20), std::vector<int>{20});
  EXPECT_EQ(sim.ask(write(20)), status(1)) << "the application writes no flash";
  intoLoader(sim);
  EXPECT_EQ(sim.ask(prepare(0x8000)), status(0, {0x04, 0x00}));
  EXPECT_EQ(sim.chunks(image(1, 1, 20).data(), 20), std::vector<int>{20});
  EXPECT_EQ(sim.ask(write(21)), status(2)) << "a count other than the bytes received";
}

TEST(SimUpgrade, ShortCountsAreNotTakenAndTheSumCoversOnlyWhatWasTaken) {
  UpgradeSim sim({"--upgrade-short-count", "2"});
  const Bytes data = image(1, 1, 26);
  EXPECT_EQ(sim.ask(prepare(0x20000000)), status(0, {0x04, 0x00}));
  EXPECT_EQ(sim.chunks(data.data(), 26), std::vector<int>{25});
  EXPECT_EQ(sim.chunks(data.data(), 26), std::vector<int>{25});
  EXPECT_EQ(sim.chunks(data.data(), 26), std::vector<int>{26});
  EXPECT_EQ(sim.ask(kSum), status(0, be32(sumOf(data.data(), 26))));
}

TEST(SimUpgrade, BlockSizeZero) {
  UpgradeSim sim({"--upgrade-block", "0"});
  EXPECT_EQ(sim.ask(prepare(0x8000)), status(0, {0x00, 0x00}));
}

TEST(SimUpgrade, WrongSumOnTheChosenSliceOnly) {
  UpgradeSim sim({"--upgrade-bad-sum", "2", "--restart-ms", "100"});
  intoLoader(sim);
  const Bytes data = image(1, 1, 40);
  EXPECT_EQ(sim.ask(prepare(0x8000)), status(0, {0x04, 0x00}));
  for (int slice = 1; slice <= 3; ++slice) {
    sim.chunks(data.data(), data.size());
    uint32_t expected = sumOf(data.data(), data.size()) + (slice == 2 ? 1 : 0);
    EXPECT_EQ(sim.ask(kSum), status(0, be32(expected))) << "slice " << slice;
    EXPECT_EQ(sim.ask(write(data.size())), status(0));
  }
}

TEST(SimUpgrade, WriteStatusThreeWritesNothing) {
  cltest::TempDir state;
  {
    UpgradeSim sim({"--upgrade-write-error", "1", "--restart-ms", "100", "--state", state.path()});
    intoLoader(sim);
    const Bytes data = image(1, 1, 40);
    EXPECT_EQ(sim.ask(prepare(0x8000)), status(0, {0x04, 0x00}));
    sim.chunks(data.data(), data.size());
    EXPECT_EQ(sim.ask(write(data.size())), status(3));
    EXPECT_EQ(sim.proc().stop(), 0);
  }
  cltest::FlashDump flash(state / "40F5849A/flash.bin");
  EXPECT_TRUE(flash.valid());
  EXPECT_TRUE(flash.runs().empty());
}

// The LOAD answer comes only after the host is back and its link has gone quiet.
TEST(SimUpgrade, SilentLoadAnswersAfterTheReconnect) {
  UpgradeSim sim({"--upgrade-load-silent", "--restart-ms", "200"});
  sim.send(kLoad);
  EXPECT_TRUE(sim.dropped()) << "no answer, the connection drops";
  ASSERT_TRUE(sim.reconnect(5000));
  sim.send({}, 0xAD);
  EXPECT_EQ(sim.next(), (Bytes{})) << "the sync answer";
  EXPECT_EQ(sim.next(), (Bytes{0x5F, 0x02, 0x00}));
}

TEST(SimUpgrade, NeverComingBackAfterLoad) {
  UpgradeSim sim({"--upgrade-no-return", "--restart-ms", "100"});
  EXPECT_EQ(sim.ask(kLoad), (Bytes{0x5F, 0x02, 0x00}));
  EXPECT_TRUE(sim.dropped());
  EXPECT_FALSE(sim.reconnect(1000));
}

// A drop in the middle of the firmware keeps what was written and the device in
// its loader, also across runs of the simulator.
TEST(SimUpgrade, LinkDropMidFirmwareLeavesTheDeviceInItsLoader) {
  cltest::TempDir state;
  const Bytes data = image(1, 1, 40);
  {
    UpgradeSim sim({"--upgrade-drop-at", "1", "--restart-ms", "100", "--state", state.path()});
    intoLoader(sim);
    EXPECT_EQ(sim.ask(prepare(0x8000)), status(0, {0x04, 0x00}));
    sim.chunks(data.data(), data.size());
    EXPECT_EQ(sim.ask(write(data.size())), status(0));
    EXPECT_TRUE(sim.dropped());
    ASSERT_TRUE(sim.reconnect(5000));
    EXPECT_EQ(sim.proc().stop(), 0);
  }
  EXPECT_EQ(cltest::FlashDump(state / "40F5849A/flash.bin").read(0x8000, 40), data);
  UpgradeSim sim({"--state", state.path()});
  EXPECT_EQ(sim.ask(prepare(0x9000)), status(0, {0x04, 0x00}));
  sim.chunks(data.data(), data.size());
  EXPECT_EQ(sim.ask(write(data.size())), status(0)) << "still in the loader";
}

}  // namespace
