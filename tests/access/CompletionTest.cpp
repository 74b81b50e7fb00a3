// The bash completion of Updater, run by bash itself: the function the file
// registers is called with COMP_WORDS and COMP_CWORD set as bash sets them,
// and COMPREPLY is read back.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "AccessSupport.h"

namespace fs = std::filesystem;

namespace {

const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << kBashCompletion << " is missing (package bash-completion)";
    // A stand-in for Updater -D: counts its runs, prints a table.
    fake_ = dir_ / "Updater";
    cltest::writeFile(
        fake_,
        "#!/bin/sh\n"
        "echo run >> \"" +
            dir_ / "runs" +
            "\"\n"
            "echo 'Updater (Version: 2.12.4 )'\n"
            "echo 'Searching for CoreLatch devices'\n"
            "echo 'Discovered Devices: (USB)'\n"
            "echo '    Device    Module   Router  Model          Firmware Version (Build)    Device Name'\n"
            "echo '    40F5849A  0A       02      CL-PowerRail   2.12.4 (1234567890)         bench'\n"
            "echo '    1234ABCD  [permission denied]'\n");
    chmod(fake_.c_str(), 0755);
    fs::create_directories(dir_ / "run");
  }

  // COMPREPLY for the words, the last being the word under the cursor.
  std::string complete(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
    std::string script = std::string("source ") + kBashCompletion + "\nsource '" + CL_COMPLETION_FILE +
                         "'\n"
                         "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
                         "COMPREPLY=()\n"
                         "$(complete -p Updater | sed 's/.*-F \\([^ ]*\\) .*/\\1/') Updater "
                         "\"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                         "echo \"${COMPREPLY[*]}\"\n";
    std::vector<std::string> args{"--norc", "--noprofile", "-c", script, "bash"};
    args.insert(args.end(), words.begin(), words.end());
    cltest::RunOptions options;
    options.setEnv = std::move(env);
    options.setEnv.emplace("XDG_RUNTIME_DIR", dir_ / "run");
    const cltest::RunResult r = cltest::runProgram("/bin/bash", args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  size_t runs() const {
    return cltest::pathExists(dir_ / "runs") ? accesstest::lines(cltest::readFile(dir_ / "runs")).size() : 0;
  }

  cltest::TempDir dir_;
  std::string fake_;
};

TEST_F(Completion, TheFunctionIsRegisteredForUpdater) {
  const cltest::RunResult r = cltest::runProgram("/bin/bash", {"--norc", "--noprofile", "-c",
                                                               std::string("source ") + kBashCompletion + "; source '" +
                                                                   CL_COMPLETION_FILE + "'; complete -p Updater"});
  EXPECT_EQ(r.out, "complete -F _updater Updater\n") << r.err;
}

TEST_F(Completion, ValuesOfTheOptionsThatTakeAFixedSet) {
  const struct {
    std::vector<std::string> words;
    std::string reply;
  } cases[] = {
      {{"Updater", "-m", ""}, "0 1"},
      {{"Updater", "-U", "-m", "1"}, "1"},
      {{"Updater", "-o", ""}, "2400 4800 9600 19200 38400 57600 115200 230400"},
      {{"Updater", "-o", "11"}, "115200"},
      {{"Updater", "-t", ""}, "USB TCP RECOVER"},
      {{"Updater", "-t", "R"}, "RECOVER"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.words), c.reply) << c.words[c.words.size() - 2];
}

// Ports that are there: USB adapters and modems, UARTs with hardware behind
// them (their type is not 0), and the boot ROM over USB; never the virtual
// consoles.
TEST_F(Completion, SerialPortsAreTheRealOnes) {
  const std::string dev = dir_ / "dev", sys = dir_ / "sys";
  fs::create_directories(dev);
  for (const char* node : {"ttyUSB0", "ttyACM1", "ttyS0", "ttyS1", "tty0", "tty5", "ttyprintk"})
    cltest::writeFile(dev + "/" + node, "");
  fs::create_directories(sys + "/class/tty/ttyS0");
  fs::create_directories(sys + "/class/tty/ttyS1");
  cltest::writeFile(sys + "/class/tty/ttyS0/type", "4\n");
  cltest::writeFile(sys + "/class/tty/ttyS1/type", "0\n");
  const std::map<std::string, std::string> fake{{"_CORELATCH_DEV", dev}, {"_CORELATCH_SYS", sys}};
  EXPECT_EQ(complete({"Updater", "-N", "-s", ""}, fake), dev + "/ttyUSB0 " + dev + "/ttyACM1 " + dev + "/ttyS0 USB");
  EXPECT_EQ(complete({"Updater", "-s", dev + "/ttyU"}, fake), dev + "/ttyUSB0");
  // This machine's own: whatever it has, no virtual console.
  const std::string real = complete({"Updater", "-s", ""});
  EXPECT_THAT(real, ::testing::EndsWith("USB"));
  EXPECT_THAT(real, ::testing::Not(::testing::ContainsRegex("/dev/tty[0-9]")));
}

// Serial numbers come from Updater -D, run once and then taken from the cache
// for 10 seconds; an older cache is answered at once and renewed behind.
TEST_F(Completion, DeviceSerialsComeFromTheDiscoveryAndAreCached) {
  EXPECT_EQ(complete({fake_, "-d", ""}), "40F5849A 1234ABCD");
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(complete({fake_, "-U", "-d", "12"}), "1234ABCD");
  EXPECT_EQ(complete({fake_, "-d", "40f"}), "40F5849A") << "typed in lower case";
  EXPECT_EQ(runs(), 1u) << "answered from the cache";

  const std::string cache = dir_ / ("run/corelatch-updater-serials." + std::to_string(getuid()));
  ASSERT_TRUE(cltest::pathExists(cache));
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  fs::last_write_time(cache, old);
  EXPECT_EQ(complete({fake_, "-d", ""}), "40F5849A 1234ABCD");
  for (int i = 0; i < 400 && runs() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs(), 2u) << "the old cache is renewed";
  // The renewal moves its file into place after the run: it is waited for, or
  // it would replace the cache the next step makes.
  for (int i = 0; i < 400 && fs::last_write_time(cache) <= old; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(fs::last_write_time(cache), old) << "the renewed cache was never written";

  // A cache that is not this user's is not believed.
  if (geteuid() != 0) GTEST_SKIP() << "the cache of another user needs root to be made";
  fs::remove(cache);
  cltest::writeFile(cache, "DEADBEEF\n");
  ASSERT_EQ(chown(cache.c_str(), accesstest::kNobody, accesstest::kNobody), 0);
  EXPECT_EQ(complete({fake_, "-d", ""}), "40F5849A 1234ABCD");
  EXPECT_EQ(runs(), 3u);
}

}  // namespace
