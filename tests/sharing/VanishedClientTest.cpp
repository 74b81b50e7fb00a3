// A program that goes away without disabling its streams (killed): once its
// client no longer says that it is there, the server disables them as if it
// had asked, so the device stops a stream nobody else wants and keeps one
// another program wants.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "CoreLatch.h"
#include "SharingSupport.h"

using namespace sharingtest;
using CoreLatch::Module;

namespace {

constexpr uint8_t kModule = 6;
constexpr uint8_t kAnalog = 30;
constexpr uint8_t kValue = 2;
const char* const kDisableSeen = "rx 06 07 5D 82";
const char kChildVariable[] = "CL_SHARING_VANISHING_CLIENT_PORT";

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
int runChild(uint16_t port) {
  Module module(kModule, static_cast<unsigned char>(0));
  if (module.connectFromSpec(serverSpec(port)) != aErrNone) return 2;
  std::atomic<int> samples{0};
  if (module.getLink()->registerStreamCallback(kModule, kAnalog, kValue, 0, true, countSample, &samples) != aErrNone)
    return 2;
  puts("enabled");
  fflush(stdout);
  for (;;) aTime_MSSleep(1000);
}

std::string thisProgram() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

struct VanishCase {
  const char* name;
  bool otherWants;
};

TEST(VanishedClient, ItsStreamsGoAsIfItHadDisabledThem) {
  if (const char* port = getenv(kChildVariable)) _exit(runChild(static_cast<uint16_t>(atoi(port))));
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
          {"/usr/bin/env", std::string(kChildVariable) + "=" + std::to_string(serve.port()), thisProgram(),
           "--gtest_filter=VanishedClient.ItsStreamsGoAsIfItHadDisabledThem"});
      const std::string path = cmd.front();
      cmd.erase(cmd.begin());
      cltest::ChildProcess gone(path, cmd);
      ASSERT_GE(gone.waitForLine("enabled", 20000), 0) << "the program that is to vanish did not enable the stream";
      // Long enough for its client to say once that it is there.
      aTime_MSSleep(1500);
      kill(gone.pid(), SIGKILL);
    }
    const size_t mark = sim.proc().lineCount();
    if (!c.otherWants) {
      EXPECT_GE(sim.proc().waitForLine(kDisableSeen, 20000, mark), 0)
          << "the stream of a program that went stays on the device";
      continue;
    }
    // Well past the time after which a silent client is taken for gone.
    aTime_MSSleep(9000);
    EXPECT_EQ(sim.proc().countLines(kDisableSeen, mark), 0u) << "the device stopped a stream another program wants";
    const int before = samples.load();
    aTime_MSSleep(1000);
    EXPECT_GT(samples.load(), before) << "the program that stayed (and its client said so) lost its stream";
    ASSERT_EQ(stays.getLink()->registerStreamCallback(kModule, kAnalog, kValue, 0, false, countSample, &samples),
              aErrNone);
  }
}

}  // namespace
