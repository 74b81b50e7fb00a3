#include "NetLab.h"

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

namespace netlab {

namespace {

std::string gUnavailable = "the test network was not set up";
pid_t gOtherHost = -1;

// Runs a command (ip, nsenter); its failure is the reason the network is missing.
bool run(const std::vector<std::string>& command) {
  cltest::RunOptions options;
  options.timeoutSeconds = 20;
  cltest::RunResult r = cltest::runProgram(command[0], {command.begin() + 1, command.end()}, options);
  if (r.status == 0) return true;
  gUnavailable = "cannot build the test network: ";
  for (const std::string& part : command) gUnavailable += part + " ";
  gUnavailable += "-> " + r.err;
  return false;
}

// A child that does nothing but hold the other host's namespace; it goes when
// this program goes, and the namespace with it.
bool startOtherHost() {
  int ready[2];
  if (pipe(ready) != 0) return false;
  pid_t parent = getpid();
  gOtherHost = fork();
  if (gOtherHost < 0) return false;
  if (gOtherHost == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = (getppid() == parent && unshare(CLONE_NEWNET) == 0) ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  atexit([] {
    if (gOtherHost > 0) {
      kill(gOtherHost, SIGKILL);
      waitpid(gOtherHost, nullptr, 0);
    }
  });
  if (!started) gUnavailable = "cannot make the other host's network namespace";
  return started;
}

}  // namespace

std::vector<std::string> onOtherHost(std::vector<std::string> command) {
  command.insert(command.begin(), {"/usr/bin/nsenter", "-t", std::to_string(gOtherHost), "-n", "--"});
  return command;
}

void setUp() {
  if (unshare(CLONE_NEWNET) != 0) {
    gUnavailable = std::string("network namespaces need root (unshare: ") + std::strerror(errno) + ")";
    return;
  }
  if (!startOtherHost()) return;
  const std::string other = std::to_string(gOtherHost);
  bool ok = run({"/usr/sbin/ip", "link", "set", "lo", "up"}) &&
            run({"/usr/sbin/ip", "link", "add", "cl-a", "type", "veth", "peer", "name", "cl-b", "netns", other}) &&
            run({"/usr/sbin/ip", "addr", "add", std::string(kHere) + "/24", "dev", "cl-a"}) &&
            run({"/usr/sbin/ip", "link", "set", "cl-a", "up"}) &&
            run(onOtherHost({"/usr/sbin/ip", "link", "set", "lo", "up"})) &&
            run(onOtherHost({"/usr/sbin/ip", "addr", "add", std::string(kOtherHost) + "/24", "dev", "cl-b"})) &&
            run(onOtherHost({"/usr/sbin/ip", "addr", "add", std::string(kOtherHost2) + "/24", "dev", "cl-b"})) &&
            run(onOtherHost({"/usr/sbin/ip", "link", "set", "cl-b", "up"}));
  if (ok) gUnavailable.clear();
}

const std::string& unavailable() { return gUnavailable; }

uint32_t address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

Sim::Sim(std::vector<std::string> args, bool onOther) {
  args.push_back("--trace");
  args.insert(args.begin(), cltest::binPath("corelatch-sim"));
  if (onOther) args = onOtherHost(args);
  std::string path = args.front();
  args.erase(args.begin());
  proc_ = std::make_unique<cltest::ChildProcess>(path, args);
  if (proc_->waitForLine("ready", 10000) < 0) throw std::runtime_error("corelatch-sim did not start");
  for (const std::string& l : proc_->lines())
    if (l.rfind("tcp ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(' ') + 1)));
}

}  // namespace netlab
