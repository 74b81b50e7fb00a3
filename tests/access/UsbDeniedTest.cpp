// Updater -D and a USB device this user may not open: a row of its own and one
// line naming the fix, in the table and in the JSON document, instead of a
// device that silently is not there.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "JsonDocuments.h"

#include "../usb/UsbTestSupport.h"
#include "AccessSupport.h"
#include "aDiscovery.h"

using accesstest::afterVersion;
using accesstest::lines;
using Lines = std::vector<std::string>;

namespace {

// The heading row of the table; the test compares every line after the version line exactly, so
// any change in spacing here fails the table test.
const char kColumns[] = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
// Expected as the whole of standard error, once per run, even when two devices are denied.
const char kHint[] =
    "Permission denied: install the udev rule 60-corelatch.rules (in /usr/lib/udev/rules.d with the package, else "
    "copy it to /etc/udev/rules.d), add your user to the plugdev group, log in again and replug the device.";

struct Case {
  const char* name;
  std::vector<std::string> sim;  // the bus's devices and faults
  bool socketForRootOnly;        // the bus socket at mode 600, Updater run as nobody
  Lines rows;                    // the table's rows, in order
};

// Rows are in the order the table prints them. In the third case 1234ABCD is both a device and
// unreadable, so it shows as denied. The last case starts no devices: the bus itself refuses, so
// the serial is unknown and shown as question marks.
const Case kCases[] = {
    {"the only device", {"--usb-unreadable", "40F5849A"}, false, {"    40F5849A  [permission denied]"}},
    {"beside one that opens",
     {"--usb-device", "1234ABCD", "--usb-unreadable", "40F5849A"},
     false,
     {"    1234ABCD  06       00      CL-USBHub2     2.12.4 (      1234)         corelatch-sim",
      "    40F5849A  [permission denied]"}},
    {"two of them, one hint",
     {"--usb-device", "1234ABCD", "--usb-unreadable", "40F5849A", "--usb-unreadable", "1234ABCD"},
     false,
     {"    40F5849A  [permission denied]", "    1234ABCD  [permission denied]"}},
    {"a bus this user may not ask", {}, true, {"    ????????  [permission denied]"}},
};

// Lets gtest print a case by its name in failure messages instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UsbDenied : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ACCESS_NEEDS_NAMESPACE();
    // Only the socket case needs the nobody account; the others run as the current user.
    if (GetParam().socketForRootOnly) {
      ACCESS_NEEDS_NOBODY();
    }
    std::vector<std::string> args{"--heartbeat", "0"};
    args.insert(args.end(), GetParam().sim.begin(), GetParam().sim.end());
    bus_ = std::make_unique<usbtest::Bus>(args);
    // The store is made under it by whoever runs Updater.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(store_.path().c_str(), accesstest::kNobody, accesstest::kNobody), 0);
    }
    if (GetParam().socketForRootOnly) {
      // Mode 0600 leaves the socket to its owner only. The folder holding it is opened to all, so
      // a connection by nobody is refused by the socket's own mode.
      ASSERT_EQ(chmod(bus_->path().c_str(), 0600), 0);
      accesstest::openToAll(bus_->path().substr(0, bus_->path().rfind('/')));
    }
  }

  cltest::RunResult discover(std::vector<std::string> extra) {
    std::vector<std::string> args{"-D", "-i", store_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return accesstest::run({"Updater", args, GetParam().socketForRootOnly});
  }

  cltest::TempDir store_;
  std::unique_ptr<usbtest::Bus> bus_;
};

// Denied devices are not a failure of the search: the status is still 0.
TEST_P(UsbDenied, TheTableHasItsRowAndEndsWithTheFix) {
  const cltest::RunResult r = discover({});
  EXPECT_EQ(r.status, 0);
  Lines expected{"Searching for CoreLatch devices", "Discovered Devices: (USB)", kColumns};
  expected.insert(expected.end(), GetParam().rows.begin(), GetParam().rows.end());
  EXPECT_EQ(afterVersion(r.out), expected);
  EXPECT_EQ(lines(r.err), Lines{kHint});
}

TEST_P(UsbDenied, TheJsonEntrySaysPermissionDenied) {
  const cltest::RunResult r = discover({"--json"});
  EXPECT_EQ(r.status, 0);
  const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  // One JSON entry per table row, in the same order, so the rows can check the entries.
  ASSERT_EQ(doc["devices"].size(), GetParam().rows.size()) << r.out;
  for (size_t i = 0; i < GetParam().rows.size(); ++i) {
    const nlohmann::json& d = doc["devices"][i];
    const std::string& row = GetParam().rows[i];
    const bool denied = row.find("[permission denied]") != std::string::npos;
    // Rows start with four spaces and an eight-character serial, so "    40F5849A  [permission
    // denied]" yields "40F5849A".
    const std::string serial = row.substr(4, 8);
    if (serial == "????????")
      EXPECT_TRUE(d["serial"].is_null()) << d;
    else
      EXPECT_EQ(d["serial"], serial);
    // Denied entries carry the error text and its name; entries for devices that open carry no
    // error and errorCode 0.
    if (denied) {
      EXPECT_EQ(d["error"], "permission denied") << d;
      EXPECT_EQ(d["errorName"], "aErrPermission") << d;
    } else {
      EXPECT_FALSE(d.contains("error")) << d;
      EXPECT_EQ(d["errorCode"], 0) << d;
    }
  }
  EXPECT_EQ(cltest::schemaProblems(r.out), "");
  EXPECT_EQ(lines(r.err), Lines{kHint});
}

// gtest takes only letters, digits and underscores in test names, so "the only device" becomes
// "the_only_device".
INSTANTIATE_TEST_SUITE_P(Cases, UsbDenied, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

// The library's list of such devices, which both programs read.
TEST(UsbDeniedList, NamesTheDevicesTheSearchLeavesOut) {
  // 0C0FFEE0 is some other function of the vendor: no device, readable or not.
  usbtest::Bus bus({"--heartbeat", "0", "--usb-device", "1234ABCD", "--usb-unreadable", "1234ABCD", "--usb-device",
                    "0C0FFEE0", "--usb-no-vendor-interface", "0C0FFEE0", "--usb-unreadable", "0C0FFEE0"});
  uint32_t serials[4] = {};
  uint32_t count = 0;
  // 0C0FFEE0 has no vendor interface, so it is not counted even though it is unreadable; only
  // 1234ABCD is listed.
  EXPECT_EQ(aDiscovery_ListDeniedUSB(serials, 4, &count), aErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(serials[0], 0x1234ABCDu);
  // A denied device must not be found for linking. It is destroyed only if found, so a failing
  // check does not leak it.
  linkSpec* found = aDiscovery_FindModule(USB, 0x1234ABCD, 0);
  EXPECT_EQ(found, nullptr) << "a device this user may not open is not offered for linking";
  if (found) aLinkSpec_Destroy(&found);
  // Counted beyond the room given.
  EXPECT_EQ(aDiscovery_ListDeniedUSB(nullptr, 0, &count), aErrNone);
  EXPECT_EQ(count, 1u);
  // The count pointer is required.
  EXPECT_EQ(aDiscovery_ListDeniedUSB(serials, 4, nullptr), aErrParam);
}

}  // namespace
