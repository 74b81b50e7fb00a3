// Entity, module and link exchanges at the packet level, against an in-process
// fake device: exact request bytes, reply filtering, error replies, the bytes
// form's packets and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ObjectsTestSupport.h"

using namespace CoreLatch;
using objtest::Bytes;
using objtest::FakeDevice;
using objtest::Packet;

namespace {

// Each test starts with module connected over TCP to an in-process FakeDevice under a fresh
// serial. answer() replaces the device's handler, so only the latest request and its replies are
// served. sent() returns the payloads the device has received, in arrival order.
class Exchange : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test before its body runs when the connection fails.
  void SetUp() override { ASSERT_EQ(objtest::connectTcp(module, objtest::freshSerial(), dev.port()), aErrNone); }
  // The device answers a request that equals `request` with `replies`.
  void answer(Bytes request, std::vector<Bytes> replies) {
    // request and replies are captured by value, so the handler keeps working after the caller's
    // vectors are gone. this is captured only to address replies with dev.module().
    dev.setHandler([request, replies, this](const Packet& p) {
      std::vector<Packet> out;
      // Any other request gets no reply, so a call that sends wrong bytes ends in a timeout rather
      // than a wrong value.
      if (p.data == request)
        for (const Bytes& r : replies) out.push_back(Packet{dev.module(), r});
      return out;
    });
  }
  std::vector<Bytes> sent() {
    std::vector<Bytes> data;
    for (const Packet& p : dev.received()) data.push_back(p.data);
    return data;
  }
  FakeDevice dev;
  Module module{2, static_cast<unsigned char>(0)};
};

// One row of the byte-level table: the exact payload the call must send, what the device answers
// to that payload, the call itself and the result it must return.
struct Case {
  const char* what;
  Bytes request;
  std::vector<Bytes> replies;
  std::function<aErr(Module&)> call;
  aErr expected;
};

TEST_F(Exchange, RequestsAndRepliesByteForByte) {
  EXPECT_EQ(module.getModuleAddress(), 6) << "the address the device reports is adopted";
  unsigned int u32 = 0;
  int i32 = 0;
  unsigned char u8 = 0;
  const Case cases[] = {
      {"signed 32-bit getter",
       {0x25, 0x41, 0x22},
       {{0x25, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFE}},
       [&](Module& m) {
         PortClass p;
         p.init(&m, 2);
         // The reply's four value bytes FF FF FF FE are read most significant first as the signed
         // value -2, as ValuesComeBackDecoded checks.
         return p.getVbusVoltage(&i32);
       },
       aErrNone},
      {"getter with a subindex",
       {0x1E, 0x43, 0x20, 0x01},
       {{0x1E, 0x03, 0x00, 0x07}},
       [&](Module& m) {
         EntityClass e;
         e.init(&m, 0x1E, 0);
         // The subindex 1 becomes the last request byte.
         return e.getUEI8(3, 1, &u8);
       },
       aErrNone},
      {"16-bit setter",
       {0x1E, 0x82, 0x21, 0x12, 0x34},
       {{0x1E, 0xC2, 0x01}},
       [&](Module& m) {
         AnalogClass a;
         a.init(&m, 1);
         // 0x1234 goes out most significant byte first: 0x12, then 0x34.
         return a.setValue(0x1234);
       },
       aErrNone},
      {"error reply",
       {0x25, 0x44, 0x22},
       {{0x25, 0x04, 0x82, 0x1D}},
       [&](Module& m) {
         EntityClass e;
         e.init(&m, 0x25, 2);
         // The reply's code byte 0x1D maps to aErrInvalidOption; the UEI-support row maps the same
         // byte in the same way.
         return e.getUEI32(4, &u32);
       },
       aErrInvalidOption},
      {"error reply with code 0",
       {0x25, 0x44, 0x22},
       {{0x25, 0x04, 0x82, 0x00}},
       [&](Module& m) {
         EntityClass e;
         e.init(&m, 0x25, 2);
         // Same request as the row before, but a code byte of 0 in the error reply is taken as
         // success.
         return e.getUEI32(4, &u32);
       },
       aErrNone},
      {"action with the port number",
       {0x12, 0x81, 0x20, 0x03},
       {{0x12, 0xC1, 0x00, 0x03}},
       [&](Module& m) {
         USBClass u;
         u.init(&m, 0);
         // The port number 3 is the request's last byte; the sub i32 row sends it the same way
         // before reading.
         return u.setPortEnable(3);
       },
       aErrNone},
      {"sub i32 getter",
       {0x12, 0x47, 0x20, 0x03},
       {{0x12, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00}},
       [&](Module& m) {
         USBClass u;
         u.init(&m, 0);
         return u.getPortCurrent(3, &i32);
       },
       aErrNone},
      {"call",
       {0x03, 0x8B, 0x20},
       {{0x03, 0xCB, 0x00}},
       [&](Module& m) {
         SystemClass s;
         s.init(&m, 0);
         return s.reset();
       },
       aErrNone},
      {"power data object",
       {0x24, 0x41, 0x20, 0xC5},
       {{0x24, 0x01, 0x00, 0x00, 0x01, 0x90, 0x64}},
       [&](Module& m) {
         PowerDeliveryClass p;
         p.init(&m, 0);
         // The attribute byte 0xC5 is what packDataObjectAttributes makes of partner 1, role 2 and
         // rule 5 in the last test.
         return p.getPowerDataObject(1, 2, 5, &u32);
       },
       aErrNone},
      {"request data object of the partner",
       {0x24, 0x46, 0x20, 0xC0},
       {{0x24, 0x06, 0x00, 0, 0, 0, 9}},
       [&](Module& m) {
         PowerDeliveryClass p;
         p.init(&m, 0);
         return p.getRequestDataObject(1, &u32);
       },
       aErrNone},
      {"reset data object: attribute byte as the value",
       {0x24, 0x8F, 0x20, 0x83},
       {{0x24, 0xCF, 0x00}},
       [&](Module& m) {
         PowerDeliveryClass p;
         p.init(&m, 0);
         return p.resetPowerDataObjectToDefault(2, 3);
       },
       aErrNone},
      {"entity saved to the store",
       {0x5C, 0x80, 0x20, 0x00, 0x00, 0x25, 0x03},
       {{0x5C, 0xC0, 0x00}},
       [&](Module& m) {
         PortClass p;
         p.init(&m, 3);
         // The request names the entity being saved: 0x25, the first byte the port rows send, and
         // index 3 from init().
         return p.saveEntityToStore();
       },
       aErrNone},
      {"entity loaded from the store",
       {0x5C, 0x82, 0x20, 0x00, 0x00, 0x25, 0x03},
       {{0x5C, 0xC2, 0x80, 0x1C}},
       [&](Module& m) {
         PortClass p;
         p.init(&m, 3);
         // Code byte 0x1C in the reply maps to aErrInvalidEntity.
         return p.loadEntityFromStore();
       },
       aErrInvalidEntity},
      {"entity back to factory settings",
       {0x5C, 0x81, 0x20, 0x00, 0x00, 0x03, 0x00},
       {{0x5C, 0xC1, 0x00}},
       [&](Module& m) {
         SystemClass s;
         s.init(&m, 0);
         // The system entity names itself with 0x03, the first byte of the reset row, and with
         // index 0.
         return s.resetEntityToFactoryDefaults();
       },
       aErrNone},
      {"pointer transfer to a store",
       {0x07, 0x87, 0x20, 0x02},
       {{0x07, 0xC7, 0x00, 0x02}},
       [&](Module& m) {
         PointerClass p;
         p.init(&m, 0);
         return p.initiateTransferToStore(2);
       },
       aErrNone},
      {"build",
       {0x49, 0xFF},
       {{0x49, 0xFF, 0x00, 0x00, 0x04, 0xD2}},
       [&](Module& m) { return m.getBuild(&u32); },
       aErrNone},
      {"build of the wrong size",
       {0x49, 0xFF},
       {{0x49, 0xFF, 0x00, 0x04, 0xD2}},
       [&](Module& m) { return m.getBuild(&u32); },
       aErrSize},
      {"UEI support",
       {0x49, 0x01, 0x03, 0x09, 0x00, 0x40},
       {{0x49, 0x01, 0x03, 0x09, 0x00, 0x1D}},
       [&](Module& m) { return m.hasUEI(3, 9, 0, 0x40); },
       aErrInvalidOption},
      {"class quantity",
       {0x49, 0x04, 0x25},
       {{0x49, 0x04, 0x25, 0x08}},
       [&](Module& m) { return m.classQuantity(0x25, &u8); },
       aErrNone},
      {"subclass quantity",
       {0x49, 0x05, 0x25, 0x01},
       {{0x49, 0x05, 0x25, 0x01, 0x03}},
       [&](Module& m) { return m.subClassQuantity(0x25, 1, &u8); },
       aErrNone},
      {"entity group",
       {0x49, 0x06, 0x25, 0x01},
       {{0x49, 0x06, 0x25, 0x01, 0x02}},
       [&](Module& m) { return m.entityGroup(0x25, 1, &u8); },
       aErrNone},
      {"debug echo",
       {0x17, 1, 2, 3},
       {{0x17, 1, 2, 3}},
       [&](Module& m) {
         const uint8_t d[] = {1, 2, 3};
         // A debug echo succeeds only when the reply repeats the payload; the next row changes the
         // last byte and gets aErrIO.
         return m.debug(d, 3);
       },
       aErrNone},
      {"debug echo that differs",
       {0x17, 1, 2, 3},
       {{0x17, 1, 2, 4}},
       [&](Module& m) {
         const uint8_t d[] = {1, 2, 3};
         return m.debug(d, 3);
       },
       aErrIO},
      {"I2C write at speed 3",
       {0x08, 0x00, 0x50, 0x02, 0x03, 0xAA, 0xBB},
       {{0x08, 0x00, 0x50, 0x00, 0x00}},
       [&](Module& m) {
         I2CClass i;
         i.init(&m, 0);
         // setSpeed sends nothing. The first packet the device receives is the write, which
         // carries the speed 3 after the address and the length.
         i.setSpeed(3);
         const uint8_t d[] = {0xAA, 0xBB};
         return i.write(0x50, 2, d);
       },
       aErrNone},
      {"I2C read refused by the bus",
       {0x08, 0x01, 0x51, 0x04, 0x00},
       {{0x08, 0x01, 0x51, 0x00, 0x80 | 0x06}},
       [&](Module& m) {
         I2CClass i;
         i.init(&m, 1);
         uint8_t b[4];
         // Index 1 from init() becomes the second request byte. The reply's last byte has 0x80
         // set, which the read reports as aErrIO.
         return i.read(0x50, 4, b);
       },
       aErrIO},
      {"I2C pull-ups",
       {0x08, 0x00, 0x01, 0x01},
       {{0x08, 0x00, 0x01, 0x00, 0x00}},
       [&](Module& m) {
         I2CClass i;
         i.init(&m, 0);
         return i.setPullup(5);
       },
       aErrNone},
  };
  // Clearing first makes sent().front() this row's request, not one left over from the row before.
  for (const Case& c : cases) {
    dev.clear();
    answer(c.request, c.replies);
    EXPECT_EQ(c.call(module), c.expected) << c.what;
    // Waiting keeps the byte check from running while the request is still in flight. ASSERT stops
    // the loop here because front() on an empty list is undefined.
    ASSERT_TRUE(dev.waitReceived(1)) << c.what;
    EXPECT_EQ(sent().front(), c.request) << c.what;
  }
}

TEST_F(Exchange, ValuesComeBackDecoded) {
  answer({0x25, 0x41, 0x22}, {{0x25, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFE}});
  PortClass port;
  port.init(&module, 2);
  int volts = 0;
  ASSERT_EQ(port.getVbusVoltage(&volts), aErrNone);
  EXPECT_EQ(volts, -2);

  // The reply repeats the five request bytes and then carries the data. Address 0x50 goes out as
  // 0x51 for a read, where the write row sends 0x50.
  answer({0x08, 0x00, 0x51, 0x03, 0x00}, {{0x08, 0x00, 0x51, 0x03, 0x00, 7, 8, 9}});
  I2CClass bus;
  bus.init(&module, 0);
  uint8_t got[3] = {};
  ASSERT_EQ(bus.read(0x50, 3, got), aErrNone);
  EXPECT_EQ(Bytes(got, got + 3), (Bytes{7, 8, 9}));

  // A device that claims more bytes than were asked for (or than it sent)
  // does not write past the caller's buffer.
  answer({0x08, 0x00, 0x51, 0x02, 0x00}, {{0x08, 0x00, 0x51, 20, 0x00, 1, 2, 3, 4, 5}});
  // The 0xEE sentinels after the two requested bytes must survive, although the reply claims 20
  // bytes and carries 5.
  uint8_t guarded[4] = {0, 0, 0xEE, 0xEE};
  ASSERT_EQ(bus.read(0x50, 2, guarded), aErrNone);
  EXPECT_EQ(Bytes(guarded, guarded + 4), (Bytes{1, 2, 0xEE, 0xEE}));
}

TEST_F(Exchange, RepliesOfAnotherSizeOrEntityAreNotTaken) {
  // A 6-byte reply, one for another index and one with another option byte:
  // none of them answers the request, so it times out.
  answer({0x25, 0x44, 0x22},
         {{0x25, 0x04, 0x02, 1, 2, 3}, {0x25, 0x04, 0x03, 0, 0, 0, 1}, {0x25, 0x44, 0x02, 0, 0, 0, 1}});
  EntityClass e;
  e.init(&module, 0x25, 2);
  unsigned int value = 0;
  EXPECT_EQ(e.getUEI32(4, &value), aErrTimeout);
  // A reply of another width than asked for is a wrong answer, not a value.
  answer({0x25, 0x44, 0x22}, {{0x25, 0x04, 0x02, 0x12, 0x34}});
  // This reply matches the request's first three bytes, so it is taken, but it carries two value
  // bytes where getUEI32 needs four.
  EXPECT_EQ(e.getUEI32(4, &value), aErrSize);
}

TEST_F(Exchange, BytesWrittenInPacketsOf24) {
  SystemClass sys;
  sys.init(&module, 0);
  // The handler acknowledges only a packet whose last byte lacks 0x80. setName must therefore send
  // the continued packets without waiting for a reply to each one.
  dev.setHandler([this](const Packet& p) {
    std::vector<Packet> out;
    if (p.data.size() >= 4 && p.data[1] == 0xA0 && !(p.data.back() & 0x80))
      out.push_back(Packet{dev.module(), {0x03, 0xE0, 0x00}});
    return out;
  });
  Bytes value(50);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(sys.setName(value.data(), 50), aErrNone);
  std::vector<Bytes> packets = sent();
  ASSERT_EQ(packets.size(), 3u);
  const size_t sizes[] = {24, 24, 2};
  // Each sequence byte holds a packet counter in its low 7 bits, plus 0x80 while more packets
  // follow. 50 bytes split as 24+24+2, which gives 0x80, 0x81 and then 0x02 for the last packet.
  const uint8_t sequence[] = {0x80, 0x81, 0x02};
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(packets[i].begin(), packets[i].begin() + 3), (Bytes{0x03, 0xA0, 0x20}));
    // Three header bytes, the data and the sequence byte make sizes[i] + 4.
    EXPECT_EQ(packets[i].size(), sizes[i] + 4);
    EXPECT_EQ(packets[i].back(), sequence[i]);
    EXPECT_EQ(Bytes(packets[i].begin() + 3, packets[i].end() - 1),
              Bytes(value.begin() + at, value.begin() + at + sizes[i]));
    at += sizes[i];
  }
  dev.clear();
  ASSERT_EQ(sys.setName(nullptr, 0), aErrNone);
  // An empty name is still sent as one packet: the header and a last-packet sequence byte of 0.
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x03, 0xA0, 0x20, 0x00}}));
}

// The value of a bytes read in packets of up to 24 bytes with sequence bytes.
std::vector<Packet> bytesReply(uint8_t module, uint8_t command, uint8_t option, const Bytes& value) {
  std::vector<Packet> out;
  size_t sent = 0;
  uint8_t seq = 0;
  // The do-while yields one packet even for an empty value. For 30 bytes it yields 24 bytes with
  // sequence byte 0x80, then 6 bytes with 0x01.
  do {
    size_t n = std::min<size_t>(24, value.size() - sent);
    Bytes d{command, option, 0x00};
    d.insert(d.end(), value.begin() + sent, value.begin() + sent + n);
    sent += n;
    d.push_back(static_cast<uint8_t>((seq++ & 0x7F) | (sent < value.size() ? 0x80 : 0)));
    out.push_back(Packet{module, d});
  } while (sent < value.size());
  return out;
}

TEST_F(Exchange, BytesReadThatOverflowsLeavesNothingBehind) {
  SystemClass sys;
  sys.init(&module, 0);
  Bytes first(30, 'x'), second(5, 'y');
  int reads = 0;
  dev.setHandler([&](const Packet& p) {
    if (p.data != Bytes{0x03, 0x60, 0x20}) return std::vector<Packet>{};
    // reads++ makes the first request get 30 bytes and every later one get 5.
    return bytesReply(dev.module(), 0x03, 0x20, reads++ == 0 ? first : second);
  });
  uint8_t buffer[10];
  // count starts at 99, so the reset to 0 on failure is visible.
  unsigned int count = 99;
  EXPECT_EQ(sys.getName(buffer, sizeof buffer, &count), aErrMemory);
  EXPECT_EQ(count, 0u) << "the first 24-byte packet does not fit";
  // The rest of the overflowing value must not be taken for the next one.
  ASSERT_EQ(sys.getName(buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + count), second);
}

// A device whose bytes run never ends: once asked, it sends packets of the run
// with the continue bit set for as long as the test lives. The read stops at
// the packets its capacity needs plus one, with what fitted in the buffer, and
// the link is usable afterwards.
TEST_F(Exchange, BytesRunThatNeverEndsStopsAtTheCapacityPlusOnePacket) {
  SystemClass sys;
  sys.init(&module, 0);
  const struct {
    unsigned perPacket, capacity, count;  // count: the bytes the read keeps
  } cases[] = {
      {24, 10, 0},    // the first packet already does not fit
      {24, 100, 96},  // four whole packets fit, the fifth does not
      {5, 100, 30},   // short packets: six are taken (five for 100 bytes, and one)
      {0, 100, 0},    // empty packets that say more follow
  };
  // Outside the loop: the device's handler holds on to them until it is replaced.
  std::atomic<bool> asked{false}, stop{false};
  // The packet limit is the capacity counted in 24-byte packets, rounded up, plus one. Capacity
  // 100 gives 5 + 1 = 6 packets whatever their real size, so 6 packets of 5 bytes keep 30.
  for (const auto& c : cases) {
    asked = false;
    stop = false;
    dev.setHandler([&](const Packet& p) {
      if (p.data == Bytes{0x03, 0x60, 0x20}) asked = true;
      // The module-address request used after each case is answered with address 6.
      if (p.data == Bytes{0x03, 0x41, 0x20}) return std::vector<Packet>{Packet{dev.module(), {0x03, 0x01, 0x00, 6}}};
      return std::vector<Packet>{};
    });
    // The flood starts only once the bytes read has reached the device, then sends a continued
    // packet every 2 ms until stop is set. Checking stop while waiting lets join() return even if
    // the request never arrives.
    std::thread flood([&] {
      while (!asked && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (uint8_t seq = 0; !stop; ++seq) {
        Bytes d{0x03, 0x20, 0x00};
        d.insert(d.end(), c.perPacket, 'z');
        // 0x80 is always set, so no packet ever ends the run.
        d.push_back(static_cast<uint8_t>(0x80 | (seq & 0x7F)));
        dev.send(Packet{dev.module(), d});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The buffer is 50 bytes larger than the capacity passed in, so a write past the capacity
    // shows up as extra 'z' bytes.
    std::vector<uint8_t> buffer(c.capacity + 50, 0);
    unsigned int count = 99;
    const aErr err = sys.getName(buffer.data(), c.capacity, &count);
    // stop is set and the thread joined before the next case reuses asked, stop and c, which the
    // thread holds by reference.
    stop = true;
    flood.join();
    EXPECT_EQ(err, aErrOverrun) << c.perPacket << " bytes a packet, capacity " << c.capacity;
    EXPECT_EQ(count, c.count) << c.perPacket << " bytes a packet, capacity " << c.capacity;
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'z'), static_cast<long>(c.count)) << "nothing past the count";
    // An exchange after the flood: its reply comes after every packet of it.
    unsigned char address = 0;
    EXPECT_EQ(sys.getModule(&address), aErrNone);
    EXPECT_EQ(address, 6);
  }
  // A whole value is read whole again, nothing of the flood taken for it.
  const Bytes name{'n', 'a', 'm', 'e'};
  // Four bytes arrive in one packet with sequence byte 0, and they must come back exactly, with no
  // 'z' from the flood.
  dev.setHandler([&](const Packet& p) {
    if (p.data != Bytes{0x03, 0x60, 0x20}) return std::vector<Packet>{};
    return bytesReply(dev.module(), 0x03, 0x20, name);
  });
  uint8_t buffer[10];
  unsigned int count = 0;
  ASSERT_EQ(sys.getName(buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + count), name);
}

// Elements are 4 bytes and the capacity is 4 elements. 20 bytes would be five elements and 10
// bytes two and a half; both give aErrMemory. 8 bytes give exactly two elements.
TEST_F(Exchange, ListOfWholeElementsOnly) {
  USBSystemClass sys;
  sys.init(&module, 0);
  unsigned int list[4];
  unsigned int count = 0;
  for (size_t size : {20, 10}) {
    dev.setHandler([&, size](const Packet& p) {
      if (p.data != Bytes{0x26, 0x46, 0x20}) return std::vector<Packet>{};
      return bytesReply(dev.module(), 0x26, 0x06, Bytes(size, 1));
    });
    EXPECT_EQ(sys.getModeList(list, 4, &count), aErrMemory) << size << " bytes";
  }
  dev.setHandler([&](const Packet& p) {
    if (p.data != Bytes{0x26, 0x46, 0x20}) return std::vector<Packet>{};
    return bytesReply(dev.module(), 0x26, 0x06, Bytes{1, 0, 0, 0, 2, 0, 0, 0});
  });
  ASSERT_EQ(sys.getModeList(list, 4, &count), aErrNone);
  ASSERT_EQ(count, 2u);
  EntityClass e;
  for (unsigned int n : {10u, 12u}) {
    count = n;
    // getUEIBytesCheck turns a byte count into an element count in place. 12 bytes give 3
    // elements; 10 is not a multiple of 4 and gives aErrMemory.
    EXPECT_EQ(e.getUEIBytesCheck(&count, 4), n == 12 ? aErrNone : aErrMemory);
    if (n == 12) {
      EXPECT_EQ(count, 3u);
    }
  }
}

// Every call must be refused by its own checks before anything goes on the wire. One echo is
// exchanged afterwards, and since the device receives packets in order, sent() holding only the
// echo shows that none of the refused calls sent anything.
TEST_F(Exchange, RefusedBeforeAnythingIsSent) {
  PowerDeliveryClass pd;
  pd.init(&module, 0);
  I2CClass bus;
  bus.init(&module, 0);
  unsigned int u32 = 0;
  uint8_t buffer[28] = {};
  const struct {
    const char* what;
    std::function<aErr()> call;
    aErr expected;
  } cases[] = {
      {"power role 3", [&] { return pd.getPowerDataObject(1, 3, 5, &u32); }, aErrParam},
      {"rule index 64", [&] { return pd.setPowerDataObject(1, 64, 0); }, aErrParam},
      {"partner 2", [&] { return pd.getRequestDataObject(2, &u32); }, aErrParam},
      {"I2C read of 24 bytes", [&] { return bus.read(0x50, 24, buffer); }, aErrSize},
      {"I2C write of 24 bytes", [&] { return bus.write(0x50, 24, buffer); }, aErrSize},
      {"I2C speed 4", [&] { return bus.setSpeed(4); }, aErrParam},
      {"UEI support flags 0xC0", [&] { return module.hasUEI(3, 9, 0, 0xC0); }, aErrParam},
      {"UEI support flags 0x41", [&] { return module.hasUEI(3, 9, 0, 0x41); }, aErrParam},
      {"packet of 28 data bytes", [&] { return module.getLink()->sendPacket(6, 1, 28, buffer); }, aErrParam},
      {"odd module address", [&] { return module.getLink()->sendPacket(3, 1, 1, buffer); }, aErrPacket},
      {"module address 0", [&] { return module.getLink()->sendPacket(0, 1, 1, buffer); }, aErrPacket},
      {"null output", [&] { return pd.getPowerDataObject(0, 1, 0, nullptr); }, aErrParam},
      {"zero capacity",
       [&] {
         unsigned c;
         return pd.getPowerDataObjectList(&u32, 0, &c);
       },
       aErrParam},
  };
  // The cases use values just past what other tests accept: role 3 where 1 and 2 pack, rule 64
  // where 63 packs, partner 2 where 0 and 1 pack, a 28-byte payload where RawPackets sends 27, and
  // flags 0xC0 and 0x41 where the table accepts 0x40.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // An echo to know that everything before it has reached the device.
  const uint8_t ping = 0x55;
  answer({0x17, 0x55}, {{0x17, 0x55}});
  ASSERT_EQ(module.debug(&ping, 1), aErrNone);
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x17, 0x55}}));
}

TEST_F(Exchange, RawPackets) {
  Link* link = module.getLink();
  uint8_t data[27];
  for (uint8_t i = 0; i < 27; ++i) data[i] = i;
  ASSERT_EQ(link->sendPacket(6, 0x30, 27, data), aErrNone);
  ASSERT_TRUE(dev.waitReceived(1));
  // 27 data bytes plus the command byte arrive as a 28-byte payload.
  EXPECT_EQ(dev.received()[0].data.size(), 28u);
  // Match length 0 takes the first packet of any content.
  dev.send(Packet{6, {0x31, 1, 2}});
  uint8_t length = 0, out[28];
  // A null match with length 0 takes the next packet of any content, and length is then set to the
  // bytes received.
  ASSERT_EQ(link->receivePacket(6, nullptr, &length, out), aErrNone);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0x31, 1, 2}));
  const uint8_t match[] = {0x32};
  length = 1;
  // With one match byte the read waits for a packet starting with 0x32. None comes, because the
  // 0x31 packet was already taken.
  EXPECT_EQ(link->receivePacket(6, match, &length, out), aErrTimeout);
}

TEST_F(Exchange, AppResultArrivesLater) {
  AppClass app;
  app.init(&module, 0);
  // A stale result waits on the link from an earlier run; the new one comes
  // after the acknowledgement.
  dev.send(Packet{6, {0x05, 0x02, 0x00, 0, 0, 0, 1}});
  const uint8_t ping = 0x55;  // behind the stale result on the same stream
  answer({0x17, 0x55}, {{0x17, 0x55}});
  // The echo's reply comes after the stale packet, so once debug returns, the stale result is
  // already on the link before execute starts.
  ASSERT_EQ(module.debug(&ping, 1), aErrNone);
  answer({0x05, 0x81, 0x20, 0, 0, 0, 7}, {{0x05, 0xC1, 0x00}, {0x05, 0x02, 0x00, 0, 0, 0, 42}});
  unsigned int result = 0;
  // execute must pass over the stale value 1 and return 42, the result that follows the
  // acknowledgement.
  ASSERT_EQ(app.execute(7, &result, 0), aErrNone);
  EXPECT_EQ(result, 42u);
}

TEST(DataObjectAttributes, PackAndUnpackAgree) {
  for (uint8_t partner = 0; partner <= 1; ++partner)
    for (uint8_t role = 1; role <= 2; ++role)
      for (uint8_t rule : {0, 5, 63}) {
        // The outputs start at values that are not among the tested ones, so an output left
        // unwritten fails.
        uint8_t a = 0, p = 9, r = 9, i = 99;
        ASSERT_EQ(PowerDeliveryClass::packDataObjectAttributes(&a, partner, role, rule), aErrNone);
        ASSERT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(a, &p, &r, &i), aErrNone);
        EXPECT_EQ(p, partner);
        EXPECT_EQ(r, role);
        EXPECT_EQ(i, rule);
      }
  uint8_t a = 0;
  ASSERT_EQ(PowerDeliveryClass::packDataObjectAttributes(&a, 1, 2, 5), aErrNone);
  EXPECT_EQ(a, 0xC5);
  // A null partner output is refused with aErrParam.
  EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(a, nullptr, &a, &a), aErrParam);
}

}  // namespace
