// The in-process device of the sharing server's protocol edge cases the
// simulator cannot show: it answers model requests (unless told not to), the
// echo command 0x17, bytes runs and stream commands, and the test sends it
// stream samples and heartbeats.
#pragma once

#include <chrono>
#include <thread>

#include "FakeTcpDevice.h"

namespace sharingtest {

class FakeDevice : public cltest::FakeTcpDevice {
 public:
  static constexpr uint8_t kModule = 6;
  static constexpr uint8_t kModel = 13;
  // A UEI command whose bytes-run sets the device acknowledges after the last packet.
  static constexpr uint8_t kBytesCommand = 0x20;

  // lateModelMs: the first model request is answered only after this long.
  explicit FakeDevice(bool answerModel = true, int lateModelMs = 0) : FakeTcpDevice(kModule) {
    setHandler([answerModel, lateModelMs, late = lateModelMs > 0](const Packet& p) mutable -> std::vector<Packet> {
      const Bytes& d = p.data;
      if (p.address != kModule) return {};
      if (d.size() == 3 && d[0] == 0x03 && d[1] == 0x48 && answerModel) {
        if (late) std::this_thread::sleep_for(std::chrono::milliseconds(lateModelMs));
        late = false;
        return {{kModule, {0x03, 0x08, 0x00, kModel}}};
      }
      if (!d.empty() && d[0] == 0x17) return {p};
      if (d.size() >= 3 && d[0] == kBytesCommand && !(d.back() & 0x80))
        return {{kModule, {kBytesCommand, static_cast<uint8_t>(d[1] | 0xC0), 0x00}}};
      if (d.size() >= 3 && d[0] == 0x5D) return {{kModule, {0x5D, static_cast<uint8_t>(d[1] | 0xC0), 0x00}}};
      return {};
    });
  }

  // A stream sample of the system entity (command 3, option 2, index 0) with value v.
  static Packet sample(uint8_t v) { return {kModule, {0x03, 0x02, 0x40, 0x00, v}}; }
  static Packet heartbeat() { return {kModule, {0x00, 0x01}}; }
};

}  // namespace sharingtest
