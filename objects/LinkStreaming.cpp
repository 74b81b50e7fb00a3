// Link streaming: stream keys and samples, the registry with its device
// commands (enabled again when the link comes back), the filter's side that
// catches samples on the receive thread, and the callback thread that hands
// them to the user.
#include <chrono>

#include "internal/LinkState.h"
#include "internal/StreamFilterChain.h"
#include "aTime.h"

namespace CoreLatch {

namespace {

constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kAny = 0xFF;
constexpr auto kShutdownWait = std::chrono::seconds(5);
constexpr uint32_t kReplyWaitMs = 1000;

// Data sizes of well-formed samples by kind (0: none).
constexpr uint8_t kSampleSize[8] = {0, 14, 15, 17, 0, 15, 16, 18};
constexpr uint8_t kValueWidth[8] = {0, 1, 2, 4, 0, 1, 2, 4};

uint8_t element(uint64_t key, int shift) { return static_cast<uint8_t>(key >> shift); }

// Each of the five elements is a wildcard in the pattern or equal.
bool matches(uint64_t pattern, uint64_t key) {
  for (int shift : {0, 8, 16, 24, 32}) {
    const uint8_t p = element(pattern, shift);
    if (p != kAny && p != element(key, shift)) return false;
  }
  return true;
}

void removeMatching(StreamCore& core, uint64_t pattern) {
  std::lock_guard<std::mutex> g(core.registry);
  for (auto it = core.entries.begin(); it != core.entries.end();)
    it = matches(pattern, it->first) ? core.entries.erase(it) : std::next(it);
}

struct StreamAck {
  uint8_t module;
  uint8_t option;  // 0xC1 enable, 0xC2 disable
};

uint8_t sAckFilter(const aPacket* p, void* ref) {
  const StreamAck& want = *static_cast<const StreamAck*>(ref);
  return p->address == want.module && p->dataSize >= 3 && p->dataSize <= 7 && p->data[0] == kCmdStream &&
         p->data[1] == want.option && (p->data[2] & aUEI_INDEX_MASK) == 0;
}

// Tells the device to start (or stop) streaming what a registration key names,
// and waits for its acknowledgement: the device's error code when it refuses.
aErr sStreamCommand(int32_t linkId, uint64_t key, bool enable) {
  const uint8_t module = element(key, 24);
  if (!validModule(module)) return aErrPacket;
  if (aLink_GetStatus(linkId) != kLinkRunning) return aErrConnection;
  const uint8_t option = enable ? 1 : 2;
  const uint8_t request[] = {
      kCmdStream,     static_cast<uint8_t>(aUEI_SET | option), aUEI_REQUEST, module, element(key, 16), element(key, 8),
      element(key, 0)};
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

// Enables the core's registrations on the device once more; the ones it
// refuses go, with what they matched.
void sReenable(int32_t linkId, StreamCore& core) {
  for (uint64_t key : core.registrations())
    if (sStreamCommand(linkId, key, true) != aErrNone) removeMatching(core, key);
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
    return Link::createStreamKey(packet->address, (mask & 4) ? kAny : command, (mask & 2) ? kAny : option,
                                 (mask & 1) ? kAny : index, anySubindex ? kAny : subindex);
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

// ---- the ring and the thread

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

// ---- static helpers

uint64_t Link::createStreamKey(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                               unsigned char subindex) {
  return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 | uint64_t(option) << 8 | index;
}

unsigned char Link::getStreamKeyElement(uint64_t key, STREAM_KEY which) {
  switch (which) {
    case STREAM_KEY_MODULE:
      return element(key, 24);
    case STREAM_KEY_COMMAND:
      return element(key, 16);
    case STREAM_KEY_OPTION:
      return element(key, 8);
    case STREAM_KEY_INDEX:
      return element(key, 0);
    case STREAM_KEY_SUBINDEX:
      return element(key, 32);
  }
  return 0;
}

void Link::getTimestampParts(uint64_t timestamp, unsigned int* upper, unsigned int* lower) {
  if (upper) *upper = static_cast<unsigned int>(timestamp >> 32);
  if (lower) *lower = static_cast<unsigned int>(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet) {
  return packet && packet->dataSize >= 5 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & (aUEI_GET | aUEI_SET)) == 0 && (packet->data[2] & aUEI_STREAM);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind) {
  STREAM_PACKET k = STREAM_PACKET_NONE;
  if (isStreamPacket(packet)) {
    if (packet->data[packet->dataSize - 1] != 0)
      k = STREAM_PACKET_BYTES;
    else if (packet->data[3] >= 1 && packet->data[3] <= 7)
      k = static_cast<STREAM_PACKET>(packet->data[3]);
  }
  if (kind) *kind = k;
  return k != STREAM_PACKET_NONE;
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET k;
  return getStreamPacketType(packet, &k) && k != STREAM_PACKET_BYTES && packet->dataSize == kSampleSize[k];
}

bool Link::isSubindexType(STREAM_PACKET kind) {
  return kind == STREAM_PACKET_BYTE_SUBINDEX || kind == STREAM_PACKET_SHORT_SUBINDEX ||
         kind == STREAM_PACKET_INT_SUBINDEX;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, unsigned int* value, unsigned char* subindex) {
  if (!isStreamPacket(packet)) return aErrPacket;
  STREAM_PACKET k;
  if (!getStreamPacketType(packet, &k)) return aErrUnknown;
  if (k == STREAM_PACKET_BYTES) return aErrSize;
  if (!isStreamSample(packet)) return aErrPacket;
  const uint8_t* d = packet->data;
  const bool sub = isSubindexType(k);
  const uint8_t* at = d + (sub ? 5 : 4);
  if (timestamp) *timestamp = uint64_t(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
  at += 8;
  if (value) {
    const uint8_t w = kValueWidth[k];
    *value = w == 1 ? at[0] : w == 2 ? aUEI_RetrieveShort(at) : aUEI_RetrieveInt(at);
  }
  if (subindex) *subindex = sub ? d[4] : 0;
  return aErrNone;
}

// ---- registrations and the value cache

aErr Link::registerStreamCallback(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char index, bool enable, streamCallback callback, void* reference) {
  if (module & 1) return aErrParam;
  LinkState& s = *state_;
  StreamCore& core = s.streams.core();
  const uint64_t key = createStreamKey(module, command, option, index, kAny);
  bool active;
  uint64_t queuedBefore = 0;
  {
    std::lock_guard<std::mutex> g(core.registry);
    queuedBefore = core.queued.load();
    if (!enable) {
      for (auto it = core.entries.begin(); it != core.entries.end();)
        it = matches(key, it->first) ? core.entries.erase(it) : std::next(it);
    } else {
      StreamEntry& e = core.entries[key];  // a new one: not fresh, value 0
      e.registered = true;
      e.callback = callback;
      e.reference = reference;
    }
    active = !core.entries.empty();
  }
  const int32_t linkId = s.linkId.load();
  aErr err = s.streams.update(linkId, active);
  if (err == aErrNone) err = sStreamCommand(linkId, key, enable);
  if (err != aErrNone) {
    removeMatching(core, key);  // the filter stays as it is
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
  if (!it->second.fresh) return aErrStreamStale;
  it->second.fresh = false;
  return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(unsigned char module, unsigned char command, unsigned char option,
                                                   unsigned char index, unsigned char subindex, bool lock) {
  StreamCore& core = state_->streams.core();
  const uint64_t pattern = createStreamKey(module, command, option, index, subindex);
  std::unique_lock<std::mutex> g(core.registry, std::defer_lock);
  if (lock) g.lock();
  std::vector<uint64_t> out;
  for (const auto& [key, entry] : core.entries)
    if (matches(pattern, key)) out.push_back(key);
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
    bool concrete = element(key, 24) < kAny;
    for (int shift : {0, 8, 16, 32}) concrete = concrete && element(key, shift) != kAny;
    if (!concrete) continue;
    if (*count == capacity) return aErrSize;
    entries[(*count)++] = StreamStatusEntry{key, it->second.value};
  }
  return aErrNone;
}

}  // namespace CoreLatch
