// Real HID devices through hidapi (hidraw backend).
#include <hidapi/hidapi.h>

#include <cstdlib>

#include "recovery/SDPHid.h"

namespace sdp {

namespace {

// hid_init answers 0 on success, so any other value makes init report that hidapi cannot be used.
bool hidapiInit() { return hid_init() == 0; }

// A null serial number makes hid_open take the first device with these ids; it answers null when
// none is attached.
void* hidapiOpen(uint16_t vendorId, uint16_t productId) { return hid_open(vendorId, productId, nullptr); }

int hidapiWrite(void* handle, const uint8_t* bytes, size_t count) {
  return hid_write(static_cast<hid_device*>(handle), bytes, count);
}

int hidapiRead(void* handle, uint8_t* buffer, size_t size, int timeoutMs) {
  return hid_read_timeout(static_cast<hid_device*>(handle), buffer, size, timeoutMs);
}

void hidapiClose(void* handle) { hid_close(static_cast<hid_device*>(handle)); }

void hidapiExit() { hid_exit(); }

// The initialiser follows the field order of HidOps: name, init, open, write, read, close, exit.
const HidOps kHidapiOps = {"hidapi", hidapiInit, hidapiOpen, hidapiWrite, hidapiRead, hidapiClose, hidapiExit};

}  // namespace

const HidOps* hidapiOps() { return &kHidapiOps; }

const HidOps* hidOps() {
  // The variable is read at every call; set but empty still selects hidapi.
  const char* bus = std::getenv("CORELATCH_HID_BUS");
  return bus && *bus ? simHidOps() : hidapiOps();
}

}  // namespace sdp
