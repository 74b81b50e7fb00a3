// A Link's streaming machinery: its stream core in the engine link's filter
// chain, the device commands that enable its registrations (again when the
// link comes back), and the callback thread that hands samples to the user.
// Link's lifecycle (Link.cpp) drives it; Link's streaming calls
// (LinkStreaming.cpp) use it.
#include <chrono>

#include "internal/LinkState.h"
#include "internal/StreamFilterChain.h"
#include "aTime.h"

namespace CoreLatch {

namespace {

constexpr auto kShutdownWait = std::chrono::seconds(5);
constexpr uint32_t kReplyWaitMs = 1000;

struct StreamAck {
  uint8_t module;
  uint8_t option;  // 0xC1 enable, 0xC2 disable
};

uint8_t sAckFilter(const aPacket* p, void* ref) {
  const StreamAck& want = *static_cast<const StreamAck*>(ref);
  return p->address == want.module && p->dataSize >= 3 && p->dataSize <= 7 && p->data[0] == kCmdStream &&
         p->data[1] == want.option && (p->data[2] & aUEI_INDEX_MASK) == 0;
}

// Enables the core's registrations on the device once more; the ones it
// refuses go, with what they matched.
void sReenable(int32_t linkId, StreamCore& core) {
  for (uint64_t key : core.registrations())
    if (LinkStreams::command(linkId, key, true) != aErrNone) core.removeMatching(key);
}

// A freshly opened or reset engine link: running within about 2 s.
bool sAwaitRunning(int32_t linkId) {
  for (int i = 0; i < 200; ++i) {
    if (aLink_GetStatus(linkId) == kLinkRunning) return true;
    aTime_MSSleep(10);
  }
  return false;
}

// The callback thread: runs the queued invocations one at a time. Each is taken
// out of the ring before it runs, and the stop signal is looked at before each
// take, so a stopped thread never takes another.
void sCallbackLoop(std::shared_ptr<StreamCore> core, std::future<void> stop, std::promise<void> finished) {
  auto stopped = [&] { return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  while (!stopped()) {
    bool ran = false;
    while (!stopped()) {
      const uint16_t r = core->read.load(), w = core->write.load();
      if (r == w) break;
      const uint16_t next = static_cast<uint16_t>(r + 1 == StreamCore::kRing ? 0 : r + 1);
      StreamCall call = core->ring[next];
      core->ring[next].packet = nullptr;
      core->read.exchange(next);
      if (call.callback) call.callback(call.packet, call.reference);
      aPacket_Destroy(&call.packet);
      core->completed++;
      ran = true;
    }
    if (!ran) aTime_MSSleep(1);
  }
  finished.set_value();
}

}  // namespace

aErr LinkStreams::command(int32_t linkId, uint64_t key, bool enable) {
  const uint8_t module = streamKeyElement(key, 24);
  if (!validModule(module)) return aErrPacket;
  if (aLink_GetStatus(linkId) != kLinkRunning) return aErrConnection;
  const uint8_t option = enable ? 1 : 2;
  const uint8_t request[] = {kCmdStream,
                             static_cast<uint8_t>(aUEI_SET | option),
                             aUEI_REQUEST,
                             module,
                             streamKeyElement(key, 16),
                             streamKeyElement(key, 8),
                             streamKeyElement(key, 0)};
  aPacket* packet = aPacket_CreateWithData(module, sizeof request, request);
  if (!packet) return aErrResource;
  aErr err = aLink_PutPacket(linkId, packet);
  aPacket_Destroy(&packet);
  if (err != aErrNone) return err;
  StreamAck want{module, static_cast<uint8_t>(aUEI_ACK | option)};
  aPacket* reply = aLink_AwaitFirst(linkId, sAckFilter, &want, kReplyWaitMs);
  if (!reply) return aErrTimeout;
  if ((reply->data[2] & aUEI_ERROR) && reply->dataSize > 3 && reply->data[3]) err = static_cast<aErr>(reply->data[3]);
  aPacket_Destroy(&reply);
  return err;
}

LinkStreams::LinkStreams() : core_(std::make_shared<StreamCore>()) {}

LinkStreams::~LinkStreams() { shutdown(); }

// A thread stopped earlier is waited for (it ends once its current callback
// returns), or let go when it is this very thread or its callback does not
// return in time; it holds the core, so what it still touches stays.
void LinkStreams::settleRetired() {
  if (!retired_.joinable()) return;
  if (retired_.get_id() == std::this_thread::get_id() ||
      retiredFinished_.wait_for(kShutdownWait) != std::future_status::ready)
    retired_.detach();
  else
    retired_.join();
}

void LinkStreams::stopThread(bool wait) {
  if (thread_.joinable()) {
    stop_.set_value();
    stop_ = std::promise<void>();
    settleRetired();
    retired_ = std::move(thread_);
    retiredFinished_ = std::move(finished_);
  }
  if (wait) settleRetired();
}

aErr LinkStreams::update(int32_t linkId, bool active) {
  if (!linkId) return aErrConnection;
  std::lock_guard<std::mutex> g(control_);
  if (filterLink_ && filterLink_ != linkId) StreamFilterChain::detach(filterLink_, core_.get());
  filterLink_ = 0;
  if (!active) {
    StreamFilterChain::detach(linkId, core_.get());
    {
      std::lock_guard<std::mutex> r(core_->registry);
      core_->entries.clear();
    }
    // The caller may free what its callbacks use once it is told they are
    // gone: the thread is waited for (unless this is it).
    stopThread(true);
    return aErrNone;
  }
  const aErr err = StreamFilterChain::attach(linkId, core_);
  if (err != aErrNone) return err;
  filterLink_ = linkId;
  if (!thread_.joinable()) {
    // One consumer of the ring at a time: the thread stopped before is gone
    // first, and what it left queued (callbacks of registrations since
    // removed) is thrown away rather than run late.
    settleRetired();
    {
      std::lock_guard<std::mutex> r(core_->registry);
      core_->discardQueued();
    }
    std::promise<void> finished;
    finished_ = finished.get_future();
    thread_ = std::thread(sCallbackLoop, core_, stop_.get_future(), std::move(finished));
  }
  return aErrNone;
}

void LinkStreams::detach() {
  std::lock_guard<std::mutex> g(control_);
  if (filterLink_) StreamFilterChain::detach(filterLink_, core_.get());
  filterLink_ = 0;
}

void LinkStreams::resume(int32_t linkId) {
  if (core_->registrations().empty()) return;
  if (update(linkId, true) != aErrNone) return;
  sReenable(linkId, *core_);
}

void LinkStreams::resumeAll(int32_t linkId) {
  // The filter goes back at once: until it does, samples would fill the queue.
  std::vector<std::shared_ptr<StreamCore>> cores = StreamFilterChain::reinstall(linkId);
  if (cores.empty() || !sAwaitRunning(linkId)) return;
  StreamFilterChain::reinstall(linkId);  // a reset that came late took it off again
  for (const auto& core : cores) sReenable(linkId, *core);
}

void LinkStreams::awaitCallbacks(uint64_t target) {
  {
    std::lock_guard<std::mutex> g(control_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  while (core_->completed.load() < target && std::chrono::steady_clock::now() < deadline) aTime_MSSleep(1);
}

void LinkStreams::shutdown() {
  std::lock_guard<std::mutex> g(control_);
  // Once the core is out of the filter chain nothing is queued any more.
  if (filterLink_) StreamFilterChain::detach(filterLink_, core_.get());
  filterLink_ = 0;
  stopThread(true);
}

}  // namespace CoreLatch
