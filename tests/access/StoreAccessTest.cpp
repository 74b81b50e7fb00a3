// A store this user may not read or write: Updater names the path and what the
// system said, and fails, instead of listing nothing with status 0 or naming
// an error code alone. Commands that only read leave the store as it was.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "../server/ReferenceServer.h"
#include "AccessSupport.h"
#include "aDefs.h"
#include "firmware/BirdWriter.h"

using accesstest::lines;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

const char kDevice[] = "40F5849A";

// Firmware-like bytes that hardly compress (the loader refuses a body many
// times its compressed size).
std::vector<uint8_t> noise(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t seed = 200;
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// Every path under a folder with its content and mode.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string mode = std::to_string(int(e.status().permissions()));
    files[e.path().string()] = mode + (e.is_directory() ? " <dir>" : " " + cltest::readFile(e.path().string()));
  }
  return files;
}

// The store: base/updater, with a device folder holding one build. Everything
// belongs to root; the modes given are what nobody meets.
struct StoreLayout {
  mode_t base = 0755;
  mode_t root = 0755;
  bool storeExists = true;
  bool deviceExists = true;
  mode_t device = 0755;
};

class StoreAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ACCESS_NEEDS_NAMESPACE();
    ACCESS_NEEDS_NOBODY();
    accesstest::openToAll(dir_.path());
  }
  std::string base() const { return dir_ / "home"; }
  std::string root() const { return base() + "/updater"; }
  std::string device() const { return root() + "/" + kDevice; }

  void lay(const StoreLayout& s) {
    fs::create_directories(base());
    if (s.storeExists) fs::create_directories(root());
    if (s.storeExists && s.deviceExists) {
      fs::create_directories(device());
      cltest::writeFile(device() + "/100.bird", "not read by a listing");
      ASSERT_EQ(chmod(device().c_str(), s.device), 0);
    }
    if (s.storeExists) {
      ASSERT_EQ(chmod(root().c_str(), s.root), 0);
    }
    ASSERT_EQ(chmod(base().c_str(), s.base), 0);
  }

  cltest::RunResult updaterAsNobody(std::vector<std::string> args, const std::string& url = accesstest::kDeadServer) {
    args.insert(args.end(), {"-i", base(), "-u", url});
    return accesstest::run({"Updater", args, true});
  }

  cltest::TempDir dir_;
};

// -L and -I only read: a folder they may not read is said to be so, with
// status 1, and nothing in the store changes.
TEST_F(StoreAccess, AnUnreadableStoreIsNotAnEmptyOne) {
  const struct {
    const char* name;
    StoreLayout layout;
    std::vector<std::string> args;
    std::string unreadable;  // relative to the store root
  } cases[] = {
      {"-L, device folder", {0755, 0755, true, true, 0700}, {"-L", "-d", kDevice}, std::string("/") + kDevice},
      {"-L, store folder", {0755, 0700, true, true, 0755}, {"-L", "-d", kDevice}, std::string("/") + kDevice},
      {"-I, store folder", {0755, 0700, true, true, 0755}, {"-I"}, ""},
      {"-I, device folder", {0755, 0755, true, true, 0700}, {"-I", "-d", kDevice}, std::string("/") + kDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    lay(c.layout);
    const auto before = snapshot(base());
    const cltest::RunResult r = updaterAsNobody(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lines(r.err), Lines{"Cannot read store directory " + root() + c.unreadable + ": Permission denied"});
    EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(base()), before);
  }
}

// -G writes: the folder or file it could not make is named with the reason,
// after the command's own message; no partial file is left.
TEST_F(StoreAccess, AnUnwritableStoreSaysWhereAndWhy) {
  const std::string repo = dir_ / "repo";
  BirdWriter writer;
  writer.addDescriptor("CoreLatch", "2.12.4", kDevice, aDefs_GetModelName(14)).addFirmware(0x8000, noise(3000));
  fs::create_directories(repo + "/" + kDevice);
  ASSERT_TRUE(writer.writeFile(repo + "/" + kDevice + "/200.bird"));
  cltest::ReferenceServer server({"--repo", repo, "--http", "0"}, dir_ / "server.log");

  const struct {
    const char* name;
    StoreLayout layout;
    Lines err;
  } cases[] = {
      {"device folder read-only",
       {0755, 0755, true, true, 0555},
       {"Failed to write file with [3, aErrNotFound]", "Cannot write " + device() + "/200.bird: Permission denied"}},
      {"store folder read-only",
       {0755, 0555, true, false, 0},
       {"Could not create directory for storing BIRD file",
        "Cannot create directory " + device() + ": Permission denied"}},
      {"no store, its parent read-only",
       {0555, 0, false, false, 0},
       {"Could not find updater directory at " + root(), "Cannot create directory " + root() + ": Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    lay(c.layout);
    const auto before = snapshot(base());
    const cltest::RunResult r = updaterAsNobody({"-G", "-d", kDevice, "-b", "200"}, server.url());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lines(r.err), c.err);
    EXPECT_EQ(snapshot(base()), before);
  }
}

}  // namespace
