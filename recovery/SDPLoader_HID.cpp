// The SDP transport over USB HID, through the HID ops table (SDPHid.h): hidapi
// for real devices, the simulated device when CORELATCH_HID_BUS is set.
#include "output/DebugLog.h"
#include "recovery/SDPHid.h"
#include "recovery/SDPLoader.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendorId_(vendorId), productId_(productId) {}

// A null ops_ means open never ran, so there is nothing to release; the handle is closed before
// the HID layer is exited.
HID_SDPLoader::~HID_SDPLoader() {
  if (!ops_) return;
  if (handle_) ops_->close(handle_);
  if (initialised_) ops_->exit();
}

// Open is a no-op once a handle exists. The ops table is chosen at the first open and kept, and a
// failed init leaves initialised_ false so the next open tries init again.
bool HID_SDPLoader::open() {
  if (handle_) return true;
  if (!ops_) ops_ = sdp::hidOps();
  if (!initialised_) {
    if (!ops_->init()) return false;
    initialised_ = true;
  }
  handle_ = ops_->open(vendorId_, productId_);
  debugLog(DEBUG_iMXSerial, "handle: %p\n", handle_);
  return handle_ != nullptr;
}

int HID_SDPLoader::write(const std::vector<uint8_t>& bytes) {
  // An empty vector is refused because bytes[0] must carry the report ID.
  if (!handle_ || bytes.empty()) return -1;
  return ops_->write(handle_, bytes.data(), bytes.size());
}

// Each report is awaited up to timeoutMs, and the loop ends at the first read that brings none or
// fails, so a failure is not reported. Report 3 then report 4 append 5 + 65 = 70 bytes,
// kHidResponseSize.
int HID_SDPLoader::read(std::vector<uint8_t>& bytes, int timeoutMs) {
  if (!handle_) return 0;
  int total = 0;
  for (int reports = 0; reports < sdp::kMaxReportsPerRead; ++reports) {
    uint8_t report[sdp::kHidReportSize] = {};
    int n = ops_->read(handle_, report, sizeof report, timeoutMs);
    if (n <= 0) break;
    total += sdp::appendHidReport(bytes, report, static_cast<size_t>(n));
  }
  return total;
}

bool HID_SDPLoader::getWord(const std::vector<uint8_t>& response, unsigned index, uint32_t* word) {
  return sdp::hidWord(response, index, word);
}
