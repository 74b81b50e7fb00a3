/*
 * Builds the liveloader's USB device description and runs it on the simulated bus once the ROM
 * jumps into RAM. liveloaderDescription adds an identifier option and a reset option to the system
 * entity; start creates and opens the bus only once, and the RomPort methods forward polling,
 * servicing and timeouts to that bus, doing nothing until it exists.
 */
#include "SimLiveloader.h"

#include <time.h>

#include "SimUsb.h"

namespace sim {

namespace {

// Monotonic milliseconds cut to 32 bits, wrapping after about 49.7 days; this is the only clock
// the bus is given here.
uint32_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kIdentifierOption = 39;

// Most significant byte first: 0x0A1B2C3D gives 0A 1B 2C 3D.
std::vector<uint8_t> bigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

}  // namespace

Description liveloaderDescription(const LiveloaderOptions& options) {
  Description d = options.description;
  OptionDef id;
  id.option = kIdentifierOption;
  id.form = Form::U32;
  id.canGet = true;
  id.canSet = false;
  id.subindexes = 4;
  id.value = bigEndian32(0);
  // Parameter i holds word 3 - i, so with the default fingerprint parameter 0 is C6 D7 E8 F9 and
  // parameter 3 is 0A 1B 2C 3D.
  for (uint8_t i = 0; i < 4; ++i) id.subValues[i] = bigEndian32(options.fingerprint[3 - i]);
  EntityDef* system = nullptr;
  for (EntityDef& e : d.entities)
    if (e.command == kCmdSystem && e.index == 0) system = &e;
  // Without a system entity at index 0 in the given description, an empty one with command 3 is
  // added to carry the options.
  if (!system) {
    d.entities.push_back(EntityDef{});
    system = &d.entities.back();
    system->command = kCmdSystem;
  }
  system->options.push_back(id);
  // A reset is taken (the chip starts over in its ROM; the emulated bus keeps
  // the device, which only a host that asks again would notice).
  OptionDef reset;
  reset.option = 11;
  reset.form = Form::Call;
  reset.canGet = false;
  reset.canSet = true;
  system->options.push_back(reset);
  d.upgrade.startInLoader = true;
  return d;
}

Liveloader::Liveloader(LiveloaderOptions options, std::function<void(const std::string&)> trace)
    : options_(std::move(options)), trace_(std::move(trace)) {}

Liveloader::~Liveloader() = default;

void Liveloader::start() {
  // A second jump keeps the running bus and its state; an empty socket path leaves the liveloader
  // off, so running() stays false.
  if (bus_ || options_.usbBus.empty()) return;
  UsbOptions usb;
  bus_ = std::make_unique<UsbBus>(std::vector<Description>{liveloaderDescription(options_)}, faults_, usb, trace_);
  const std::string err = bus_->open(options_.usbBus);
  if (!err.empty()) romFail(err);
  trace_("liveloader " + options_.usbBus);
}

void Liveloader::addPollFds(std::vector<pollfd>& fds) {
  if (bus_) bus_->addPollFds(fds);
}

void Liveloader::service(const pollfd* fds) {
  if (bus_) bus_->service(fds, nowMs());
}

// Gives -1 while no bus runs, the value poll takes as no time limit.
int Liveloader::timeoutMs() const { return bus_ ? bus_->timeoutMs(nowMs()) : -1; }

}  // namespace sim
