// --json of every command, run off a terminal and with standard output and
// standard error each on a terminal of its own: standard output holds the
// documents and nothing else (no spinner, no progress bar), each valid against
// the schema its "command" names, with the values the text output would show.
// The spinner and the progress bar go to standard error, and only when it is a
// terminal.
#include <filesystem>
#include <fstream>
#include <functional>

#include "../recovery/IspTestSupport.h"
#include "JsonDocuments.h"
#include "UpdateE2E.h"

namespace {

namespace fs = std::filesystem;
using namespace updatetest;
using json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kRouterSerial = "1A2B3C4D";
constexpr const char* kNxpSerial = "1234ABCD";

struct Case {
  const char* what;
  std::vector<std::string> args;
  Device* device;  // whose bus Updater is on
  int status;
  std::vector<std::string> commands;  // the documents, by "command"
  std::function<void(const std::vector<json>&)> check;
  const char* drawn = nullptr;  // what a terminal on standard error shows meanwhile
};

class JsonOutput : public UpdateE2E {
 protected:
  // The store holds 200.bird; the server offers 150 and 200 for the USB
  // device and build 99 for the NXP part whose fingerprint it knows.
  void SetUp() override {
    std::filesystem::create_directories(deviceFolder());
    std::filesystem::create_directories(dir / "repo/40F5849A");
    std::filesystem::create_directories(dir / "repo/1234ABCD");
    writeBird(deviceFolder() + "/200.bird", BirdSpec());
    writeBird(dir / "repo/40F5849A/200.bird", BirdSpec());
    BirdSpec b150;
    b150.version = "2.10.4";
    b150.build = 150;
    writeBird(dir / "repo/40F5849A/150.bird", b150);
    BirdWriter nxp;
    nxp.addDescriptor("CoreLatch", "1.0.99", "00000000", "M")
        .addFirmware(0x0, BirdWriter::sampleImage(5000, 1))
        .addFirmware(0x10000, BirdWriter::sampleImage(1000, 2));
    ASSERT_TRUE(nxp.writeFile(dir / "repo/1234ABCD/99.bird"));
    std::ofstream(dir / "fixes.txt") << "00000011 00002233 00445566 778899AA 1234ABCD 99\n";
    server = std::make_unique<cltest::ReferenceServer>(
        std::vector<std::string>{"--repo", dir / "repo", "--fixes", dir / "fixes.txt", "--http", "0"},
        dir / "server.log");
  }

  // Runs the case with --json. The NXP dialogue reads each answer within a
  // bound that an emulator on a busy machine may miss (the handshake, or a
  // command of the flash transfer, as its traces say): such a run is made
  // again after a reset of the chip, up to three runs.
  cltest::RunResult run(const Case& c, isptest::IspSim& nxp) {
    cltest::RunResult r;
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) nxp.reset();
      r = updater(args, *c.device);
      bool missed = false;
      for (const char* trace : {"Could not communicate with device over serial port", "Write to RAM failed\n",
                                "Prepare failed\n", "Transfer to flash failed\n"})
        missed = missed || r.err.find(trace) != std::string::npos;
      if (!missed) break;
    }
    return r;
  }

  void runTable() {
    Device device(dir / "dev", {"--model", "14", "--firmware", "2.10.4", "--build", "150"});
    Device router(dir / "router", {"--serial", kRouterSerial, "--network-device",
                                   "serial=2181F0EE,module=8,model=14,version=2.10.4,build=150"});
    isptest::IspSim nxp({"--uid", "11,2233,445566,778899AA"});
    isptest::IspSim silent({"--silent"});
    const std::string stored200 = deviceFolder() + "/200.bird";
    const std::string trace = "0x00010001";  // names a failed NXP handshake or transfer

    const std::vector<Case> cases = {
        {"the server's builds",
         {"-B", "-d", kSerialText},
         &device,
         0,
         {"builds"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["source"], "server");
           EXPECT_EQ(d[0]["builds"], json::parse(R"([{"build": 200, "name": "200", "version": "2.12.4"},
                                                     {"build": 150, "name": "150", "version": "2.10.4"}])"));
         }},
        {"the store's builds",
         {"-L", "-d", kSerialText},
         &device,
         0,
         {"builds"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["source"], "store");
           EXPECT_EQ(d[0]["builds"], json::parse(R"([{"build": 200, "name": "200", "version": "2.12.4"}])"));
         }},
        {"a download",
         {"-G", "-d", kSerialText, "-b", "150"},
         &device,
         0,
         {"download"},
         [this](const std::vector<json>& d) {
           const std::string file = deviceFolder() + "/150.bird";
           EXPECT_EQ(d[0]["result"], "OK");
           EXPECT_EQ(d[0]["serial"], kSerialText);
           EXPECT_EQ(d[0]["requestedBuild"], 150);
           EXPECT_EQ(d[0]["build"], 150);
           EXPECT_EQ(d[0]["file"], file);
           EXPECT_EQ(d[0]["size"], fs::file_size(file));
           EXPECT_THAT(settings(), HasSubstr("LAST_DOWNLOAD_DATE=" + d[0]["date"].get<std::string>() + "\n"));
           EXPECT_EQ(d[0]["errors"], json::array());
         },
         "(Downloading)"},
        {"a download the server refuses",
         {"-G", "-d", kSerialText, "-b", "999"},
         &device,
         1,
         {"download"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["result"], "FAILED");
           EXPECT_EQ(d[0]["requestedBuild"], 999);
           EXPECT_TRUE(d[0]["build"].is_null());
           EXPECT_TRUE(d[0]["file"].is_null());
           EXPECT_EQ(d[0]["errors"], json::array({"No valid build 999"}));
         }},
        {"an update",
         {"-U", "-d", kSerialText, "-b", "200"},
         &device,
         0,
         {"update"},
         [&](const std::vector<json>& d) {
           json update = d[0];
           EXPECT_GT(update["seconds"].get<double>(), 0.0);
           update.erase("seconds");
           EXPECT_EQ(update, json::parse(R"({"command": "update", "serial": "40F5849A", "routerSerial": null,
               "transport": "USB", "file": ")" +
                                         stored200 + R"(", "build": 200, "phase": "done",
               "installed": true, "versionBefore": "2.10.4", "buildBefore": 150, "versionAfter": "2.12.4",
               "buildAfter": 200, "result": "OK", "verdict": null, "errors": []})"));
         },
         "(100% )"},
        {"an update that fails",
         {"-U", "-d", kSerialText, "-b", "999"},
         &device,
         1,
         {"update"},
         [](const std::vector<json>& d) {
           const std::string verdict =
               "Update of [40F5849A] failed while loading the BIRD file: nothing was written to the device; check "
               "the file with -C, or download the build with -G.";
           EXPECT_EQ(d[0]["result"], "FAILED");
           EXPECT_EQ(d[0]["phase"], "none");
           EXPECT_EQ(d[0]["installed"], false);
           EXPECT_EQ(d[0]["verdict"], verdict);
           EXPECT_TRUE(d[0]["file"].is_null());
           EXPECT_TRUE(d[0]["versionBefore"].is_null()) << "the device was not reached";
           EXPECT_THAT(d[0]["errors"], Contains("Failed to load bird file"));
           EXPECT_EQ(d[0]["errors"].back(), verdict);
         }},
        // -G then -U: a document each, in that order; the device runs the
        // latest build already, so nothing is written.
        {"a download and an update",
         {"-G", "-U", "-d", kSerialText},
         &device,
         0,
         {"download", "update"},
         [&](const std::vector<json>& d) {
           EXPECT_TRUE(d[0]["requestedBuild"].is_null()) << "the latest";
           EXPECT_EQ(d[0]["build"], 200);
           EXPECT_EQ(d[0]["file"], stored200);
           EXPECT_EQ(d[1]["result"], "OK");
           EXPECT_EQ(d[1]["build"], 200);
           EXPECT_EQ(d[1]["installed"], false);
           EXPECT_EQ(d[1]["phase"], "none");
           EXPECT_EQ(d[1]["versionBefore"], "2.12.4");
           EXPECT_EQ(d[1]["versionAfter"], "2.12.4");
           EXPECT_EQ(d[1]["buildAfter"], 200);
         }},
        {"the devices",
         {"-D"},
         &device,
         0,
         {"discover"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["transport"], "USB");
           ASSERT_EQ(d[0]["devices"].size(), 1u);
           EXPECT_EQ(d[0]["devices"][0]["serial"], kSerialText);
           EXPECT_EQ(d[0]["devices"][0]["version"], "2.12.4");
           EXPECT_EQ(d[0]["devices"][0]["build"], 200);
           EXPECT_EQ(d[0]["devices"][0]["errorCode"], 0);
         }},
        // Without -t the router is looked for on USB and TCP/IP; it is found on USB.
        {"the devices behind a router",
         {"-D", "-r", kRouterSerial},
         &router,
         0,
         {"discover"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["transport"], "USB");
           EXPECT_EQ(d[0]["routerSerial"], kRouterSerial);
           ASSERT_EQ(d[0]["devices"].size(), 1u);
           EXPECT_EQ(d[0]["devices"][0]["serial"], "2181F0EE");
           EXPECT_EQ(d[0]["devices"][0]["transport"], "USB");
           EXPECT_EQ(d[0]["devices"][0]["busAddress"], 8);
           EXPECT_EQ(d[0]["devices"][0]["build"], 150);
         }},
        // A router found nowhere: both transports were searched.
        {"no router",
         {"-D", "-r", "0BADF00D"},
         &device,
         0,
         {"discover"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["transport"], "USB+TCPIP");
           EXPECT_EQ(d[0]["routerSerial"], "0BADF00D");
           EXPECT_EQ(d[0]["devices"], json::array());
         }},
        {"the store's record",
         {"-I", "-d", kSerialText},
         &device,
         0,
         {"info"},
         [&](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["path"], deviceFolder());
           EXPECT_EQ(d[0]["history"]["LATEST_DOWNLOAD"], "200.bird");
           EXPECT_EQ(d[0]["history"]["LATEST_TRANSFER"], "200.bird");
         }},
        {"a BIRD file's check",
         {"-C", "-f", stored200},
         &device,
         0,
         {"check"},
         [&](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["file"], stored200);
           EXPECT_EQ(d[0]["result"], "OK");
           EXPECT_EQ(d[0]["versionText"], "2.12.4");
         }},
        {"a fingerprint",
         {"-N", "-s", nxp.pty(), "-X", trace},
         &device,
         0,
         {"fingerprint"},
         [&](const std::vector<json>& d) {
           EXPECT_EQ(d[0], json::parse(R"({"command": "fingerprint", "serialPort": ")" + nxp.pty() + R"(",
               "chip": "NXP", "fingerprint": ["00000011", "00002233", "00445566", "778899AA"], "result": "OK",
               "errors": []})"));
         }},
        // A chip that does not answer, and a liveloader refused for want of a
        // serial number: the document says it failed, and why.
        {"a fingerprint that fails",
         {"-N", "-s", silent.pty(), "-f", stored200},
         &device,
         1,
         {"fingerprint"},
         [](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["result"], "FAILED");
           EXPECT_TRUE(d[0]["chip"].is_null());
           EXPECT_TRUE(d[0]["fingerprint"].is_null());
           EXPECT_EQ(d[0]["errors"],
                     json::array({"Add serial number or remove the bird filename to use a default recovery image.",
                                  "Got no response from chip"}));
         }},
        {"a recovery",
         {"-U", "-t", "RECOVER", "-s", nxp.pty(), "-X", trace},
         &device,
         0,
         {"recover"},
         [&](const std::vector<json>& d) {
           EXPECT_EQ(d[0]["result"], "OK");
           EXPECT_EQ(d[0]["chip"], "NXP");
           EXPECT_EQ(d[0]["fingerprint"], json::array({"00000011", "00002233", "00445566", "778899AA"}));
           EXPECT_EQ(d[0]["serial"], kNxpSerial);
           EXPECT_EQ(d[0]["build"], 99);
           EXPECT_EQ(d[0]["file"], store() + "/updater/" + kNxpSerial + "/99.bird");
         },
         "(100% )"},
    };

    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const cltest::RunResult r = run(c, nxp);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(cltest::schemaProblems(r.out), "") << r.out;
      std::vector<json> documents;
      ASSERT_NO_THROW(documents = cltest::jsonDocuments(r.out)) << "nothing but documents:\n" << r.out;
      std::vector<std::string> commands;
      for (const json& d : documents) commands.push_back(d.value("command", ""));
      ASSERT_EQ(commands, c.commands) << r.out;
      c.check(documents);
      // Drawing only where a user looks at a terminal, and never on standard output.
      EXPECT_EQ(r.out.find_first_of("\r\x1B"), std::string::npos) << r.out;
      if (!onTerminal) {
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
      } else if (c.drawn) {
        EXPECT_THAT(r.err, HasSubstr(c.drawn));
      }
    }
  }
};

TEST_F(JsonOutput, OffATerminal) { runTable(); }

TEST_F(JsonOutput, OnATerminal) {
  onTerminal = true;
  runTable();
}

}  // namespace
