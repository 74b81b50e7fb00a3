/*
 * Routes I2C request packets to per-bus maps of targets keyed by even address, each bus also
 * holding a pull-up flag; the constructor builds the buses and MemoryTargets from the description.
 * request checks the packet, runs the transfer on the target and appends one reply, or nothing
 * when the packet is too short to parse.
 */
#include "SimI2c.h"

#include <algorithm>

#include "aError.h"

namespace sim {

namespace {

constexpr uint8_t kCmdI2c = 0x08;
constexpr uint8_t kPullup = 0x01;
constexpr size_t kMaxRead = 23;  // reply bytes 5..27
constexpr uint8_t kMaxSpeed = 3;

// A failure sets the top bit over the aErr code; success is 0.
uint8_t status(int err) { return err ? static_cast<uint8_t>(0x80 | err) : 0; }

}  // namespace

int MemoryTarget::write(const std::vector<uint8_t>& bytes) {
  if (error_) return error_;
  data_ = bytes;
  return aErrNone;
}

int MemoryTarget::read(size_t count, std::vector<uint8_t>& out) {
  if (error_) return error_;
  // Fewer bytes held than asked are padded with zeros; a configured error fails every transfer.
  out.assign(data_.begin(), data_.begin() + static_cast<long>(std::min(count, data_.size())));
  out.resize(count, 0);
  return aErrNone;
}

I2cBuses::I2cBuses(const Description& description) {
  for (uint8_t bus : description.i2cBuses) addBus(bus);
  for (const I2cTargetDef& t : description.i2cTargets)
    attach(t.bus, t.address, std::make_shared<MemoryTarget>(t.data, t.error));
}

void I2cBuses::request(const Packet& p, uint8_t module, Replies& replies) {
  const auto& d = p.data;
  if (d.size() < 4) return;
  const uint8_t busIndex = d[1], address = d[2];
  auto bus = buses_.find(busIndex);
  // Exactly four bytes with address 0x01 switch the pull-ups; a 5-byte packet with 0x01 is a read
  // of address 0.
  if (d.size() == 4 && address == kPullup) {
    int err = bus == buses_.end() ? aErrIndexRange : aErrNone;
    if (!err) bus->second.pullups = d[3] != 0;
    replies.emplace_back(module, std::vector<uint8_t>{kCmdI2c, busIndex, kPullup, d[3], status(err)});
    return;
  }
  if (d.size() < 5) return;
  const uint8_t length = d[3], speed = d[4];
  const bool isRead = address & 1;
  int err = aErrNone;
  std::shared_ptr<I2cTarget> target;
  // A read must be exactly 5 bytes and ask for at most 23; a write must be exactly 5 + length
  // bytes.
  if (bus == buses_.end())
    err = aErrIndexRange;
  else if (speed > kMaxSpeed)
    err = aErrParam;
  else if (isRead ? (length > kMaxRead || d.size() != 5) : d.size() != 5u + length)
    err = aErrSize;
  else {
    // The read bit is cleared to find the target, so 0xA0 and 0xA1 reach the same one.
    auto t = bus->second.targets.find(static_cast<uint8_t>(address & 0xFE));
    if (t == bus->second.targets.end())
      err = aErrNotFound;  // nobody acknowledges the address
    else
      target = t->second;
  }
  std::vector<uint8_t> bytes;
  if (!err) err = isRead ? target->read(length, bytes) : target->write(std::vector<uint8_t>(d.begin() + 5, d.end()));
  if (!isRead) {
    replies.emplace_back(module, std::vector<uint8_t>{kCmdI2c, busIndex, address, 0x00, status(err)});
    return;
  }
  // Example: [0x08, 0, 0xA1, 4, 0] answers [0x08, 0, 0xA1, 4, 0, b0..b3]; a failure reports length
  // 0 and no data.
  std::vector<uint8_t> reply{kCmdI2c, busIndex, address, static_cast<uint8_t>(err ? 0 : bytes.size()), status(err)};
  if (!err) reply.insert(reply.end(), bytes.begin(), bytes.end());
  replies.emplace_back(module, reply);
}

}  // namespace sim
