// Ctrl-C in a process that serves a device. The library keeps CZMQ's interrupt
// handler off, but where that handler is in place and catches the interrupt,
// the server's broker and the clients' reads hand it back to the application's own
// handler. Shown with this test started again as a child process that serves
// an in-process device (the variable below makes it the child).
#include <czmq.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FakeDevice.h"
#include "SharingSupport.h"

using namespace sharingtest;

namespace {

const char kChildVariable[] = "CL_SHARING_INTERRUPT_CHILD";

// Lock-free, so safe in a handler; atomic, as the handler runs on any thread.
std::atomic<int> gInterrupts{0};
void onInterrupt(int) { gInterrupts.fetch_add(1); }

// What CZMQ's own handler does with an interrupt: it only records it.
void recordAsCzmqDoes(int) {
  __atomic_store_n(&zsys_interrupted, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&zctx_interrupted, 1, __ATOMIC_RELEASE);
}

// A signal to every thread of this process: the actors' waits are interrupted.
void signalEveryThread(int signal) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (dirent* e = readdir(tasks))
    if (e->d_name[0] != '.') syscall(SYS_tgkill, getpid(), atoi(e->d_name), signal);
  closedir(tasks);
}

bool echoes(int32_t link, uint8_t value) {
  put(link, FakeDevice::kModule, {0x17, value});
  PacketPtr reply = next(link, 3000);
  return reply && dataOf(reply.get()) == std::vector<uint8_t>{0x17, value};
}

// The child: a server with its own client link and one more client, so that a
// broker and two clients' reads wait. Its lines tell the parent
// how far it got; the parent bounds every wait.
int runChild() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigaction(SIGINT, &action, nullptr);
  // The parent collects the exit status with a stop, which must not end it.
  signal(SIGTERM, SIG_IGN);
  FakeDevice device;
  int32_t deviceLink = aLink_CreateTCPIP(0x40F5849A, loopback(), device.port());
  uint16_t port = 0;
  uint32_t address = 0;
  int32_t own = deviceLink ? aLink_CreateServer(deviceLink, &port, &address, 1) : 0;
  int32_t other = own ? aLink_CreateClient(loopback(), port, 0) : 0;
  if (!other || !echoes(other, 1)) {
    puts("no server");
    return 2;
  }
  zsys_handler_set(recordAsCzmqDoes);
  puts("ready");
  fflush(stdout);
  while (gInterrupts.load() == 0) aTime_MSSleep(5);
  puts("the application's handler ran");
  fflush(stdout);

  // Interrupts that land on the actors' threads leave them serving.
  signalEveryThread(SIGINT);
  aTime_MSSleep(100);
  const bool served = echoes(other, 2) && echoes(own, 3);
  printf("%s\n", served ? "still serving after interrupts" : "no longer serving after interrupts");
  aLink_Destroy(&other);
  aLink_Destroy(&own);
  puts("stopped");
  fflush(stdout);
  return served ? 0 : 1;
}

TEST(SharingInterrupt, CtrlCCaughtByCzmqReachesTheApplicationsHandler) {
  if (getenv(kChildVariable)) _exit(runChild());
  std::vector<std::string> cmd = cltest::withZeroMqSuppressions(
      {"/usr/bin/env", std::string(kChildVariable) + "=1", thisProgram(),
       "--gtest_filter=SharingInterrupt.CtrlCCaughtByCzmqReachesTheApplicationsHandler"});
  const std::string path = cmd.front();
  cmd.erase(cmd.begin());
  cltest::ChildProcess child(path, cmd);
  ASSERT_GE(child.waitForLine("ready", 20000), 0) << "child did not start";

  kill(child.pid(), SIGINT);
  ASSERT_GE(child.waitForLine("the application's handler ran", 10000), 0) << "the interrupt stayed with CZMQ's handler";
  EXPECT_GE(child.waitForLine("still serving after interrupts", 20000), 0);
  ASSERT_GE(child.waitForLine("stopped", 20000), 0);
  EXPECT_EQ(child.stop(), 0);
}

}  // namespace
