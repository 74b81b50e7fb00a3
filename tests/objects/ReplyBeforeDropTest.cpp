// A device that answers and goes at once (as one does when it restarts after
// LOAD): the answer that came before the link stopped is still the caller's,
// even when the caller only begins to wait once the link is down.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ObjectsTestSupport.h"

using namespace CoreLatch;
using objtest::Bytes;
using objtest::FakeDevice;
using objtest::Packet;

namespace {

TEST(ReplyBeforeDrop, TheAnswerIsDeliveredAfterTheLinkStopped) {
  const Bytes request{0x40, 0x01, 0x07}, reply{0x40, 0x01, 0x07, 0x2A};
  auto dev = std::make_unique<FakeDevice>();
  const uint8_t address = dev->module();
  dev->setHandler([request, reply, address](const Packet& p) {
    std::vector<Packet> out;
    if (p.data == request) out.push_back(Packet{address, reply});
    return out;
  });
  Module module{2, static_cast<unsigned char>(0)};
  ASSERT_EQ(objtest::connectTcp(module, objtest::freshSerial(), dev->port()), aErrNone);
  Link* link = module.getLink();
  ASSERT_EQ(link->sendPacket(address, request[0], static_cast<unsigned char>(request.size() - 1), request.data() + 1),
            aErrNone);
  ASSERT_TRUE(dev->waitReceived(1));
  // The device's thread writes the answer before it ends, then closes the connection.
  dev.reset();
  for (int waited = 0; module.isConnected() && waited < 5000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(module.isConnected());

  unsigned char length = 3, out[32] = {};
  EXPECT_EQ(link->receivePacket(address, request.data(), &length, out), aErrNone);
  EXPECT_EQ(Bytes(out, out + length), reply);
  // Nothing more is queued: the next wait says the link is gone, at once.
  length = 3;
  EXPECT_EQ(link->receivePacket(address, request.data(), &length, out), aErrConnection);
}

}  // namespace
