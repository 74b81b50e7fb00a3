// The simulator's own command line.
#include "LinkTestSupport.h"

using linktest::LinkHold;

namespace {

// Runs the simulator with --help alone. It must exit 0, and its output must contain each option
// below as a substring. The option is streamed into the failure message, so a miss names the
// option that is absent.
TEST(Simulator, HelpNamesEveryOption) {
  cltest::RunResult r = cltest::runProgram(cltest::binPath("corelatch-sim"), {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"--tcp",
                             "--bind",
                             "--pty",
                             "--serial",
                             "--model",
                             "--module",
                             "--router",
                             "--firmware",
                             "--build",
                             "--name",
                             "--features",
                             "--heartbeat",
                             "--silent",
                             "--drop-every",
                             "--corrupt-every",
                             "--close-after",
                             "--close-in-order",
                             "--garbage",
                             "--seed",
                             "--trace",
                             "--device",
                             "--uei-error",
                             "--uei-silent",
                             "--uei-size",
                             "--network-device",
                             "--upgrade-block",
                             "--upgrade-no-uei",
                             "--restart-ms",
                             "--state",
                             "--upgrade-short-count",
                             "--upgrade-bad-sum",
                             "--upgrade-write-error",
                             "--upgrade-load-silent",
                             "--upgrade-no-return",
                             "--upgrade-drop-at",
                             "--stream-rate",
                             "--stream-refuse",
                             "--slot-bad-sum",
                             "--slot-no-open",
                             "--discovery-repeat"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// Each argument list must be refused in the same way: exit status 2 and exactly one line on stderr
// that starts with the program name. The lists cover no arguments, missing or out-of-range values,
// malformed values, an unknown option and option combinations the simulator refuses.
TEST(Simulator, BadArgumentsAreOneLineErrors) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--tcp", "70000"},
      {"--tcp", "0", "--module", "7"},
      {"--tcp", "0", "--firmware", "1.2"},
      {"--tcp", "0", "--serial", "XYZ"},
      {"--tcp", "0", "--bogus"},
      {"--tcp"},
      {"--tcp", "0", "--upgrade-block", "70000"},
      {"--tcp", "0", "--state"},
      {"--tcp", "0", "--discovery", "--discovery-repeat", "0"},
      {"--tcp", "0", "--discovery-repeat", "500"},
      {"--tcp", "0", "--reply-delay", "30.1"},
      {"--tcp", "0", "--reply-delay", "30.1.2=0"},
      {"--tcp", "0", "--reply-delay", "30.1.2=100x0"},
      {"--tcp-device", "12,port=x"},
      {"--tcp-device", "12,bogus=1"},
      {"--tcp-device", "12,upgrade-no-return=1"},
      {"--tcp", "0", "--serial", "12", "--tcp-device", "12"},
      {"--usb-bus", "/nonexistent/bus", "--usb-device", "12", "--tcp-device", "12"}};
  for (const auto& args : cases) {
    cltest::RunResult r = cltest::runProgram(cltest::binPath("corelatch-sim"), args, {{}, {}, "", 10, ""});
    EXPECT_EQ(r.status, 2) << args.size();
    // Counting newlines makes this an exact one-line check: an error without a trailing newline
    // counts 0, and a multi-line one counts more.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind from position 0 can only match at the start, so this checks that stderr begins with
    // the prefix.
    EXPECT_EQ(r.err.rfind("corelatch-sim: ", 0), 0u) << r.err;
  }
}

// With --silent the simulator still accepts the TCP connection, so the link gets a nonzero id. The
// serial read then gets 0, and the simulator's trace records the incoming request but no
// transmitted packet.
TEST(Simulator, SilentDeviceLetsTheLinkStartButAnswersNothing) {
  linktest::Sim sim({"--tcp", "0", "--silent"});
  LinkHold hold(aLink_CreateTCPIP(linktest::kSerial, linktest::loopback(), sim.port()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  EXPECT_EQ(linktest::readSerialNumber(id, 3), 0u);
  EXPECT_TRUE(sim.seen("rx 06 03 03 49 20", 3));
  EXPECT_EQ(sim.count("tx "), 0u);
}

// With every second reply dropped, four reads in a row must still each return kSerial, and the
// simulator's trace must record drops.
TEST(Simulator, DropsEveryNthReply) {
  linktest::Sim sim({"--tcp", "0", "--heartbeat", "0", "--drop-every", "2"});
  LinkHold hold(aLink_CreateTCPIP(linktest::kSerial, linktest::loopback(), sim.port()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(linktest::readSerialNumber(id), linktest::kSerial);
  EXPECT_TRUE(sim.seen("drop ", 2));
}

}  // namespace
