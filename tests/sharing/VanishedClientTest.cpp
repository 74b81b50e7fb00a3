// A program that goes away without disabling its streams (killed): once its
// client no longer says that it is there, the server disables them as if it
// had asked, so the device stops a stream nobody else wants and keeps one
// another program wants.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "CoreLatch.h"
#include "SharingSupport.h"
#include "internal/aSharingTiming.h"

using namespace sharingtest;
using CoreLatch::Module;

namespace {

constexpr uint8_t kValue = 2;
const char* const kDisableSeen = "rx 06 07 5D 82";
const char kVanishingPortVariable[] = "CL_SHARING_VANISHING_CLIENT_PORT";
// The sharing waits of this test, its server and its child: a client says that
// it is there every 300 ms and is gone after 1.5 s of silence, rather than
// every second and after 5 s.
const char kSharingTiming[] = "scale=0.3";

linkSpec serverSpec(uint16_t port) {
  linkSpec spec{};
  spec.type = AETHER;
  spec.serial_num = 0x40F5849A;
  spec.ip_address = loopback();
  spec.ip_port = port;
  return spec;
}

uint8_t countSample(const aPacket*, void* ref) {
  ++*static_cast<std::atomic<int>*>(ref);
  return 0;
}

// The child: a program on the server of the port given that enables the value
// stream of analog 0 and then waits to be killed, so that it goes without a word.
int runVanishingChild(uint16_t port) {
  Module module(kModule, static_cast<unsigned char>(0));
  if (module.connectFromSpec(serverSpec(port)) != aErrNone) return 2;
  std::atomic<int> samples{0};
  if (module.getLink()->registerStreamCallback(kModule, kAnalog, kValue, 0, true, countSample, &samples) != aErrNone)
    return 2;
  puts("enabled");
  fflush(stdout);
  for (;;) aTime_MSSleep(1000);
}

struct VanishCase {
  const char* name;
  bool otherWants;
};

TEST(VanishedClient, ItsStreamsGoAsIfItHadDisabledThem) {
  if (const char* port = getenv(kVanishingPortVariable)) _exit(runVanishingChild(static_cast<uint16_t>(atoi(port))));
  setenv("CORELATCH_SHARING_TIMING", kSharingTiming, 1);
  std::string problem;
  const aSharingTiming timing = aSharingTiming_FromText(kSharingTiming, &problem);
  ASSERT_EQ(problem, "");
  const VanishCase cases[] = {{"nobody else wants the stream", false}, {"another program wants it too", true}};
  for (const VanishCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim({"--device", cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json"), "--stream-rate", "20",
             "--heartbeat", "100"});
    Serve serve(sim, "40F5849A");
    std::atomic<int> samples{0};
    Module stays(kModule, static_cast<unsigned char>(0));
    ASSERT_EQ(stays.connectFromSpec(serverSpec(serve.port())), aErrNone);
    if (c.otherWants) {
      ASSERT_EQ(stays.getLink()->registerStreamCallback(kModule, kAnalog, kValue, 0, true, countSample, &samples),
                aErrNone);
    }
    {
      std::vector<std::string> cmd = cltest::withZeroMqSuppressions(
          {"/usr/bin/env", std::string(kVanishingPortVariable) + "=" + std::to_string(serve.port()), thisProgram(),
           "--gtest_filter=VanishedClient.ItsStreamsGoAsIfItHadDisabledThem"});
      const std::string path = cmd.front();
      cmd.erase(cmd.begin());
      cltest::ChildProcess gone(path, cmd);
      ASSERT_GE(gone.waitForLine("enabled", 20000), 0) << "the program that is to vanish did not enable the stream";
      // Long enough for its client to say once that it is there.
      aTime_MSSleep(3 * timing.keepAliveMs);
      kill(gone.pid(), SIGKILL);
    }
    const size_t mark = sim.proc().lineCount();
    if (!c.otherWants) {
      EXPECT_GE(sim.proc().waitForLine(kDisableSeen, 20000, mark), 0)
          << "the stream of a program that went stays on the device";
      continue;
    }
    // Well past the time after which a silent client is taken for gone (the
    // server looks for such clients at least once a second).
    aTime_MSSleep(2 * timing.clientIdleMs + 1000);
    EXPECT_EQ(sim.proc().countLines(kDisableSeen, mark), 0u) << "the device stopped a stream another program wants";
    const int before = samples.load();
    aTime_MSSleep(1000);
    EXPECT_GT(samples.load(), before) << "the program that stayed (and its client said so) lost its stream";
    ASSERT_EQ(stays.getLink()->registerStreamCallback(kModule, kAnalog, kValue, 0, false, countSample, &samples),
              aErrNone);
  }
}

}  // namespace
