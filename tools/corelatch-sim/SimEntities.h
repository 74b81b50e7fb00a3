// The device's entity values: a typed store keyed by (command, index, option,
// subindex), the UEI get/set/call exchanges on it with their replies and
// acknowledgements, bytes values in multi-packet runs, the entity store command
// (save, load, factory reset of one entity) and the entity fault switches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "SimDescription.h"
#include "SimWire.h"

namespace sim {

using Replies = std::vector<Packet>;

// A bytes-form set in progress on one host: the run's bytes so far and the
// number of packets taken (their 7-bit sequence wraps after 127).
struct BytesRun {
  std::vector<uint8_t> bytes;
  uint32_t packets = 0;
  int error = 0;  // the run failed; answered when its last packet comes
};
using BytesRuns = std::map<uint32_t, BytesRun>;

class EntityStore {
 public:
  // Called before a set stores its value; a non-zero aErr refuses the set.
  using OnSet = std::function<int(uint8_t subindex, const std::vector<uint8_t>& value)>;

  struct Slot {
    OptionDef def;
    std::map<uint8_t, std::vector<uint8_t>> values;  // by subindex (0 without one)
    OnSet onSet;
    const std::vector<uint8_t>& value(uint8_t subindex) const;
  };

  void addEntity(uint8_t command, uint8_t index, uint8_t subclass = 0, uint8_t group = 0);
  // Adds (or replaces) an option; its entity is added when missing.
  void addOption(uint8_t command, uint8_t index, const OptionDef& def, OnSet onSet = nullptr);
  void addFault(const EntityFault& fault) {
    faults_.push_back(fault);
    faultUses_.push_back(0);
  }

  const Slot* find(uint8_t command, uint8_t index, uint8_t option) const;
  // Every option held, in (command, index, option) order.
  void forEachOption(const std::function<void(uint8_t command, uint8_t index, const Slot& slot)>& visit) const;
  // The stored value of an option without subindex, or of subindex 0.
  std::vector<uint8_t> value(uint8_t command, uint8_t index, uint8_t option) const;

  // Module-query answers.
  unsigned entityCount(uint8_t command) const;
  unsigned subclassCount(uint8_t command, uint8_t subclass) const;
  uint8_t groupOf(uint8_t command, uint8_t subclass) const;

  // A UEI request (get, set or call) addressed to the device; answers go into
  // replies, sent from module.
  void request(BytesRuns& runs, const Packet& p, uint8_t module, Replies& replies);
  // The entity store command: a set of option 0 (save), 1 (factory reset) or 2
  // (load) whose 32-bit value is command * 256 + index.
  void storeCommand(const Packet& p, uint8_t module, Replies& replies);

 private:
  struct Entity {
    uint8_t subclass = 0, group = 0;
  };
  static uint32_t key(uint8_t command, uint8_t index, uint8_t option) {
    return (uint32_t(command) << 16) | (uint32_t(index) << 8) | option;
  }
  static uint16_t entityKey(uint8_t command, uint8_t index) { return static_cast<uint16_t>(command << 8 | index); }
  int missing(uint8_t command, uint8_t index) const;
  // The fault for this request, counted; null when none applies.
  const EntityFault* takeFault(uint8_t command, uint8_t index, uint8_t option, bool isGet);
  // Answers the fault of a request in place of the normal replies; false when
  // there is none and the normal replies are to be made.
  bool faulted(const EntityFault* f, uint8_t module, uint8_t command, uint8_t replyOption, uint8_t index,
               Replies& out) const;
  static void resize(const EntityFault* f, Replies& normal, Replies& out);
  void restore(uint8_t command, uint8_t index, const std::map<uint8_t, std::map<uint8_t, std::vector<uint8_t>>>* saved);
  void get(const Packet& p, Slot& slot, uint8_t module, Replies& out);
  void set(const std::vector<uint8_t>& args, Slot& slot, const Packet& p, uint8_t module, Replies& out);

  std::map<uint32_t, Slot> slots_;
  std::map<uint16_t, Entity> entities_;
  std::map<uint16_t, std::map<uint8_t, std::map<uint8_t, std::vector<uint8_t>>>> saved_;  // option -> subindex -> value
  std::vector<EntityFault> faults_;
  std::vector<unsigned> faultUses_;
};

Packet errorReply(uint8_t module, uint8_t command, uint8_t optionByte, uint8_t index, int code);

}  // namespace sim
