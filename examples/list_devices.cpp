// Lists CoreLatch devices with their firmware through the object interface: every
// device the USB search finds, then the network device at ADDRESS PORT. Each one
// is connected to directly (no sharing server) and asked through its system
// entity for its serial number, model, firmware version and build.
//
//   list_devices ADDRESS PORT
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CoreLatch.h"
#include "aDiscovery.h"
#include "aError.h"
#include "aVersion.h"

using namespace CoreLatch;

namespace {

uint8_t collect(const linkSpec* spec, bool* found, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *found = true;
  return 1;  // go on searching
}

// Connects, reads the system entity and prints one line; answers the first error.
aErr show(const linkSpec& spec, const char* transport) {
  Module module(0, static_cast<unsigned char>(0));
  aEtherConfig config;
  config.enabled = false;  // talk to the device itself, no sharing server
  config.fallback = false;
  aErr err = module.setConfig(config);
  if (err == aErrNone) err = module.connectFromSpec(spec);
  if (err != aErrNone) return err;

  SystemClass system;
  system.init(&module, 0);
  unsigned int serial = 0, version = 0, build = 0;
  unsigned char model = 0;
  if ((err = system.getSerialNumber(&serial)) == aErrNone && (err = system.getModel(&model)) == aErrNone &&
      (err = system.getVersion(&version)) == aErrNone && (err = system.getBuild(&build)) == aErrNone) {
    char text[32];
    aVersion_ParseString(version, text, sizeof text);
    std::printf("%-4s %08X model %-3u firmware %s build %u\n", transport, serial, model, text, build);
  }
  module.disconnect();
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: list_devices ADDRESS PORT\n");
    return 2;
  }
  linkSpec network{};
  network.type = TCPIP;
  if (inet_pton(AF_INET, argv[1], &network.ip_address) != 1) {
    std::fprintf(stderr, "list_devices: %s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  network.ip_port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));

  std::vector<linkSpec> usb;
  aDiscovery_EnumerateModules(USB, collect, &usb, 0);
  int failures = 0;
  for (const linkSpec& spec : usb) {
    const aErr err = show(spec, "USB");
    if (err != aErrNone) {
      std::printf("USB  %08X error [%d, %s]\n", spec.serial_num, err, aError_GetErrorText(err));
      ++failures;
    }
  }
  const aErr err = show(network, "TCP");
  if (err != aErrNone) {
    std::fprintf(stderr, "list_devices: %s:%s: [%d, %s]\n", argv[1], argv[2], err, aError_GetErrorText(err));
    ++failures;
  }
  return failures ? 1 : 0;
}
