// Updater -D -t TCP: devices answering the TCP/IP search on this host and on
// another host of the test network.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "JsonDocuments.h"

#include "DevicesTestSupport.h"
#include "NetLab.h"

using devtest::afterVersion;
using devtest::kNetColumns;
using devtest::updater;

namespace {

using Lines = std::vector<std::string>;

TEST(TcpTable, EveryDeviceWithItsNetworkAddress) {
  NETLAB_REQUIRED();
  netlab::Sim far({"--tcp", "0", "--bind", netlab::kOtherHost, "--discovery", "--heartbeat", "0", "--serial",
                   "11111111", "--model", "19", "--module", "8", "--firmware", "2.10.3", "--name", "far"},
                  true);
  netlab::Sim near({"--tcp", "0", "--bind", netlab::kHere, "--discovery", "--heartbeat", "0", "--serial", "22222222",
                    "--model", "4", "--build", "99", "--name", "near"});
  cltest::RunResult r = updater({"-D", "-t", "TCP"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Lines got = afterVersion(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(Lines(got.begin(), got.begin() + 3),
            (Lines{"Searching for CoreLatch devices", "Discovered Devices: (TCPIP)", kNetColumns}));
  // Rows come in the order the replies came.
  Lines rows(got.begin() + 3, got.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows,
            (Lines{
                "    11111111  08       00      CL-EtherBridge   2.10.3 (      1234)        [10.213.0.2]       ",
                "    22222222  06       00      CL-Probe1      2.12.4 (        99)        [10.213.0.1]       near",
            }));

  cltest::RunResult json = updater({"-D", "-t", "TCPIP", "--json"});
  nlohmann::json doc;
  EXPECT_EQ(cltest::schemaProblems(json.out), "");
  ASSERT_NO_THROW(doc = nlohmann::json::parse(json.out)) << json.out;
  EXPECT_EQ(doc["transport"], "TCPIP");
  ASSERT_EQ(doc["devices"].size(), 2u);
  for (const nlohmann::json& d : doc["devices"]) {
    const bool isFar = d["serial"] == "11111111";
    EXPECT_EQ(d["transport"], "TCPIP");
    EXPECT_EQ(d["address"], isFar ? netlab::kOtherHost : netlab::kHere);
    EXPECT_EQ(d["port"], isFar ? far.port() : near.port());
    EXPECT_EQ(d["name"], isFar ? "" : "near");
    EXPECT_EQ(d["modelName"], isFar ? "CL-EtherBridge" : "CL-Probe1");
  }
}

// A device that answers the search again every second, well within the wait for
// the next reply, for as long as it runs: the search ends at its own limit and
// lists what answered, and the device is still answering afterwards.
TEST(TcpTable, ADeviceThatNeverStopsAnsweringDoesNotHoldTheSearch) {
  NETLAB_REQUIRED();
  netlab::Sim near({"--tcp", "0", "--bind", netlab::kHere, "--discovery", "--discovery-repeat", "1000", "--heartbeat",
                    "0", "--serial", "22222222", "--model", "4", "--build", "99", "--name", "near"});
  cltest::RunResult r = updater({"-D", "-t", "TCP"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Lines got = afterVersion(r.out);
  ASSERT_GE(got.size(), 5u) << "a row per reply, the repeats with the first" << r.out;
  EXPECT_EQ(Lines(got.begin(), got.begin() + 3),
            (Lines{"Searching for CoreLatch devices", "Discovered Devices: (TCPIP)", kNetColumns}));
  for (auto row = got.begin() + 3; row != got.end(); ++row)
    EXPECT_EQ(*row, "    22222222  06       00      CL-Probe1      2.12.4 (        99)        [10.213.0.1]       near");
  const size_t repeats = near.count("discovery-repeat");
  EXPECT_TRUE(near.proc().waitForLines("discovery-repeat", repeats + 1, 10000)) << "the device went on answering";
}

}  // namespace
