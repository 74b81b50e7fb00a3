// The device's raw storage: numbered stores of slots that hold whole blobs,
// reached through open/read-or-write/close handles (command 0x04), and factory
// data per selector (command 0x5E). Contents outlive a host's connection and,
// with a state file, the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimDescription.h"
#include "SimEntities.h"
#include "SimWire.h"

namespace sim {

class Storage {
 public:
  using Trace = std::function<void(const std::string& line)>;
  explicit Storage(const Description& description);

  void setTrace(Trace trace) { trace_ = std::move(trace); }
  // Command 0x04: capacity, size, open for reading or writing, read, write, close.
  void slotCommand(const Packet& request, uint8_t module, Replies& replies);
  // Command 0x5E: factory data read and written in chunks, then an end request.
  void factoryCommand(const Packet& request, uint8_t module, Replies& replies);
  // A new host: handles and transfers of the one before are dropped unfinished.
  void reset();

  const std::vector<SlotDef>& slots() const { return slots_; }
  const std::map<uint8_t, std::vector<uint8_t>>& factory() const { return factory_; }

 private:
  struct Handle {
    size_t slot = 0;  // in slots_
    bool writing = false;
    size_t position = 0;  // reading: bytes handed out
    std::vector<uint8_t> written;
    unsigned writes = 0;
  };
  struct Transfer {
    bool active = false, writing = false;
    uint8_t selector = 0;
    size_t position = 0;  // reading: bytes handed out
    std::vector<uint8_t> written;
  };

  SlotDef* findSlot(uint8_t store, uint8_t slot, size_t* at = nullptr);
  bool isOpen(size_t slot) const;
  void persist();
  void trace(const std::string& line) const {
    if (trace_) trace_(line);
  }

  std::vector<SlotDef> slots_;
  std::map<uint8_t, std::vector<uint8_t>> factory_;
  SlotFaults faults_;
  std::string stateFile_;
  std::map<uint8_t, Handle> handles_;
  uint8_t nextHandle_ = 1;
  Transfer transfer_;
  Trace trace_;
};

// Writes the slots and factory data as a state file in place of the old one
// (never a partial file); answers an error text, empty on success.
std::string saveState(const std::string& path, const std::vector<SlotDef>& slots,
                      const std::map<uint8_t, std::vector<uint8_t>>& factory);

}  // namespace sim
