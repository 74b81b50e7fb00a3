// aLink_CreateServer and aLink_CreateClient in one process, against the
// simulator and, for the server's protocol edge cases, an in-process device.
#include "FakeDevice.h"
#include "SharingSupport.h"
#include "aDiscovery.h"

using namespace sharingtest;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

std::vector<uint8_t> bytesPacket(uint8_t sequence, bool more, uint8_t dataSize, uint8_t fill) {
  std::vector<uint8_t> d(dataSize, fill);
  d[0] = FakeDevice::kBytesCommand;
  d[1] = 0x81;  // set option 1
  d[2] = 0x20;
  d[dataSize - 1] = static_cast<uint8_t>(sequence | (more ? 0x80 : 0));
  return d;
}

// The device link behind a server in this process, and the server's own client.
struct Served {
  int32_t device = 0;
  int32_t client = 0;
  uint16_t port = 0;
  uint32_t address = 0;
  Served(uint32_t serial, uint16_t devicePort) {
    device = aLink_CreateTCPIP(serial, loopback(), devicePort);
    if (device) client = aLink_CreateServer(device, &port, &address, 1);
  }
  ~Served() {
    if (client) aLink_Destroy(&client);
  }
};

TEST(SharedLink, ServerGivesItsPortAndRefusesDirectLinksWhileServing) {
  Sim sim({"--heartbeat", "0"});
  Served s(kSerial, sim.port());
  ASSERT_NE(s.device, 0);
  ASSERT_NE(s.client, 0);
  EXPECT_NE(s.port, 0);
  EXPECT_EQ(s.address, loopback());
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), sim.port()), 0) << "a direct link to a served device";

  // Through the server's own client link like any other client.
  put(s.client, 6, {0x03, 0x49, 0x20});
  PacketPtr reply = next(s.client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}));

  // The client holds the caller's share: destroying it closes the device.
  const size_t mark = sim.proc().lineCount();
  EXPECT_EQ(aLink_Destroy(&s.client), aErrNone);
  EXPECT_GE(sim.proc().waitForLine("close tcp", 10000, mark), 0);
  EXPECT_EQ(aLink_GetStatus(s.device), kLinkNoStream);
}

TEST(SharedLink, ClientReferenceIds) {
  Sim sim({"--heartbeat", "0"});
  Served s(kSerial, sim.port());
  ASSERT_NE(s.client, 0);
  int32_t first = aLink_CreateClient(loopback(), s.port, 0);
  int32_t second = aLink_CreateClient(loopback(), s.port, 0);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(aLink_CreateClient(loopback(), s.port, 0x7FFFFFF0), 0) << "a reference that is not in the table";

  // A reference adds a holder: two destroys take it down.
  int32_t again = aLink_CreateClient(0, 0, first);
  EXPECT_EQ(again, first);
  EXPECT_EQ(aLink_Destroy(&again), aErrNone);
  EXPECT_EQ(aLink_GetStatus(first), kLinkRunning);
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(aLink_GetStatus(second), kLinkRunning);
  int32_t gone = second;
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(gone), kLinkNoStream);
}

TEST(SharedLink, ResetClientConnectsToTheSameServer) {
  Sim sim({"--heartbeat", "0"});
  Served s(kSerial, sim.port());
  ASSERT_NE(s.client, 0);
  LinkHold client(aLink_CreateClient(loopback(), s.port, 0));
  ASSERT_NE(client, 0);
  ASSERT_EQ(aLink_Reset(client), aErrNone);
  put(client, 6, {0x17, 0x55});
  PacketPtr reply = next(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x17, 0x55}));
}

// Replies of every size, down to an empty packet, reach the client.
TEST(SharedLink, RepliesOfEverySizeReachTheClient) {
  FakeDevice dev;
  Served s(kSerial, dev.port());
  ASSERT_NE(s.client, 0);
  for (const std::vector<uint8_t>& request :
       {std::vector<uint8_t>{0x17}, {0x17, 0x01}, std::vector<uint8_t>(aPACKET_MAXDATA, 0x17)}) {
    put(s.client, FakeDevice::kModule, request);
    PacketPtr reply = next(s.client);
    ASSERT_TRUE(reply) << request.size() << " data bytes";
    EXPECT_EQ(dataOf(reply.get()), request);
  }
}

TEST(SharedLink, ServerOnADeviceThatDoesNotTellItsModelFailsAndLeavesTheLinkToTheCaller) {
  FakeDevice dev(/*answerModel=*/false);
  int32_t device = aLink_CreateTCPIP(kSerial, loopback(), dev.port());
  ASSERT_NE(device, 0);
  uint16_t port = 0;
  uint32_t address = 0;
  EXPECT_EQ(aLink_CreateServer(device, &port, &address, 1), 0);
  const auto received = dev.received();
  EXPECT_GE(std::count_if(received.begin(), received.end(),
                          [](const FakeDevice::Packet& p) { return p.data.size() == 3 && p.data[1] == 0x48; }),
            1);
  EXPECT_EQ(aLink_GetStatus(device), kLinkRunning);
  EXPECT_EQ(aLink_Destroy(&device), aErrNone);
}

// The model's answer comes after the client gave up on it (1 s) but before the
// server does (2 s). It must not be taken for the answer to the next attempt's
// sync request: that attempt then succeeds, with the second sync the last.
TEST(SharedLink, LateAnswerToAFlushedRequestGoesToNobody) {
  FakeDevice dev(/*answerModel=*/true, /*lateModelMs=*/1500);
  Served s(kSerial, dev.port());
  ASSERT_NE(s.client, 0);
  EXPECT_EQ(dev.syncRequests(), 2);
  // The client link gets its own answers afterwards.
  put(s.client, FakeDevice::kModule, {0x17, 0x09});
  PacketPtr reply = next(s.client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x17, 0x09}));
}

TEST(SharedLink, ServerRefusesWhatItCannotServe) {
  uint16_t port = 0;
  uint32_t address = 0;
  EXPECT_EQ(aLink_CreateServer(0, &port, &address, 1), 0);
  EXPECT_EQ(aLink_CreateServer(0x7FFFFFF0, &port, &address, 1), 0);
  FakeDevice dev;
  LinkHold device(aLink_CreateTCPIP(kSerial, loopback(), dev.port()));
  ASSERT_NE(device, 0);
  EXPECT_EQ(aLink_CreateServer(device, nullptr, &address, 1), 0);
  EXPECT_EQ(aLink_CreateServer(device, &port, nullptr, 1), 0);
}

TEST(SharedLink, StreamBatchesGoOnlyToClientsThatEnabledStreaming) {
  FakeDevice dev;
  Served s(kSerial, dev.port());
  ASSERT_NE(s.client, 0);
  LinkHold streaming(aLink_CreateClient(loopback(), s.port, 0));
  LinkHold quiet(aLink_CreateClient(loopback(), s.port, 0));
  ASSERT_NE(streaming, 0);
  ASSERT_NE(quiet, 0);
  // Enable a stream of the system entity: set option 1 of command 0x5D.
  put(streaming, FakeDevice::kModule, {0x5D, 0x81, 0x20, FakeDevice::kModule, 0x03, 0x02, 0x00});
  PacketPtr ack = next(streaming);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data[0], 0x5D);

  // Three samples are held until the device's heartbeat, then arrive in order.
  for (uint8_t v = 1; v <= 3; ++v) dev.send(FakeDevice::sample(v));
  EXPECT_FALSE(next(streaming, 300)) << "samples before a heartbeat";
  dev.send(FakeDevice::heartbeat());
  for (uint8_t v = 1; v <= 3; ++v) {
    PacketPtr sample = next(streaming);
    ASSERT_TRUE(sample) << "sample " << int(v);
    EXPECT_EQ(dataOf(sample.get()), (std::vector<uint8_t>{0x03, 0x02, 0x40, 0x00, v}));
  }
  // A second batch reaches the subscriber; the other clients got neither.
  dev.send(FakeDevice::sample(4));
  dev.send(FakeDevice::heartbeat());
  ASSERT_TRUE(next(streaming));
  EXPECT_FALSE(next(quiet, 300));
  EXPECT_FALSE(next(s.client, 10));
}

// A reset gives the device link a new stream and queues; the server's filter
// must come through it, or samples land in the link's queue and the broker
// hands the oldest one to the next requester as its reply.
TEST(SharedLink, ResetOfTheServedLinkKeepsSamplesApartFromReplies) {
  FakeDevice dev;
  Served s(kSerial, dev.port());
  ASSERT_NE(s.client, 0);
  LinkHold streaming(aLink_CreateClient(loopback(), s.port, 0));
  ASSERT_NE(streaming, 0);
  put(streaming, FakeDevice::kModule, {0x5D, 0x81, 0x20, FakeDevice::kModule, 0x03, 0x02, 0x00});
  ASSERT_TRUE(next(streaming));

  ASSERT_EQ(aLink_Reset(s.device), aErrNone);
  // Answered once the device took the new connection.
  put(streaming, FakeDevice::kModule, {0x17, 0x01});
  PacketPtr reply = next(streaming);
  ASSERT_TRUE(reply);
  ASSERT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x17, 0x01}));

  for (uint8_t v = 1; v <= 3; ++v) dev.send(FakeDevice::sample(v));
  put(streaming, FakeDevice::kModule, {0x17, 0x02});
  reply = next(streaming);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x17, 0x02}));
  dev.send(FakeDevice::heartbeat());
  for (uint8_t v = 1; v <= 3; ++v) {
    PacketPtr sample = next(streaming);
    ASSERT_TRUE(sample) << "sample " << int(v);
    EXPECT_EQ(dataOf(sample.get()), (std::vector<uint8_t>{0x03, 0x02, 0x40, 0x00, v}));
  }
}

TEST(SharedLink, BytesRunReachesTheDeviceInOnePiece) {
  FakeDevice dev;
  Served s(kSerial, dev.port());
  ASSERT_NE(s.client, 0);
  LinkHold writer(aLink_CreateClient(loopback(), s.port, 0));
  LinkHold other(aLink_CreateClient(loopback(), s.port, 0));
  ASSERT_NE(writer, 0);
  ASSERT_NE(other, 0);

  const auto first = bytesPacket(0, true, 28, 0x11);
  const auto second = bytesPacket(1, true, 28, 0x22);
  const auto last = bytesPacket(2, false, 10, 0x33);
  put(writer, FakeDevice::kModule, first);
  // Another client's request in the middle of the run goes first.
  put(other, FakeDevice::kModule, {0x17, 0x42});
  ASSERT_TRUE(next(other));
  put(writer, FakeDevice::kModule, second);
  put(writer, FakeDevice::kModule, last);
  PacketPtr ack = next(writer);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data[0], FakeDevice::kBytesCommand);

  auto packet = [](const std::vector<uint8_t>& d) { return FakeDevice::Packet{FakeDevice::kModule, d}; };
  const auto got = dev.received();
  const int at = dev.waitFor([&](const FakeDevice::Packet& p) { return p == packet(first); });
  ASSERT_GE(at, 0);
  ASSERT_GE(got.size(), size_t(at) + 3);
  EXPECT_TRUE(got[at + 1] == packet(second));
  EXPECT_TRUE(got[at + 2] == packet(last));
  const int echo = dev.waitFor([](const FakeDevice::Packet& p) { return p.data.size() == 2 && p.data[0] == 0x17; });
  EXPECT_LT(echo, at) << "the other client's request waited for the run";
}

// The announcement is found by a beacon search on this host: the loopback
// beacon never leaves 127.0.0.0/8.
TEST(SharedLink, AnnouncementCarriesPortSerialAndModel) {
  FakeDevice dev;
  Served s(0x5EA7C0DE, dev.port());
  ASSERT_NE(s.client, 0);
  linkSpec* found = aDiscovery_FindModule(AETHER, 0x5EA7C0DE, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, AETHER_TCPIP);
  EXPECT_EQ(found->ip_port, s.port);
  EXPECT_EQ(found->ip_address, loopback());
  EXPECT_EQ(found->model, FakeDevice::kModel);
  EXPECT_EQ(found->module, FakeDevice::kModule);

  // What the search found connects.
  LinkHold client(aLink_CreateClient(found->ip_address, found->ip_port, 0));
  aLinkSpec_Destroy(&found);
  ASSERT_NE(client, 0);
  put(client, FakeDevice::kModule, {0x17, 0x01});
  EXPECT_TRUE(next(client));
}

TEST(SharedLink, NoAnnouncementWhileTheModelIsUnknown) {
  FakeDevice dev(/*answerModel=*/false);
  LinkHold device(aLink_CreateTCPIP(0x5EA7C0DF, loopback(), dev.port()));
  ASSERT_NE(device, 0);
  uint16_t port = 0;
  uint32_t address = 0;
  // Fails, but the started server stays with the device link, its model 0.
  ASSERT_EQ(aLink_CreateServer(device, &port, &address, 1), 0);
  linkSpec* found = aDiscovery_FindModule(AETHER, 0x5EA7C0DF, 0);
  EXPECT_EQ(found, nullptr);
  aLinkSpec_Destroy(&found);
}

}  // namespace
