// Connecting by serial number: discovery finds the device on the simulated USB
// bus, the module connects to it and learns its address.
#include <gtest/gtest.h>

#include "../usb/UsbTestSupport.h"
#include "ObjectsTestSupport.h"
#include "TestSupport.h"

using namespace CoreLatch;

namespace {

using objtest::kSerial;

using objtest::deviceFile;

// Two devices sit on the simulated bus, the second with another serial, so connect(USB, kSerial)
// must pick the right one. The module then adopts address 6 and reports that serial both to the
// serial read and in its link specifier.
TEST(ConnectBySerialNumber, DiscoveryFindsTheDeviceOrAnswersNotFound) {
  usbtest::Bus bus({"--device", deviceFile(), "--usb-device", "0BADC0DE"});
  Module module(2, static_cast<unsigned char>(0));
  ASSERT_EQ(module.setConfig(objtest::direct()), aErrNone);
  ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
  EXPECT_EQ(module.getModuleAddress(), 6);
  SystemClass sys;
  sys.init(&module, 0);
  unsigned int serial = 0;
  ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  linkSpec spec{};
  ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, USB);
  EXPECT_EQ(spec.serial_num, kSerial);
  module.disconnect();

  // Serial number 0: the first device of the model (13), or none of model 99.
  Module anyOfModel(2, static_cast<unsigned char>(13));
  ASSERT_EQ(anyOfModel.setConfig(objtest::direct()), aErrNone);
  ASSERT_EQ(anyOfModel.discoverAndConnect(USB, 0), aErrNone);
  anyOfModel.disconnect();
  Module otherModel(2, static_cast<unsigned char>(99));
  ASSERT_EQ(otherModel.setConfig(objtest::direct()), aErrNone);
  EXPECT_EQ(otherModel.discoverAndConnect(USB, 0), aErrNotFound);
  // An explicit serial that no device has also gives aErrNotFound.
  EXPECT_EQ(otherModel.connect(USB, 0x12345678), aErrNotFound);
}

// The example program takes the bus path from CORELATCH_USB_BUS and must exit 0 after printing the
// serial it found.
TEST(ConnectBySerialNumber, ExampleProgramFindsTheDeviceOnUsb) {
  usbtest::Bus bus({"--device", deviceFile()});
  cltest::RunOptions options;
  options.setEnv["CORELATCH_USB_BUS"] = bus.path();
  const cltest::RunResult run = cltest::runProgram(cltest::binPath("objects-example"), {"40F5849A"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("serial number 40F5849A\n"), std::string::npos) << run.out;
}

}  // namespace
