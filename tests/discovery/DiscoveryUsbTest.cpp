// The USB search against devices on the simulated bus, and how it reads serial
// numbers and models.
#include <gtest/gtest.h>

#include "../usb/UsbTestSupport.h"
#include "DiscoveryTestSupport.h"
#include "internal/aDiscoveryScan.h"

using disctest::collect;
using disctest::Collected;

namespace {

// Of the six devices given plus the simulator's own, only three come back in bus order: the
// repeated 40F5849A, serial 0, the unreadable device and the one without the vendor interface are
// all left out.
TEST(UsbDiscovery, EachDeviceOfTheBusOnceInBusOrder) {
  // The simulator's first device is 40F5849A, model 13 (product 0x000D).
  usbtest::Bus bus({"--heartbeat", "0", "--usb-device", "1234ABCD", "--usb-device", "40F5849A",  // again
                    "--usb-device", "0",                                                          // serial 0
                    "--usb-device", "0BADBEEF", "--usb-unreadable", "0BADBEEF",                    // no access
                    "--usb-device", "0C0FFEE0", "--usb-no-vendor-interface", "0C0FFEE0",           // other function
                    "--usb-device", "00000007"});
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &c, 0), 3);
  ASSERT_EQ(c.specs.size(), 3u);
  const uint32_t expected[] = {0x40F5849A, 0x1234ABCD, 0x00000007};
  for (size_t i = 0; i < 3; ++i) {
    // A byte comparison with a zero-initialized spec requires every field not set here to be zero;
    // usb_id holds the same value as the serial number.
    linkSpec want{};
    want.type = USB;
    want.serial_num = expected[i];
    want.model = 13;
    want.usb_id = expected[i];
    EXPECT_EQ(memcmp(&c.specs[i], &want, sizeof want), 0) << "device " << i;
  }
}

// With the simulator's own device the bus holds three. The count is the number of calls that set
// found, and answering 0 ends the search after that call: {true, 2} gives two calls and 2.
TEST(UsbDiscovery, CallbackEndsTheSearchAndDecidesTheCount) {
  usbtest::Bus bus({"--heartbeat", "0", "--usb-device", "1234ABCD", "--usb-device", "00000007"});
  struct Case {
    bool markFound;
    size_t stopAfter;
    size_t calls;
    uint8_t answer;
  } cases[] = {{true, 1, 1, 1}, {false, 1, 1, 0}, {true, 2, 2, 2}, {false, 0, 3, 0}, {true, 0, 3, 3}};
  for (const Case& k : cases) {
    Collected c;
    c.markFound = k.markFound;
    c.stopAfter = k.stopAfter;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &c, 0), k.answer) << k.markFound << " " << k.stopAfter;
    EXPECT_EQ(c.specs.size(), k.calls) << k.markFound << " " << k.stopAfter;
  }
}

TEST(UsbDiscovery, FindersCopyTheRightDevice) {
  usbtest::Bus bus({"--heartbeat", "0", "--usb-device", "1234ABCD"});
  // The first module is the simulator's own device, ahead of 1234ABCD; each finder returns a copy
  // that is freed with aLinkSpec_Destroy.
  linkSpec* first = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->serial_num, 0x40F5849Au);
  aLinkSpec_Destroy(&first);
  linkSpec* second = aDiscovery_FindModule(USB, 0x1234ABCD, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, USB);
  EXPECT_EQ(second->usb_id, 0x1234ABCDu);
  aLinkSpec_Destroy(&second);
  EXPECT_EQ(aDiscovery_FindModule(USB, 0x0BADBEEF, 0), nullptr);
}

TEST(UsbDiscovery, NothingToSearchAnswersAtOnce) {
  usbtest::Bus bus({"--heartbeat", "0"});
  Collected c;
  // Types 0, SERIAL and 8 are not searched, and a null callback gives 0 even though the bus holds
  // a device.
  EXPECT_EQ(aDiscovery_EnumerateModules(0, collect, &c, 0), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, collect, &c, 0), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(8, collect, &c, 0), 0);
  EXPECT_TRUE(c.specs.empty());
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
  EXPECT_EQ(aDiscovery_FindFirstModule(SERIAL, 0), nullptr);
}

TEST(UsbDiscovery, SerialNumberStrings) {
  struct Case {
    const char* text;
    uint32_t serial;
  } cases[] = {
      {"40F5849A", 0x40F5849A}, {"40f5849a", 0x40F5849A}, {"7", 7},           {"RFICB1234.A", 1234},
      {"RFICB4294967295.A", 0xFFFFFFFF},                  {"RFICB4294967296.A", 0},  // beyond 32 bits
      {"RFICB.A", 0},           {"RFICB12x4.A", 0},       {"XYZ1234.A", 0},   {"40F5849A.A", 0},
      {"140F5849A", 0},         {"40F5-849", 0},          {"", 0},            {"00000000", 0},
  };
  // Up to eight hex digits in either case read as hex; the RFICB form takes decimal digits before
  // .A and gives 0 past 32 bits; any other shape, empty text or all zeros gives 0.
  for (const Case& k : cases) EXPECT_EQ(aDiscovery_SerialFromUSBText(k.text), k.serial) << k.text;
  EXPECT_EQ(aDiscovery_SerialFromUSBText(nullptr), 0u);
}

TEST(UsbDiscovery, ProductIdsAndModels) {
  struct Case {
    uint16_t product;
    bool device;
    uint32_t model;
  } cases[] = {{0x0013, true, 0x13}, {0x0000, true, 0}, {0x00FF, true, 0xFF}, {0x0113, true, 0}, {0x0FFF, true, 0},
               {0x1013, false, 0}};
  // 0x0113 and 0x0FFF count as device products yet give model 0, so here only values up to 0xFF
  // pass straight through as the model; 0x1013 is not a device product.
  for (const Case& k : cases) {
    EXPECT_EQ(aDiscovery_IsDeviceProduct(k.product), k.device) << k.product;
    if (k.device) {
      EXPECT_EQ(aDiscovery_ModelFromProduct(k.product), k.model) << k.product;
    }
  }
}

}  // namespace
