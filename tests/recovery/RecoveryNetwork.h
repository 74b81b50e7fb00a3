// Why the tests that run Updater cannot run here (empty: they can, inside the
// suite's own network namespace).
#pragma once

#include <string>

#include "TestSupport.h"

namespace recoverytest {

inline std::string gNoNetwork;

}  // namespace recoverytest

// For the fixtures whose tests run Updater.
#define SKIP_WITHOUT_OWN_NETWORK()                                                   \
  do {                                                                               \
    if (!recoverytest::gNoNetwork.empty()) GTEST_SKIP() << recoverytest::gNoNetwork; \
  } while (0)
