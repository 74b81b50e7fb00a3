// The access tests run in a network namespace of their own, made before gtest
// starts, with loopback only: the update server of the download tests listens
// there, and nothing Updater sends can leave it.
#include <gmock/gmock.h>

#include "AccessSupport.h"

int main(int argc, char** argv) {
  if (!cltest::listingTests(argc, argv)) accesstest::gNoNamespace = cltest::ownNetwork();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
