// The stream core: the registry and value cache the filter chain offers
// samples to (on the receive thread), and the ring of callback invocations it
// queues for the callback thread.
#include <iterator>

#include "internal/LinkStreams.h"

namespace CoreLatch {

// ---- the filter's side

// Matching registrations get their callbacks queued and exact keys their values.
void StreamCore::offer(const aPacket* packet) {
  Link::STREAM_PACKET kind;
  if (!Link::getStreamPacketType(packet, &kind)) return;
  const uint8_t command = packet->data[0], option = packet->data[1] & aUEI_OPTION_MASK,
                index = packet->data[2] & aUEI_INDEX_MASK;
  const uint8_t subindex = Link::isSubindexType(kind) ? packet->data[4] : 0;
  const uint64_t exact = Link::createStreamKey(packet->address, command, option, index, subindex);
  unsigned int value = 0;
  const bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

  std::lock_guard<std::mutex> g(registry);
  auto own = entries.find(exact);
  if (own != entries.end()) {
    if (own->second.callback) enqueue(own->second.callback, own->second.reference, packet);
    if (sample) {
      own->second.value = value;
      own->second.fresh = true;
    }
  }
  // Wildcard variants in a fixed order: index, option, option and index,
  // command, command and index, command and option, all three - with the exact
  // subindex, then the subindex alone, then the seven again with any subindex.
  static const uint8_t kVariants[7] = {0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7};  // bits: index, option, command
  auto variant = [&](uint8_t mask, bool anySubindex) {
    return Link::createStreamKey(packet->address, (mask & 4) ? kStreamAny : command, (mask & 2) ? kStreamAny : option,
                                 (mask & 1) ? kStreamAny : index, anySubindex ? kStreamAny : subindex);
  };
  bool wildcard = false;
  auto visit = [&](uint64_t key) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    wildcard = true;
    if (it->second.callback) enqueue(it->second.callback, it->second.reference, packet);
  };
  for (uint8_t m : kVariants) visit(variant(m, false));
  visit(variant(0, true));
  for (uint8_t m : kVariants) visit(variant(m, true));
  if (own == entries.end() && wildcard && sample) {
    StreamEntry e;
    e.fresh = true;
    e.value = value;
    entries.emplace(exact, e);
  }
}

std::vector<uint64_t> StreamCore::registrations() {
  std::lock_guard<std::mutex> g(registry);
  std::vector<uint64_t> keys;
  for (const auto& [key, entry] : entries)
    if (entry.registered) keys.push_back(key);
  return keys;
}

void StreamCore::removeMatching(uint64_t pattern) {
  std::lock_guard<std::mutex> g(registry);
  for (auto it = entries.begin(); it != entries.end();)
    it = streamKeyMatches(pattern, it->first) ? entries.erase(it) : std::next(it);
}

// ---- the ring

StreamCore::~StreamCore() {
  for (StreamCall& c : ring)
    if (c.packet) aPacket_Destroy(&c.packet);
}

void StreamCore::discardQueued() {
  uint16_t r = read.load();
  const uint16_t w = write.load();
  while (r != w) {
    r = static_cast<uint16_t>(r + 1 == kRing ? 0 : r + 1);
    if (ring[r].packet) aPacket_Destroy(&ring[r].packet);
    completed++;
  }
  read.exchange(w);
}

bool StreamCore::enqueue(streamCallback callback, void* reference, const aPacket* packet) {
  const uint16_t w = write.load();
  const uint16_t next = static_cast<uint16_t>(w + 1 == kRing ? 0 : w + 1);
  if (next == read.load()) return false;  // full: this invocation is dropped
  StreamCall& slot = ring[next];
  if (slot.packet) aPacket_Destroy(&slot.packet);  // left behind by a stopped thread
  slot.packet = aPacket_Copy(packet);
  if (!slot.packet) return false;
  slot.callback = callback;
  slot.reference = reference;
  write.exchange(next);
  queued++;
  return true;
}

}  // namespace CoreLatch
