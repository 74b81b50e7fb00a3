// The beacon interface setting and its lock, the interface list and the
// address texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "DiscoveryTestSupport.h"
#include "NetLab.h"

namespace {

bool lockIsFree() {
  return disctest::finishes(
      [] {
        zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
      },
      5);
}

TEST(BeaconInterface, InvalidTextsAreRefusedWithoutTheLock) {
  for (const char* bad : {"eth0", "10.213.0", "10.213.0.256", "*.*", " 10.213.0.1", (const char*)nullptr}) {
    EXPECT_FALSE(zBeaconInterface_setAndLock(bad)) << (bad ? bad : "null");
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(bad)) << (bad ? bad : "null");
    EXPECT_TRUE(lockIsFree()) << (bad ? bad : "null");
  }
}

TEST(BeaconInterface, BackupSetAndRestore) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.213.0.1"));
  EXPECT_STREQ(zBeaconInterface_get(), "10.213.0.1");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "*");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  EXPECT_TRUE(lockIsFree());
  ASSERT_TRUE(zBeaconInterface_setAndLock(""));
  EXPECT_STREQ(zBeaconInterface_get(), "");
  zBeaconInterface_unlock();
}

TEST(BeaconInterface, OneHolderAtATimeAcrossThreads) {
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("127.0.0.1"));
  std::atomic<bool> taken{false};
  std::thread other([&] {
    zBeaconInterface_getBackupAndLock();
    taken = true;
    zBeaconInterface_unlock();
  });
  // The other thread waits while this one holds the lock...
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken);
  zBeaconInterface_restoreAndUnlock();
  other.join();
  // ...and gets it once it is released.
  EXPECT_TRUE(taken);
  EXPECT_TRUE(lockIsFree());
}

// CZMQ would take Ctrl-C and SIGTERM for itself on first use, and a program
// that ran a discovery could no longer be interrupted.
TEST(BeaconInterface, InterruptSignalsStayThePrograms) {
  uint32_t found[4];
  aDiscovery_GetIPv4Interfaces(found, 4);
  zBeaconInterface_get();
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction now{};
    ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
}

TEST(DiscoveryAddresses, DottedTextNeedsRoom) {
  char buffer[64];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(htonl(INADDR_LOOPBACK), buffer, 21), 0u);
  EXPECT_EQ(buffer[0], 'x');  // untouched
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(htonl(INADDR_LOOPBACK), buffer, 22), 9u);
  EXPECT_STREQ(buffer, "127.0.0.1");
  EXPECT_EQ(buffer[21], 0);  // cleared to the end of the given size
  EXPECT_EQ(buffer[22], 'x');
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(netlab::address("255.255.255.255"), buffer, 22), 15u);
  EXPECT_STREQ(buffer, "255.255.255.255");
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(htonl(INADDR_LOOPBACK), nullptr, 64), 0u);
}

TEST(DiscoveryAddresses, InterfaceListHasTheNetworkNotLoopback) {
  NETLAB_REQUIRED();
  uint32_t found[8] = {};
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(found, 8), 1u);
  EXPECT_EQ(found[0], netlab::address(netlab::kHere));
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(found, 0), 0u);
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 8), 0u);
}

}  // namespace
