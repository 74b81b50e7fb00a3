/* The HID access under the i.MX loader's HID transport: one table of procedures
 * ("ops") that opens the boot ROM's HID device by vendor and product id and moves
 * its reports. Two tables exist: hidapi for real devices (sdp::hidapiOps) and a
 * simulated device reached over a Unix-domain socket (sdp::simHidOps), chosen by
 * sdp::hidOps from the environment:
 *   CORELATCH_HID_BUS=PATH   the simulated device listening at PATH
 *                            (corelatch-sim --sdp --hid-bus PATH)
 *   unset or empty           hidapi
 *
 * The simulated device protocol. One SOCK_SEQPACKET connection per open device;
 * every message is one packet whose first byte is its kind. Integers are
 * little-endian.
 *   host -> device  'O' vendor id (u16) product id (u16)
 *                                        open: the first message of a connection
 *   device -> host  'o' status (u8: 0 opened, 1 no device with these ids)
 *   host -> device  'W' report           one output report, its report ID first
 *                                        (1: a 16-byte command, 2: up to 1024
 *                                        data bytes); no answer
 *   device -> host  'R' report           one input report, its ID first (3: the
 *                                        4-byte mode word, 4: the status word
 *                                        and padding to 64 bytes)
 * A device that went away shows as a closed connection. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdp {

struct HidOps {
  // "hidapi" or "simulated HID".
  const char* name;
  // Prepares the HID layer (once per open transport); false when it cannot be used.
  bool (*init)();
  // Opens the first device with these ids; null when there is none.
  void* (*open)(uint16_t vendorId, uint16_t productId);
  // Sends one output report (bytes[0] the report ID). Answers the bytes
  // written, -1 on failure.
  int (*write)(void* handle, const uint8_t* bytes, size_t count);
  // Takes one input report within timeoutMs into buffer (report ID first, cut
  // to size). Answers its length, 0 when none came in time, -1 on failure.
  int (*read)(void* handle, uint8_t* buffer, size_t size, int timeoutMs);
  void (*close)(void* handle);
  // Releases what init prepared.
  void (*exit)();
};

// The table CORELATCH_HID_BUS selects (read at each call).
const HidOps* hidOps();
const HidOps* hidapiOps();
const HidOps* simHidOps();

}  // namespace sdp
