// The client stream against a plain ROUTER socket standing in for a server.
#include <czmq.h>

#include "SharingSupport.h"

using namespace sharingtest;

namespace {

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t deadPort() {
  // zsock_bind with a wildcard port returns the port the system picked; destroying the socket
  // right away frees it, so a later connect finds no listener there.
  zsock_t* s = zsock_new(ZMQ_ROUTER);
  int port = zsock_bind(s, "tcp://127.0.0.1:*");
  zsock_destroy(&s);
  return static_cast<uint16_t>(port);
}

TEST(ClientStream, NoServerMeansNotReadyReads) {
  aStream* stream = nullptr;
  // Creating the client succeeds even with nothing listening, because ZeroMQ connects in the
  // background; reads then keep reporting aErrNotReady rather than failing.
  ASSERT_EQ(aStream_CreateClient(loopback(), deadPort(), &stream), aErrNone);
  ASSERT_NE(stream, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ClientStream, BadArguments) {
  aStream* stream = nullptr;
  // A null out-pointer is a parameter error, while port 0 and 70000 (beyond the 16-bit range) are
  // connection errors; no failure writes the stream pointer.
  EXPECT_EQ(aStream_CreateClient(loopback(), 1, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateClient(loopback(), 0, &stream), aErrConnection);
  EXPECT_EQ(aStream_CreateClient(loopback(), 70000, &stream), aErrConnection);
  EXPECT_EQ(stream, nullptr);
}

TEST(ClientStream, WritesAreMessagesAndMessagesAreBytes) {
  zsock_t* server = zsock_new(ZMQ_ROUTER);
  ASSERT_NE(server, nullptr);
  const int port = zsock_bind(server, "tcp://127.0.0.1:*");
  ASSERT_GT(port, 0);
  // Bounds each zmsg_recv below to five seconds, so a missing message fails the test instead of
  // hanging it.
  zsock_set_rcvtimeo(server, 5000);
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateClient(loopback(), static_cast<uint32_t>(port), &stream), aErrNone);

  const uint8_t one = 0x06;
  // A one-byte write is refused and sends nothing, so the server sees exactly two messages, from
  // the 2- and 4-byte writes.
  EXPECT_EQ(aStream_Write(stream, &one, 1), aErrUnimplemented);
  const uint8_t packet[] = {0x06, 0x02, 0x17, 0x01};
  EXPECT_EQ(aStream_Write(stream, packet, 2), aErrNone);
  EXPECT_EQ(aStream_Write(stream, packet, 4), aErrNone);

  // Two messages (identity, content), the single byte never went.
  zmsg_t* first = zmsg_recv(server);
  zmsg_t* second = zmsg_recv(server);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The ROUTER socket puts the sender's identity frame before the content, hence two frames per
  // message.
  ASSERT_EQ(zmsg_size(first), 2u);
  ASSERT_EQ(zmsg_size(second), 2u);
  EXPECT_EQ(zframe_size(zmsg_last(first)), 2u);
  EXPECT_EQ(zframe_size(zmsg_last(second)), 4u);
  EXPECT_EQ(memcmp(zframe_data(zmsg_last(second)), packet, 4), 0);
  // Keeps the identity frame so the reply can be routed back to this client; zmsg_append takes it
  // over.
  zframe_t* who = zmsg_pop(second);
  zmsg_destroy(&first);
  zmsg_destroy(&second);

  // A batch of three packets comes back; it is read as their bytes in order.
  const std::vector<uint8_t> batch{0x06, 0x01, 0xAA, 0x06, 0x02, 0xBB, 0xCC, 0x06, 0x00};
  zmsg_t* reply = zmsg_new();
  zmsg_append(reply, &who);
  zmsg_addmem(reply, batch.data(), batch.size());
  ASSERT_EQ(zmsg_send(&reply, server), 0);
  std::vector<uint8_t> read(batch.size());
  aErr err = aErrNotReady;
  // The reply arrives asynchronously, so the read is tried up to five times while it still reports
  // aErrNotReady.
  for (int i = 0; i < 5 && err == aErrNotReady; ++i) err = aStream_Read(stream, read.data(), uint32_t(read.size()));
  EXPECT_EQ(err, aErrNone);
  EXPECT_EQ(read, batch);

  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  zsock_destroy(&server);
}

}  // namespace
