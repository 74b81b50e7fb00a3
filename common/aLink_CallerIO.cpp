/* A caller's own I/O on a link read by kReceiveByWaitingCaller: its put writes
 * the packet straight to the stream when nothing is queued ahead of it, and its
 * await takes the reader token and reads the stream itself while no one else
 * does. Each hand-off to a link thread costs a thread wake-up, often on another
 * CPU, which is most of a round trip's time; the threads stay for everything no
 * caller waits for. */
#include <algorithm>
#include <mutex>

#include "aTime.h"
#include "internal/aLinkInternal.h"
#include "internal/aStreamInternal.h"

namespace {

/* Longest single wait for bytes by a reading caller: a stop is noticed within it. */
constexpr uint32_t kCallerWaitMs = 100;
/* A caller that finds another reader waits to be woken (a packet, a free
 * stream), and asks again after this long at the latest. */
constexpr uint32_t kFollowerSliceMs = 50;

bool linkUp(aLink* link) { return loadShared(link->running) && statusOf(link) == kLinkRunning; }

/* Reads and parses the stream until the filter's packet is queued, the time is
 * up or the link stops. A packet for another waiter is queued as the receive
 * thread would and wakes that waiter. */
aPacket* readUntilFound(aLink* link, aPacketFilter filter, void* ref, uint32_t start, uint32_t milliseconds)
    CL_REQUIRES(link->reading) {
  while (loadShared(link->running)) {
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= milliseconds) return nullptr;
    const linkStatus status = statusOf(link);
    // A link that stops, or whose queue failed, answers nothing more; a link
    // that resynchronises is driven by whoever reads.
    if (status != kLinkRunning && status != kLinkSyncing && status != kLinkIOError) return nullptr;
    const aErr waited = aStream_Wait(link->stream, std::min(milliseconds - elapsed, kCallerWaitMs));
    if (waited == aErrNotReady && status == kLinkRunning) continue;
    // Bytes to read, or a resync that needs its idle reads to repeat requests.
    switch (aLink_ReceiveStep(link)) {
      case kReceivePacket: {
        aPacket* found = aPacketFifo_GetFirst(loadShared(link->inFifo), filter, ref);
        if (found) return found;
        break;
      }
      case kReceiveFailed:
        return nullptr;  // the status says so: the await ends
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace

void (*aLink_AwaitLookedHook)(aLink* link) = nullptr;

bool aLink_TryDirectWrite(aLink* link, const aPacket* packet) {
  if (receiveStrategyOf(link) != kReceiveByWaitingCaller || loadShared(link->pooled)) return false;
  std::unique_lock<std::mutex> w(link->writing, std::try_to_lock);
  if (!w.owns_lock() || !loadShared(link->running) || statusOf(link) == kLinkStopping) return false;
  // The queue first, then the count: a packet leaving the queue is counted
  // before its removal becomes visible, and cannot be written meanwhile.
  const uint64_t out = loadShared(link->outFifo);
  if (out == 0 || aPacketFifo_GetLength(out) != 0 || loadShared(link->sendTaken) != 0) return false;
  return aLink_WritePacketLogged(link, packet);
}

aPacket* aLink_AwaitReading(aLink* link, aPacketFilter filter, void* ref, uint32_t milliseconds) {
  // Elapsed time rather than a deadline, so waits of 2^31 ms and more do not wrap.
  const uint32_t start = aTime_GetMSTicks();
  aLinkReader::Visit visit(*link);
  aPacket* found = nullptr;
  while (!found && linkUp(link)) {
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= milliseconds) break;
    // Taken before looking, so that nothing that happens after the look is missed.
    const uint64_t seen = link->events();
    found = aPacketFifo_GetFirst(loadShared(link->inFifo), filter, ref);
    if (found) break;
    if (aLink_AwaitLookedHook) aLink_AwaitLookedHook(link);
    if (link->tryTake()) {
      // The reader that let the stream go may have queued the packet after the
      // look above; nothing else queues while the stream is held.
      found = aPacketFifo_GetFirst(loadShared(link->inFifo), filter, ref);
      if (!found) found = readUntilFound(link, filter, ref, start, milliseconds);
      link->release();
      // Another waiter may read now.
      if (link->callersWaiting() > 1) link->signal();
    } else {
      link->awaitEvent(seen, std::min(milliseconds - elapsed, kFollowerSliceMs));
    }
  }
  return found;
}
