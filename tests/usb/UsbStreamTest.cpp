// The USB stream against the simulated bus, and the libusb backend on a machine
// without CoreLatch devices.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "UsbTestSupport.h"
#include "internal/aStreamInternal.h"
#include "internal/aUSB.h"

using linktest::kSerial;
using usbtest::Bus;

namespace {

// Destroys the stream when the test leaves scope, so a failed ASSERT does not leave the device
// held for the next test.
struct StreamHold {
  aStream* stream = nullptr;
  ~StreamHold() {
    if (stream) aStream_Destroy(&stream);
  }
};

// The request the device answers with serialReply.
const std::vector<uint8_t> kSerialRequest = {0x06, 0x03, 0x03, 0x49, 0x20};

// Nine bytes with the serial number in the last four, high byte first; 0x40F5849A ends the reply
// with 40 F5 84 9A.
std::vector<uint8_t> serialReply(uint32_t serial) {
  return {0x06,           0x07, 0x03, 0x09, 0x00, uint8_t(serial >> 24), uint8_t(serial >> 16), uint8_t(serial >> 8),
          uint8_t(serial)};
}

// Reads until the bytes of the serial-number reply have come, bounded.
bool readSerialReply(aStream* s, uint32_t serial) {
  std::vector<uint8_t> want = serialReply(serial);
  std::vector<uint8_t> got;
  // Each of the 200 one-byte reads counts as an attempt, NotReady included, so a device that never
  // answers ends in false instead of a hang.
  for (int i = 0; i < 200; ++i) {
    uint8_t b = 0;
    aErr err = aStream_Read(s, &b, 1);
    if (err == aErrNotReady) continue;
    if (err != aErrNone) return false;
    got.push_back(b);
    // Compares only the tail, so bytes that arrive before the reply are skipped.
    if (got.size() >= want.size() && std::equal(want.begin(), want.end(), got.end() - want.size())) return true;
  }
  return false;
}

TEST(UsbStream, OpensBySerialNumberAndMovesBytesBothWays) {
  Bus bus({"--heartbeat", "0"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  ASSERT_NE(h.stream, nullptr);
  EXPECT_GE(bus.sim().waitFor("usb-open 40F5849A in"), 0);
  ASSERT_EQ(aStream_Write(h.stream, kSerialRequest.data(), kSerialRequest.size()), aErrNone);
  EXPECT_TRUE(readSerialReply(h.stream, kSerial));
}

TEST(UsbStream, RefusesWhatItCannotOpen) {
  Bus bus({"--heartbeat", "0"});
  // Preset to a non-null value so the test can see that a failed create clears the output.
  aStream* s = reinterpret_cast<aStream*>(1);
  EXPECT_EQ(aStream_CreateUSB(0x12345678, &s), aErrNotFound);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);

  // One holder at a time; the device is free again once the holder lets go.
  StreamHold first;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &first.stream), aErrNone);
  aStream* second = nullptr;
  // A second create while the first stream is open answers Busy and leaves its output null.
  EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy);
  EXPECT_EQ(second, nullptr);
  size_t from = bus.sim().mark();
  aStream_Destroy(&first.stream);
  // Both endpoints must be released before the device is opened again.
  ASSERT_GE(bus.sim().waitFor("usb-close 40F5849A out", from), 0);
  ASSERT_GE(bus.sim().waitFor("usb-close 40F5849A in", from), 0);
  EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrNone);
  aStream_Destroy(&second);
}

TEST(UsbStream, InterfaceWithIsochronousEndpointIsRefused) {
  Bus bus({"--usb-isochronous"});
  aStream* s = nullptr;
  // An unusable interface is an initialization error, not NotFound.
  EXPECT_EQ(aStream_CreateUSB(kSerial, &s), aErrInitialization);
  EXPECT_EQ(s, nullptr);
}

TEST(UsbStream, ReadOfASilentDeviceAnswersNotReady) {
  Bus bus({"--silent"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  uint8_t b = 0x5A;
  EXPECT_EQ(aStream_Read(h.stream, &b, 1), aErrNotReady);
  // A NotReady read leaves the caller's buffer untouched.
  EXPECT_EQ(b, 0x5A);
}

// A link's stop cancels the read its receive thread waits in. The cancel is
// never lost: made before the read, it ends that read; it ends one read only.
TEST(UsbStream, CancelEndsAReadOnceWhetherMadeBeforeOrDuringIt) {
  Bus bus({"--silent"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  uint8_t b = 0x5A;
  // Cancelled before any read: the next read returns Cancel, and the one after is NotReady again,
  // so a cancel ends exactly one read.
  aStream_CancelRead(h.stream);
  EXPECT_EQ(aStream_Read(h.stream, &b, 1), aErrCancel);
  EXPECT_EQ(aStream_Read(h.stream, &b, 1), aErrNotReady);

  // From another thread, while reads of the silent device wait in turn.
  auto reading = std::async(std::launch::async, [&] {
    uint8_t c = 0;
    aErr err = aErrNotReady;
    // Reads repeat while the device stays silent; the loop stops at the first result other than
    // NotReady.
    for (int i = 0; i < 30 && err == aErrNotReady; ++i) err = aStream_Read(h.stream, &c, 1);
    return err;
  });
  // The 50 ms pause lets the thread be inside a read or between two; either way the cancel must
  // end it with Cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  aStream_CancelRead(h.stream);
  EXPECT_EQ(reading.get(), aErrCancel);
  // b still holds the value from the first part, untouched by the cancelled read.
  EXPECT_EQ(b, 0x5A);
}

TEST(UsbStream, EmptyInPacketHandsOutNoByte) {
  Bus bus({"--usb-empty-packets", "--heartbeat", "0"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  ASSERT_EQ(aStream_Write(h.stream, kSerialRequest.data(), kSerialRequest.size()), aErrNone);
  // The empty packet comes first; it hands out no byte, so the first byte read
  // is the first of the reply.
  uint8_t b = 0x5A;
  aErr err = aErrNotReady;
  for (int i = 0; i < 10 && err == aErrNotReady; ++i) err = aStream_Read(h.stream, &b, 1);
  ASSERT_EQ(err, aErrNone);
  std::vector<uint8_t> got{b};
  // Collects up to nine bytes, the length of serialReply, retrying NotReady reads.
  for (int i = 0; i < 20 && got.size() < 9; ++i) {
    err = aStream_Read(h.stream, &b, 1);
    if (err == aErrNone) got.push_back(b);
  }
  EXPECT_EQ(got, serialReply(kSerial));
}

// The OUT transfers a write makes, as the device saw them.
std::vector<std::string> outTransfers(linktest::Sim& sim, size_t from) {
  std::vector<std::string> out;
  std::vector<std::string> lines = sim.proc().lines();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind("usb-out ", 0) == 0) out.push_back(lines[i].substr(8));
  return out;
}

TEST(UsbStream, WritesGoOutInMaxPacketPieces) {
  struct Case {
    const char* maxPacket;
    uint32_t bytes;
    std::vector<std::string> transfers;
  };
  const Case cases[] = {
      {"512", 1100, {"511 taken 511", "511 taken 511", "78 taken 78"}},
      {"64", 130, {"64 taken 64", "64 taken 64", "2 taken 2"}},
      {"64", 30, {"30 taken 30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.maxPacket) + " / " + std::to_string(c.bytes));
    Bus bus({"--usb-max-packet", c.maxPacket, "--heartbeat", "0"});
    StreamHold h;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
    // Zeros: bytes the device skips as no packet.
    std::vector<uint8_t> data(c.bytes, 0);
    size_t from = bus.sim().mark();
    ASSERT_EQ(aStream_Write(h.stream, data.data(), c.bytes), aErrNone);
    std::string last = "usb-out " + c.transfers.back();
    // The last transfer line cannot come before index from + count - 1, so the wait starts there.
    ASSERT_GE(bus.sim().waitFor(last, from + c.transfers.size() - 1), 0);
    EXPECT_EQ(outTransfers(bus.sim(), from), c.transfers);
  }
}

TEST(UsbStream, PartlyTakenPiecesGoOnWithTheRestOnly) {
  Bus bus({"--usb-out-limit", "2", "--heartbeat", "0"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  size_t from = bus.sim().mark();
  ASSERT_EQ(aStream_Write(h.stream, kSerialRequest.data(), kSerialRequest.size()), aErrNone);
  // Had a piece been sent again whole, the device would have seen bytes twice.
  EXPECT_TRUE(readSerialReply(h.stream, kSerial));
  ASSERT_GE(bus.sim().waitFor("rx 06 03 03 49 20", from), 0);
  EXPECT_EQ(bus.sim().count("rx 06 03 03 49 20", from), 1u);
  // The device takes at most two bytes per transfer, so the five-byte request goes out as 2 + 2 +
  // 1, each retry carrying only the untaken rest.
  EXPECT_EQ(outTransfers(bus.sim(), from), (std::vector<std::string>{"5 taken 2", "3 taken 2", "1 taken 1"}));
}

TEST(UsbStream, DeviceThatTakesNothingFailsTheWriteAfterTenAttempts) {
  Bus bus({"--usb-out-limit", "0", "--heartbeat", "0"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  size_t from = bus.sim().mark();
  EXPECT_EQ(aStream_Write(h.stream, kSerialRequest.data(), kSerialRequest.size()), aErrWrite);
  // Every attempt was traced before it was answered; the tenth is the last.
  int tenth = -1;
  // Each wait starts just past the line found before it, so ten distinct attempts are found and
  // tenth ends at the last one's index.
  for (size_t at = from, i = 0; i < 10; ++i, at = static_cast<size_t>(tenth) + 1)
    ASSERT_GE(tenth = bus.sim().waitFor("usb-out 5 taken 0", at), 0);
  // Exactly ten attempts are made, with no eleventh after the write has failed.
  EXPECT_EQ(outTransfers(bus.sim(), from).size(), 10u);
}

TEST(UsbStream, UnpluggedDeviceFailsReadsAndWrites) {
  Bus bus({"--heartbeat", "0"});
  StreamHold h;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &h.stream), aErrNone);
  bus.unplug(kSerial);
  uint8_t b = 0;
  // After an unplug, both reads and writes answer IO, and a new create finds nothing.
  EXPECT_EQ(aStream_Read(h.stream, &b, 1), aErrIO);
  EXPECT_EQ(aStream_Write(h.stream, kSerialRequest.data(), kSerialRequest.size()), aErrIO);
  aStream* again = nullptr;
  EXPECT_EQ(aStream_CreateUSB(kSerial, &again), aErrNotFound);
}

TEST(UsbStream, BusListsEveryDeviceWithItsSerialNumber) {
  Bus bus({"--usb-device", "1234ABCD", "--usb-device", "00000007"});
  aUSBDeviceInfo found[4];
  uint32_t count = 0;
  ASSERT_EQ(aUSB_Ops()->list(found, 4, &count), aErrNone);
  // Devices are listed with the simulator's own device first, then in the order they were given.
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(found[0].serialText, "40F5849A");
  EXPECT_STREQ(found[1].serialText, "1234ABCD");
  EXPECT_STREQ(found[2].serialText, "00000007");
  bus.unplug(0x1234ABCD);
  // With room for one entry, count still reports both remaining devices.
  ASSERT_EQ(aUSB_Ops()->list(found, 1, &count), aErrNone);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(found[0].serialText, "40F5849A");
}

TEST(UsbStream, LibusbFindsNoCoreLatchDeviceHere) {
  // Without this variable the libusb backend is chosen; count is preset to 99 so the test can see
  // that list writes it.
  unsetenv("CORELATCH_USB_BUS");
  EXPECT_EQ(aUSB_Ops(), aUSB_LibusbOps());
  aUSBDeviceInfo found[4];
  uint32_t count = 99;
  EXPECT_EQ(aUSB_LibusbOps()->list(found, 4, &count), aErrNone);
  EXPECT_EQ(count, 0u);
  aStream* s = reinterpret_cast<aStream*>(1);
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNotFound);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
