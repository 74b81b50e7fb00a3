// Link's streaming calls: registrations with their callbacks, the device's
// streaming state, and the values the stream core kept. The machinery behind
// them (filter chain, device commands, callback thread) is LinkStreams.
#include <iterator>

#include "internal/LinkState.h"

namespace CoreLatch {

// ---- registrations and the value cache

aErr Link::registerStreamCallback(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char index, bool enable, streamCallback callback, void* reference) {
  // Odd module addresses are refused before anything changes.
  if (module & 1) return aErrParam;
  LinkState& s = *state_;
  StreamCore& core = s.streams.core();
  // The subindex is kStreamAny, so the registration covers every subindex of this stream.
  const uint64_t key = createStreamKey(module, command, option, index, kStreamAny);
  bool active;
  uint64_t queuedBefore = 0;
  {
    std::lock_guard<std::mutex> g(core.registry);
    // The queue count before the change is the target awaitCallbacks must see completed.
    queuedBefore = core.queued.load();
    if (!enable) {
      for (auto it = core.entries.begin(); it != core.entries.end();)
        it = streamKeyMatches(key, it->first) ? core.entries.erase(it) : std::next(it);
    } else {
      StreamEntry& e = core.entries[key];  // a new one: not fresh, value 0
      e.registered = true;
      e.callback = callback;
      e.reference = reference;
    }
    // Whether any entry remains decides whether the core stays in the filter chain with its thread
    // running.
    active = !core.entries.empty();
  }
  const int32_t linkId = s.linkId.load();
  aErr err = s.streams.update(linkId, active);
  if (err == aErrNone) err = LinkStreams::command(linkId, key, enable);
  if (err != aErrNone) {
    core.removeMatching(key);  // the filter stays as it is
    // After undoing the registration, the wait covers everything queued so far.
    queuedBefore = core.queued.load();
  }
  // A removed callback may still have invocations queued: they run before the
  // answer, so that its reference can be freed once the call returns.
  if (!enable || err != aErrNone) s.streams.awaitCallbacks(queuedBefore);
  return err;
}

aErr Link::enableStream(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                        bool enable) {
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(unsigned char module, unsigned char* state) {
  if (!isConnected()) return aErrConnection;
  if (!validModule(module)) return aErrPacket;
  if (!state) return aErrParam;
  uei r{};
  r.module = module;
  r.command = kCmdStream;
  r.option = aUEI_GET | 1;
  r.specifier = aUEI_REQUEST;
  aErr err = sendUEI(r);
  if (err != aErrNone) return err;
  // The reply echoes option 1 without the get bit and with index 0, which the reply filter matches
  // against.
  r.option = 1;
  r.specifier = 0;
  err = receiveUEI(module, kCmdStream, 1, 0, &r);
  if (err != aErrNone) return err;
  if (r.specifier & aUEI_ERROR) return static_cast<aErr>(r.value.byteVal);
  if (r.type != ueiTypeByte) return aErrSize;
  *state = r.value.byteVal;
  return aErrNone;
}

aErr Link::getStreamValue(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                          unsigned char subindex, unsigned int* value) {
  if (!value) return aErrParam;
  StreamCore& core = state_->streams.core();
  std::lock_guard<std::mutex> g(core.registry);
  auto it = core.entries.find(createStreamKey(module, command, option, index, subindex));
  if (it == core.entries.end()) return aErrNotFound;
  *value = it->second.value;
  // The value is written even when stale. Reading clears fresh, so a second read before a new
  // sample answers aErrStreamStale.
  if (!it->second.fresh) return aErrStreamStale;
  it->second.fresh = false;
  return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(unsigned char module, unsigned char command, unsigned char option,
                                                   unsigned char index, unsigned char subindex, bool lock) {
  StreamCore& core = state_->streams.core();
  const uint64_t pattern = createStreamKey(module, command, option, index, subindex);
  std::unique_lock<std::mutex> g(core.registry, std::defer_lock);
  // With lock false, the caller must already hold the registry.
  if (lock) g.lock();
  std::vector<uint64_t> out;
  for (const auto& [key, entry] : core.entries)
    if (streamKeyMatches(pattern, key)) out.push_back(key);
  return out;
}

aErr Link::getStreamStatus(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                           unsigned char subindex, StreamStatusEntry* entries, unsigned int capacity,
                           unsigned int* count) {
  if (!isConnected()) return aErrConnection;
  if (!entries || !count || capacity == 0) return aErrParam;
  const std::vector<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
  StreamCore& core = state_->streams.core();
  std::lock_guard<std::mutex> g(core.registry);
  *count = 0;
  for (uint64_t key : keys) {
    auto it = core.entries.find(key);
    if (it == core.entries.end()) continue;
    // Only fully concrete keys are reported: the module must be below kStreamAny, and each other
    // element must differ from it.
    bool concrete = streamKeyElement(key, 24) < kStreamAny;
    for (int shift : {0, 8, 16, 32}) concrete = concrete && streamKeyElement(key, shift) != kStreamAny;
    if (!concrete) continue;
    // A full array answers aErrSize with *count entries already filled.
    if (*count == capacity) return aErrSize;
    entries[(*count)++] = StreamStatusEntry{key, it->second.value};
  }
  return aErrNone;
}

}  // namespace CoreLatch
