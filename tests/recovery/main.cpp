// The recovery tests run in a network namespace of their own with loopback
// only, made before gtest starts: Updater's -U and -N may search TCP/IP on
// every interface, and nothing they send may leave this machine's loopback.
// Without namespaces the tests that run Updater are skipped.
#include <gmock/gmock.h>

#include "RecoveryNetwork.h"

int main(int argc, char** argv) {
  if (!cltest::listingTests(argc, argv)) recoverytest::gNoNetwork = cltest::ownNetwork();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
