// The update tests run in a network namespace of their own, made before gtest
// starts: the device simulator's TCP/IP discovery answers multicast, which must
// never reach the machine's real interfaces. It holds loopback (the update
// server) and a veth pair with 10.213.1.1 on one end (the simulated network
// device). Without namespaces the tests over TCP/IP are skipped.
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

#include "UpdateE2E.h"

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (!cltest::listingTests(argc, argv)) {
    updatetest::gNoNetwork = cltest::ownNetwork();
    if (updatetest::gNoNetwork.empty() &&
        (!run("ip link add cl-va type veth peer name cl-vb") ||
         !run(std::string("ip addr add ") + updatetest::kDeviceAddress + "/24 dev cl-va") ||
         !run("ip link set cl-va up") || !run("ip link set cl-vb up")))
      updatetest::gNoNetwork = "cannot set up the test network (ip link)";
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
