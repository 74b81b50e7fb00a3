// Private to the object layer (not installed): a Link's streaming state - the
// stream registry and value cache, the callback ring and the callback thread.
// The stream core (StreamCore.cpp) is what the filter chain offers samples to;
// LinkStreams (LinkStreams.cpp) puts it in the chain and runs its thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"

namespace CoreLatch {

// The stream command, and the wildcard of an element in a stream key.
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kStreamAny = 0xFF;

// One element of a stream key (module 24, command 16, option 8, index 0,
// subindex 32).
inline uint8_t streamKeyElement(uint64_t key, int shift) { return static_cast<uint8_t>(key >> shift); }

// Each of the five elements is a wildcard in the pattern or equal.
inline bool streamKeyMatches(uint64_t pattern, uint64_t key) {
  for (int shift : {0, 8, 16, 24, 32}) {
    const uint8_t p = streamKeyElement(pattern, shift);
    if (p != kStreamAny && p != streamKeyElement(key, shift)) return false;
  }
  return true;
}

struct StreamEntry {
  bool fresh = false;
  bool registered = false;  // a registration (enabled on the device), not an entry a sample made
  streamCallback callback = nullptr;
  void* reference = nullptr;
  uint32_t value = 0;
};

// One waiting callback invocation; the packet is an owned copy.
struct StreamCall {
  streamCallback callback = nullptr;
  void* reference = nullptr;
  aPacket* packet = nullptr;
};

// What the link's receive thread (the filter, producer) and the callback thread
// (consumer) share. Both hold it by shared pointer, so it outlives whichever of
// them and the Link goes last.
struct StreamCore {
  static constexpr uint16_t kRing = 500;

  // The registry mutex: guards entries, and the producer's side of the ring.
  std::mutex registry;
  std::map<uint64_t, StreamEntry> entries;
  // Slot write is the last written, slot read the last consumed; equal: empty.
  std::array<StreamCall, kRing> ring{};
  std::atomic<uint16_t> write{0};
  std::atomic<uint16_t> read{0};
  // Invocations queued, and those run (or thrown away) since: a caller that
  // removed a registration waits until what was queued before has run.
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> completed{0};

  ~StreamCore();
  // The engine link's filter offers every stream packet (the receive thread,
  // or a caller reading the link): callbacks queued, values kept.
  void offer(const aPacket* packet);
  // The registrations' keys, for enabling them on the device again.
  std::vector<uint64_t> registrations();
  // Takes the lock: the entries the pattern matches go.
  void removeMatching(uint64_t pattern);
  // Under the registry mutex, on the receive thread: false when the ring is full.
  bool enqueue(streamCallback callback, void* reference, const aPacket* packet);
  // Under the registry mutex with no consumer running: empties the ring.
  void discardQueued();
};

// The streaming half of a Link's state.
class LinkStreams {
 public:
  LinkStreams();
  ~LinkStreams();
  LinkStreams(const LinkStreams&) = delete;
  LinkStreams& operator=(const LinkStreams&) = delete;

  StreamCore& core() { return *core_; }
  // Puts the core in the engine link's filter chain and starts the callback
  // thread (active), or takes it out, clears the registry and stops the thread
  // (not active). linkId 0: aErrConnection.
  aErr update(int32_t linkId, bool active);
  // The engine link goes (disconnect): the filter leaves it; registrations,
  // values and the callback thread stay for the next connect.
  void detach();
  // The engine link was opened anew: the filter goes on it and every
  // registration is enabled on the device again; one the device refuses now is
  // removed, as a refused registration is.
  void resume(int32_t linkId);
  // The engine link was reset (its filter is gone, and a device link starts
  // with no streams): the same for every Link that holds it.
  static void resumeAll(int32_t linkId);
  // Waits until every invocation queued before `queued` reached target has run
  // (at most 5 s; not at all on the callback thread itself).
  void awaitCallbacks(uint64_t target);
  // The Link is going: no filter, no thread, no callback running afterwards
  // (one that does not return within 5 s is left to finish by itself).
  void shutdown();
  // Tells the device to start (or stop) streaming what a registration key
  // names, and waits for its acknowledgement: the device's error code when it
  // refuses.
  static aErr command(int32_t linkId, uint64_t key, bool enable);

 private:
  void stopThread(bool wait);
  void settleRetired();

  std::shared_ptr<StreamCore> core_;
  std::mutex control_;      // one update at a time; never held by the filter
  int32_t filterLink_ = 0;  // the engine link whose filter chain holds the core
  std::thread thread_;
  std::promise<void> stop_;
  std::future<void> finished_;  // ready once the running thread has stopped calling back
  std::thread retired_;         // a stopped thread not waited for yet
  std::future<void> retiredFinished_;
};

}  // namespace CoreLatch
