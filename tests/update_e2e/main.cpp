// The update tests run in a network namespace of their own, made before gtest
// starts: the device simulator's TCP/IP discovery answers multicast, which must
// never reach the machine's real interfaces. It holds loopback (the update
// server) and a veth pair with 10.213.1.1 on one end (the simulated network
// device). Without namespaces the tests over TCP/IP are skipped.
#include <gmock/gmock.h>
#include <sched.h>

#include <cstring>
#include <string>

#include "UpdateE2E.h"

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (unshare(CLONE_NEWNET) != 0) {
      updatetest::gNoNetwork = std::string("network namespaces need root (unshare: ") + std::strerror(errno) + ")";
    } else if (!run("ip link set lo up") || !run("ip link add cl-va type veth peer name cl-vb") ||
               !run(std::string("ip addr add ") + updatetest::kDeviceAddress + "/24 dev cl-va") ||
               !run("ip link set cl-va up") || !run("ip link set cl-vb up")) {
      updatetest::gNoNetwork = "cannot set up the test network (ip link)";
    }
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
