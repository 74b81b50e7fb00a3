// Streams a device's firmware version into a callback through the object
// interface, reads the streamed value without asking the device, then writes a
// store slot and reads it back.
//
//   stream_and_slot <address> <port>
//
// Prints one line: "streamed firmware X.Y.Z, N samples; slot 0.0 holds 40 bytes".
#include <arpa/inet.h>

#include <CoreLatch.h>
#include <aVersion.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace CoreLatch;

namespace {

constexpr unsigned char kSystemVersion = 7;  // the system entity's firmware version option

// Called on the link's callback thread for every sample.
uint8_t onSample(const aPacket* packet, void* reference) {
  unsigned int value = 0;
  if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone)
    static_cast<std::atomic<int>*>(reference)->fetch_add(1);
  return 0;
}

int fail(const char* program, const char* what, aErr err) {
  std::fprintf(stderr, "%s: %s: [%d, %s]\n", program, what, static_cast<int>(err), aError_GetErrorText(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <address> <port>\n", argv[0]);
    return 2;
  }
  in_addr address{};
  if (inet_pton(AF_INET, argv[1], &address) != 1) {
    std::fprintf(stderr, "%s: not an IPv4 address: %s\n", argv[0], argv[1]);
    return 2;
  }
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ip_address = address.s_addr;
  spec.ip_port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));

  Module module(6, static_cast<unsigned char>(0));
  aEtherConfig direct;
  direct.enabled = false;  // a direct link, not shared with other processes
  direct.fallback = false;
  module.setConfig(direct);
  if (aErr err = module.connectFromSpec(spec)) return fail(argv[0], "connect", err);

  SystemClass system;
  system.init(&module, 0);
  std::atomic<int> samples{0};
  if (aErr err = system.registerOptionCallback(kSystemVersion, true, onSample, &samples))
    return fail(argv[0], "stream enable", err);
  for (int i = 0; i < 500 && samples < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (samples < 3) {
    std::fprintf(stderr, "%s: no samples came\n", argv[0]);
    return 1;
  }
  // While the option streams, the getter answers from the link's cache.
  unsigned int version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone && err != aErrStreamStale) return fail(argv[0], "cached version", err);
  const int seen = samples;
  // Once this returns no callback runs any more: `samples` may go.
  if ((err = system.registerOptionCallback(kSystemVersion, false, nullptr, nullptr)))
    return fail(argv[0], "stream disable", err);

  StoreClass store;
  store.init(&module, 0);
  unsigned char data[40], back[64];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 7);
  if ((err = store.loadSlot(0, data, sizeof data))) return fail(argv[0], "load slot", err);
  unsigned int length = 0;
  if ((err = store.unloadSlot(0, sizeof back, back, &length))) return fail(argv[0], "unload slot", err);
  if (length != sizeof data || std::memcmp(back, data, sizeof data) != 0) {
    std::fprintf(stderr, "%s: the slot gave back %u other bytes\n", argv[0], length);
    return 1;
  }

  char text[32];
  aVersion_ParseString(version, text, sizeof text);
  std::printf("streamed firmware %s, %d samples; slot 0.0 holds %u bytes\n", text, seen, length);
  return 0;
}
