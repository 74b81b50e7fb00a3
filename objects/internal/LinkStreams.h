// Private to the object layer (not installed): a Link's streaming state - the
// stream registry and value cache, the callback ring and the callback thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"

namespace CoreLatch {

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
