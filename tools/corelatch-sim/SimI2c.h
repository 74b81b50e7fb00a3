// The device's I2C entities (command 0x08, not a UEI command): transfers on a bus
// to the targets at its even 8-bit addresses. A routing device's bus carries the
// other modules of its network, reached by module address; a target is anything
// that takes writes and answers reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "SimDescription.h"
#include "SimEntities.h"

namespace sim {

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // Both answer an aErr (0: the transfer went through).
  virtual int write(const std::vector<uint8_t>& bytes) = 0;
  virtual int read(size_t count, std::vector<uint8_t>& out) = 0;
};

// Reads answer the bytes held (zero-padded); a write replaces them.
class MemoryTarget : public I2cTarget {
 public:
  MemoryTarget(std::vector<uint8_t> data, int error) : data_(std::move(data)), error_(error) {}
  int write(const std::vector<uint8_t>& bytes) override;
  int read(size_t count, std::vector<uint8_t>& out) override;

 private:
  std::vector<uint8_t> data_;
  int error_;
};

class I2cBuses {
 public:
  explicit I2cBuses(const Description& description);
  void addBus(uint8_t bus) { buses_[bus]; }
  void attach(uint8_t bus, uint8_t address, std::shared_ptr<I2cTarget> target) {
    buses_[bus].targets[address] = target;
  }
  unsigned busCount() const { return static_cast<unsigned>(buses_.size()); }

  // [0x08, bus, address | 1, length, speed] reads, [0x08, bus, address, length,
  // speed, data...] writes, [0x08, bus, 0x01, enable] switches the pull-ups.
  void request(const Packet& p, uint8_t module, Replies& replies);

 private:
  struct Bus {
    bool pullups = false;
    std::map<uint8_t, std::shared_ptr<I2cTarget>> targets;
  };
  std::map<uint8_t, Bus> buses_;
};

}  // namespace sim
