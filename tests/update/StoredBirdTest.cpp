// A BIRD file kept in the store: loaded from the device's folder, with the
// store's path in the error of a file that is not one.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "firmware/BirdWriter.h"
#include "store/UpdaterStore.h"
#include "updater/StoredBird.h"

namespace {

using cltest::TempDir;
using cltest::writeFile;

TEST(StoredBird, LoadsTheDevicesFileAndRefusesOthers) {
  TempDir dir;
  UpdaterStore store(dir.path());
  StoreItem device = store.getDevice(0x40F5849A);
  BirdWriter().addDescriptor("t", "2.10.4", "", "ABC").addFirmware(0, {1}).writeFile(device.path() + "/5.bird");
  EXPECT_EQ(loadStoredBird(device, "5.bird").versionText(), "2.10.4");

  writeFile(device.path() + "/notes.txt", "hello, world");
  try {
    loadStoredBird(device, "notes.txt");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid bird " + device.path() + "/notes.txt");
  }
  writeFile(device.path() + "/broken.bird", "bird\x01\x01garbage");
  try {
    loadStoredBird(device, "broken.bird");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load bird data");
  }
}

}  // namespace
