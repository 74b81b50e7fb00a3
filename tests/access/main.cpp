// The access tests run in a network namespace of their own, made before gtest
// starts, with loopback only: the update server of the download tests listens
// there, and nothing Updater sends can leave it.
#include <gmock/gmock.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AccessSupport.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (unshare(CLONE_NEWNET) != 0)
      accesstest::gNoNamespace = std::string("network namespaces need root (unshare: ") + std::strerror(errno) + ")";
    else if (std::system("ip link set lo up >/dev/null 2>&1") != 0)
      accesstest::gNoNamespace = "cannot bring up loopback in the test namespace (ip link)";
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
