// Updater -D over the simulated USB bus: the table, line for line, and its JSON
// form read back.
#include <nlohmann/json.hpp>

#include "JsonDocuments.h"

#include "../usb/UsbTestSupport.h"
#include "DevicesTestSupport.h"
#include "aLink.h"

using devtest::afterVersion;
using devtest::kUsbColumns;
using devtest::updater;

namespace {

using Lines = std::vector<std::string>;

TEST(UsbTable, AnEmptyBusPrintsTheHeaderAndNoDevices) {
  usbtest::Bus bus({"--heartbeat", "0"});
  bus.unplug(0x40F5849A);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-D"}, {"-D", "-t", "USB"}}) {
    cltest::RunResult r = updater(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(afterVersion(r.out),
              (Lines{"Searching for CoreLatch devices", "Discovered Devices: (USB)", "    No devices found."}));
    EXPECT_EQ(r.err, "");
  }
}

TEST(UsbTable, EveryDeviceOfTheBusInBusOrder) {
  usbtest::Bus bus({"--heartbeat", "0", "--model", "16", "--module", "10", "--router", "2", "--build", "4000000000",
                    "--name", "bench 3", "--usb-device", "1234ABCD,model=4,module=8,version=2.10.3,build=5",
                    "--usb-device", "0000BEEF,model=99,version=3.1.2,name=third"});
  cltest::RunResult r = updater({"-D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(afterVersion(r.out),
            (Lines{"Searching for CoreLatch devices", "Discovered Devices: (USB)", kUsbColumns,
                   "    40F5849A  0A       02      CL-PowerRail   2.12.4 (4000000000)         bench 3",
                   "    1234ABCD  08       02      CL-Probe1      2.10.3 (         5)         ",
                   "    0000BEEF  0A       02      Unknown        3.1.2 (4000000000)         third"}));
  EXPECT_EQ(r.err, "");
}

// The name is read from firmware 2.10.4 on only.
TEST(UsbTable, TheNameIsShownFromFirmware2_10_4On) {
  const struct {
    const char* firmware;
    std::string row;
  } cases[] = {
      {"2.10.3", "    40F5849A  06       00      CL-USBHub2     2.10.3 (      1234)         "},
      {"2.10.4", "    40F5849A  06       00      CL-USBHub2     2.10.4 (      1234)         lab-7"},
      {"2.11.0", "    40F5849A  06       00      CL-USBHub2     2.11.0 (      1234)         lab-7"},
      // A name longer than one packet's worth is shown whole, not taken for a failure.
      {"2.12.4", "    40F5849A  06       00      CL-USBHub2     2.12.4 (      1234)         " + std::string(40, 'n')},
  };
  for (const auto& c : cases) {
    const std::string name = c.row.substr(c.row.rfind(' ') + 1);
    usbtest::Bus bus({"--heartbeat", "0", "--firmware", c.firmware, "--name", name.empty() ? "lab-7" : name});
    cltest::RunResult r = updater({"-D"});
    Lines got = afterVersion(r.out);
    ASSERT_EQ(got.size(), 4u) << c.firmware << "\n" << r.out;
    EXPECT_EQ(got[3], c.row) << c.firmware;
    // The trace reaches the test after Updater has ended: a request it made is
    // waited for, one it must not have made is looked for in what came.
    if (name.empty())
      EXPECT_EQ(bus.sim().count("rx 06 03 03 60 20"), 0u) << c.firmware << ": the name is asked for though not shown";
    else
      EXPECT_GE(bus.sim().waitFor("rx 06 03 03 60 20"), 0) << c.firmware << ": the name is shown but was not asked for";
  }
}

// Another program holds one device: its row names the error of the failed
// connection, the others are read as usual.
TEST(UsbTable, ADeviceHeldElsewhereShowsTheDeviceInUseRow) {
  usbtest::Bus bus({"--heartbeat", "0", "--usb-device", "1234ABCD"});
  int32_t held = aLink_CreateUSB(0x1234ABCD);
  ASSERT_NE(held, 0);
  cltest::RunResult r = updater({"-D"});
  aLink_Destroy(&held);
  EXPECT_EQ(r.status, 0);
  const Lines got = afterVersion(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(got[3], "    40F5849A  06       00      CL-USBHub2     2.12.4 (      1234)         corelatch-sim");
  char inUse[160];
  std::snprintf(inUse, sizeof inUse,
                "    1234ABCD  [Error (%d): Device in use. Close all other Vexalind associated applications.]",
                int(aErrConnection));
  EXPECT_EQ(got[4], inUse);
}

// --json: one document on standard output, nothing else, with the table's fields.
TEST(UsbTable, JsonCarriesWhatTheTableShows) {
  usbtest::Bus bus({"--heartbeat", "0", "--firmware", "2.10.4", "--name", "caf\xC3\xA9 \xFF\x1B[2J", "--usb-device",
                    "1234ABCD", "--usb-device", "00000042"});
  int32_t held = aLink_CreateUSB(0x00000042);
  ASSERT_NE(held, 0);
  cltest::RunResult table = updater({"-D"});
  cltest::RunResult json = updater({"-D", "--json"});
  aLink_Destroy(&held);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  nlohmann::json doc;
  EXPECT_EQ(cltest::schemaProblems(json.out), "");
  ASSERT_NO_THROW(doc = nlohmann::json::parse(json.out)) << json.out;
  EXPECT_EQ(doc["transport"], "USB");
  const Lines rows = afterVersion(table.out);
  ASSERT_EQ(rows.size(), 6u) << table.out;
  ASSERT_EQ(doc["devices"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json& d = doc["devices"][i];
    const std::string& row = rows[3 + i];
    SCOPED_TRACE(row);
    EXPECT_EQ(row.substr(4, 8), d["serial"].get<std::string>());
    EXPECT_EQ(d["transport"], "USB");
    EXPECT_TRUE(d["address"].is_null());
    if (d["errorCode"] != 0) {
      EXPECT_EQ(d["errorCode"], int(aErrConnection));
      EXPECT_EQ(d["errorName"], "aErrConnection");
      EXPECT_NE(row.find("[Error (" + std::to_string(d["errorCode"].get<int>()) + "): Device in use."),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(d["errorName"], "aErrNone");
    // The table writes the major number in three columns.
    const std::string version = d["version"];
    const size_t dot = version.find('.');
    char expected[200];
    std::snprintf(expected, sizeof expected, "    %s  %02X       %02X      %-12s %3s%s (%10u)         ",
                  d["serial"].get<std::string>().c_str(), d["module"].get<unsigned>(), d["router"].get<unsigned>(),
                  d["modelName"].get<std::string>().c_str(), version.substr(0, dot).c_str(),
                  version.substr(dot).c_str(), d["build"].get<unsigned>());
    EXPECT_EQ(row.rfind(expected, 0), 0u) << expected;
    EXPECT_EQ(d["model"], 13);
    EXPECT_EQ(d["version"], "2.10.4");
    // The byte that is not UTF-8 stands as U+FFFD in JSON; the terminal gets
    // neither it nor the escape sequence.
    EXPECT_EQ(d["name"], "caf\xC3\xA9 \xEF\xBF\xBD\x1B[2J");
    EXPECT_EQ(row.substr(row.size() - 11), "caf\xC3\xA9 ??[2J");
  }
}

}  // namespace
