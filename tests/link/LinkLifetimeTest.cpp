// Link ids used from many threads while the link is reset and torn down: every
// call answers as for a live or an unknown link, and none touches freed memory
// (the sanitizer builds check the latter).
#include <thread>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

uint8_t anyPacket(const aPacket*, void*) { return 1; }

TEST(LinkLifetime, PutAwaitResetAndDestroyOfOneIdOnManyThreads) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  int32_t id = dev.open(kSerial);
  ASSERT_NE(id, 0);
  uint8_t module = learnModule(id);
  ASSERT_NE(module, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> badPut{0}, badReset{0}, badShare{0}, puts{0}, awaits{0}, resets{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        aErr err = put(id, module, {0x03, 0x49, 0x20});
        if (err != aErrNone && err != aErrParam) {
          if (++badPut == 1) ADD_FAILURE() << "put answered " << aError_GetErrorText(err);
        }
        ++puts;
        aTime_MSSleep(1);
      }
    });
    threads.emplace_back([&] {
      while (!stop) {
        if (aPacket* p = aLink_AwaitFirst(id, anyPacket, nullptr, 20)) aPacket_Destroy(&p);
        if (aPacket* p = aLink_AwaitPacket(id, 5)) aPacket_Destroy(&p);
        aLink_DrainPackets(id, anyPacket, nullptr);
        ++awaits;
      }
    });
  }
  // Filter and packet-log calls take the link's own locks across the resets.
  threads.emplace_back([&] {
    const uint8_t text[] = "x";
    while (!stop) {
      aLink_InstallUserPacketFilter(id, nullptr, nullptr);
      aLink_PacketDebug_Enable(id);
      aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 1, text);
      aLink_GetStatus(id);
      aTime_MSSleep(1);
    }
  });
  // More holders come and go: while the first holder lives, each create shares it.
  threads.emplace_back([&] {
    while (!stop) {
      int32_t other = dev.open(kSerial);
      if (other != 0 && other != id && aLink_GetStatus(id) != kLinkNoStream) ++badShare;
      aLink_Destroy(&other);
    }
  });
  std::thread resetter([&] {
    for (int i = 0; i < 4; ++i) {
      aErr err = aLink_Reset(id);
      // aErrIndexRange: the restarted link was still resynchronising behind the
      // flood of requests when the start stopped waiting for it.
      if (err != aErrNone && err != aErrParam && err != aErrIndexRange) {
        ++badReset;
        ADD_FAILURE() << "reset answered " << aError_GetErrorText(err);
      }
      ++resets;
    }
  });

  // Let everyone run over the resets, then the first holder lets go while the
  // others are still calling.
  for (int i = 0; i < 3000 && (resets < 2 || puts < 200 || awaits < 20); ++i) aTime_MSSleep(10);
  EXPECT_GE(resets.load(), 2);
  int32_t mine = id;
  EXPECT_EQ(aLink_Destroy(&mine), aErrNone);
  resetter.join();
  aTime_MSSleep(50);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(badPut.load(), 0);
  EXPECT_EQ(badReset.load(), 0);
  EXPECT_EQ(badShare.load(), 0);
  // Gone for good: the id answers as one never handed out.
  EXPECT_EQ(aLink_GetStatus(id), kLinkNoStream);
  EXPECT_EQ(put(id, module, {0x00}), aErrParam);
  EXPECT_EQ(aLink_Reset(id), aErrParam);
  EXPECT_EQ(sLookupEntryByID(id), nullptr);
}

}  // namespace
