// The -D tests run in a network of their own (NetLab.h), made before gtest
// starts any test; the Updater and simulators they start inherit it.
#include <gmock/gmock.h>

#include <cstring>

#include "NetLab.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) netlab::setUp();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
