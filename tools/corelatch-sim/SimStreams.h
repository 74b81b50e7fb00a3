// Streams: the entity options a host has told the device to push by itself
// (command 0x5D) and the samples the device sends of them, each with a 64-bit
// timestamp, at the rate of its description (or as fast as the link takes them).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "SimDescription.h"
#include "SimEntities.h"
#include "SimWire.h"

namespace sim {

// What one host has enabled and when its next samples are due.
struct StreamHost {
  std::set<uint32_t> enabled;             // command << 16 | index << 8 | option
  std::map<uint64_t, uint32_t> counters;  // count mode: the last value sent per option and subindex
  uint64_t nextDueUs = 0;
};

class StreamSource {
 public:
  StreamSource(const Description& description, const EntityStore& store);

  // Command 0x5D: set option 1 enables and option 2 disables the streams of the
  // options its value [module, command, option, index] names (0xFF: any);
  // get option 1 answers whether any stream is enabled.
  void command(StreamHost& host, const Packet& request, uint8_t module, Replies& replies);
  // Milliseconds until samples are due (-1: nothing is enabled).
  int msUntilDue(const StreamHost& host) const;
  // The samples due now.
  void take(StreamHost& host, uint8_t module, Replies& out);

 private:
  uint64_t nowUs() const;
  void round(StreamHost& host, uint8_t module, uint64_t timestamp, Replies& out);
  int refusal(uint8_t command, uint8_t index, uint8_t option) const;

  StreamingDef def_;
  std::vector<StreamRefusal> refusals_;
  const EntityStore& store_;
  uint64_t startUs_;
};

}  // namespace sim
