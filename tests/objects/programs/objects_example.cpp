// A user's program of the object interface: it links only libcorelatch.so and
// includes only the public headers. It connects to a device by serial number,
// reads and writes entities of several classes and prints what it did.
//
//   objects-example SERIAL [ADDRESS:PORT]
// With ADDRESS:PORT the device is reached over TCP/IP there; without, it is
// looked for over USB.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreLatch.h"

using namespace CoreLatch;

namespace {

// Reports the failed step on stderr with the error number and its text, and gives exit status 1;
// usage errors exit with 2 instead.
int fail(const char* what, aErr err) {
  std::fprintf(stderr, "objects-example: %s failed: [%d, %s]\n", what, err, aError_GetErrorText(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: objects-example SERIAL [ADDRESS:PORT]\n");
    return 2;
  }
  // The serial number is read as hexadecimal, so an argument of 1A2B gives 0x1A2B. It is later
  // compared with the number the device reports.
  const unsigned int serial = static_cast<unsigned int>(std::strtoul(argv[1], nullptr, 16));
  Module module(2, static_cast<unsigned char>(0));
  // The configuration, with enabled and fallback both off, is set on the module before either
  // connect call.
  aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  aErr err = module.setConfig(config);
  if (err != aErrNone) return fail("configuration", err);

  if (argc == 3) {
    const std::string where = argv[2];
    // The last colon splits ADDRESS from PORT. The address must be dotted IPv4 text, and the port
    // is read as decimal.
    const size_t colon = where.rfind(':');
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    if (colon == std::string::npos || inet_pton(AF_INET, where.substr(0, colon).c_str(), &spec.ip_address) != 1) {
      std::fprintf(stderr, "objects-example: ADDRESS:PORT expected, not %s\n", argv[2]);
      return 2;
    }
    spec.ip_port = static_cast<uint32_t>(std::strtoul(where.c_str() + colon + 1, nullptr, 10));
    err = module.connectFromSpec(spec);
  } else {
    err = module.connect(USB, serial);
  }
  if (err != aErrNone) return fail("connect", err);
  std::printf("connected to module %d\n", module.getModuleAddress());

  SystemClass system;
  system.init(&module, 0);
  unsigned int number = 0;
  if ((err = system.getSerialNumber(&number)) != aErrNone) return fail("SystemClass::getSerialNumber", err);
  std::printf("serial number %08X\n", number);
  // Connecting by serial number is not taken as proof: the number the device reports must equal
  // the one asked for, or the program exits with 1.
  if (number != serial) {
    std::fprintf(stderr, "objects-example: the device answers serial number %08X\n", number);
    return 1;
  }

  PortClass port;
  port.init(&module, 1);
  unsigned char enabled = 0;
  if ((err = port.setEnabled(1)) != aErrNone) return fail("PortClass::setEnabled", err);
  if ((err = port.getEnabled(&enabled)) != aErrNone) return fail("PortClass::getEnabled", err);
  const char name[] = "charger";
  unsigned char got[64];
  unsigned int count = 0;
  // The name is sent without its terminating NUL (sizeof name - 1, so 7 bytes). getName reports
  // the length it returned in count, and the print uses %.*s so that only those count bytes of got
  // are shown.
  if ((err = port.setName(reinterpret_cast<const unsigned char*>(name), sizeof name - 1)) != aErrNone)
    return fail("PortClass::setName", err);
  if ((err = port.getName(got, sizeof got, &count)) != aErrNone) return fail("PortClass::getName", err);
  std::printf("port 1 enabled %d name %.*s\n", enabled, static_cast<int>(count), reinterpret_cast<char*>(got));

  RailClass rail;
  rail.init(&module, 0);
  int microvolts = 0;
  // The set point is a signed value, here a negative one, and is read back after the write.
  if ((err = rail.setVoltageSetpoint(-3300000)) != aErrNone) return fail("RailClass::setVoltageSetpoint", err);
  if ((err = rail.getVoltageSetpoint(&microvolts)) != aErrNone) return fail("RailClass::getVoltageSetpoint", err);
  std::printf("rail 0 set point %d\n", microvolts);

  USBClass hub;
  hub.init(&module, 0);
  int current = 0;
  if ((err = hub.getPortCurrent(2, &current)) != aErrNone) return fail("USBClass::getPortCurrent", err);
  std::printf("hub port 2 current %d\n", current);

  module.disconnect();
  return 0;
}
