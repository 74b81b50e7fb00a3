/* The reader token's events and counts; the state table is in the header. */
#include "internal/aLinkReader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "aTime.h"

namespace {

/* Holds the event lock for a scope, in the form a condition variable waits with. */
class CL_SCOPED_CAPABILITY EventHold {
 public:
  explicit EventHold(aReaderEventLock& lock) CL_ACQUIRE(lock) : held(lock) {}
  ~EventHold() CL_RELEASE() {}
  std::unique_lock<std::mutex> held;
};

}  // namespace

aLinkReader::aLinkReader() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

aLinkReader::~aLinkReader() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void aLinkReader::open() {
  EventHold g(eventLock_);
  open_ = true;
}

void aLinkReader::close() {
  {
    EventHold g(eventLock_);
    open_ = false;
    ++events_;
  }
  parkCv_.notify_all();
  eventCv_.notify_all();
  wakeWatcher();
}

// Sequentially consistent with the receive thread's side (beginWatch): either
// it sees this caller before it watches, or this caller sees it watching and
// wakes it.
void aLinkReader::arrive() {
  __atomic_add_fetch(&callersWaiting_, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&visits_, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&receiveWatching, __ATOMIC_SEQ_CST)) wakeWatcher();
}

void aLinkReader::leave() {
  __atomic_store_n(&lastCallerLeft_, aTime_GetMSTicks(), __ATOMIC_RELEASE);
  __atomic_sub_fetch(&callersWaiting_, 1, __ATOMIC_ACQ_REL);
}

int32_t aLinkReader::callersWaiting() const { return __atomic_load_n(&callersWaiting_, __ATOMIC_ACQUIRE); }

bool aLinkReader::callersReadWithin(uint32_t graceMs) const {
  if (callersWaiting() > 0) return true;
  return aTime_GetMSTicks() - __atomic_load_n(&lastCallerLeft_, __ATOMIC_ACQUIRE) < graceMs;
}

uint64_t aLinkReader::events() {
  EventHold g(eventLock_);
  return events_;
}

void aLinkReader::signal() {
  {
    EventHold g(eventLock_);
    ++events_;
  }
  eventCv_.notify_all();
}

void aLinkReader::signalIfWaited() {
  if (callersWaiting() > 0) signal();
}

void aLinkReader::awaitEvent(uint64_t seen, uint32_t milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  EventHold g(eventLock_);
  while (events_ == seen && open_)
    if (eventCv_.wait_until(g.held, until) == std::cv_status::timeout) return;
}

void aLinkReader::park(uint32_t milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  EventHold g(eventLock_);
  // One wake-up or the slice, whichever comes first: the thread looks again.
  if (open_) parkCv_.wait_until(g.held, until);
}

uint32_t aLinkReader::visits() const { return __atomic_load_n(&visits_, __ATOMIC_SEQ_CST); }

bool aLinkReader::beginWatch(uint32_t visitsSeen) {
  __atomic_store_n(&receiveWatching, uint8_t(1), __ATOMIC_SEQ_CST);
  // A caller that came since the look may have left bytes in the stream's
  // buffers: the descriptor alone would not show them.
  return __atomic_load_n(&callersWaiting_, __ATOMIC_SEQ_CST) == 0 &&
         __atomic_load_n(&visits_, __ATOMIC_SEQ_CST) == visitsSeen;
}

void aLinkReader::endWatch() { __atomic_store_n(&receiveWatching, uint8_t(0), __ATOMIC_SEQ_CST); }

void aLinkReader::consumeWake() {
  uint64_t signals;
  if (wakeFd_ >= 0) (void)!::read(wakeFd_, &signals, sizeof signals);
}

void aLinkReader::wakeWatcher() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter is still readable: nothing is lost when this fails.
  (void)!::write(wakeFd_, &one, sizeof one);
}
