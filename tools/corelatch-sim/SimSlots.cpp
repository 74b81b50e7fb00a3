/*
 * Emulates the device's raw storage. Command 0x04 reaches numbered slots through one-byte handles:
 * at most eight may be open at once, and only one per slot. A writing handle gathers its bytes
 * privately and replaces the slot's contents only at close, so an unfinished write leaves the slot
 * unchanged. Command 0x5E moves factory data through a single transfer that starts with a
 * first-chunk flag and is confirmed by an end request carrying the total. Every commit is
 * persisted through `saveState`, which writes a temporary file and renames it over the state file.
 */
#include "SimSlots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "aError.h"

namespace sim {

namespace {

constexpr uint8_t kCmdSlots = 0x04;
constexpr uint8_t kCmdFactory = 0x5E;
// Payload bytes per packet: a slot read reply is 3 header bytes plus 25, and a factory reply is 2
// plus 26, so both top out at 28 bytes.
constexpr size_t kSlotChunk = 25;
constexpr size_t kFactoryChunk = 26;
constexpr size_t kMaxHandles = 8;

// Sub-commands of 0x04 in byte 1; the values up to `kOpenWrite` address a store and slot, the rest
// address a handle.
enum : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8 };
// Flags in the high nibble of byte 1 of a 0x5E request, with the selector in the low nibble.
enum : uint8_t { kFirst = 0x40, kEnd = 0x20, kWriting = 0x10 };

}  // namespace

// `storagePath` yields the state file; an empty path turns `persist` into a no-op.
Storage::Storage(const Description& d)
    : slots_(d.slots), factory_(d.factory), faults_(d.slotFaults), stateFile_(storagePath(d)) {}

// Slot contents and factory data survive a new host; only handles, buffered writes and the factory
// transfer are dropped, and `nextHandle_` keeps counting.
void Storage::reset() {
  handles_.clear();
  transfer_ = Transfer();
}

// Linear search by (store, slot); `at` receives the index into `slots_`, which is what handles
// keep.
SlotDef* Storage::findSlot(uint8_t store, uint8_t slot, size_t* at) {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].store == store && slots_[i].slot == slot) {
      if (at) *at = i;
      return &slots_[i];
    }
  return nullptr;
}

// Any open handle counts, reading or writing, so a second open of the same slot is refused even
// for two readers.
bool Storage::isOpen(size_t slot) const {
  for (const auto& [h, handle] : handles_)
    if (handle.slot == slot) return true;
  return false;
}

// For a state file like DIR/SERIAL/name, the first `mkdir` creates DIR and the second DIR/SERIAL;
// their errors (such as an existing folder) are ignored. A save failure is only reported to stderr
// and the trace, because the answer has already been queued.
void Storage::persist() {
  if (stateFile_.empty()) return;
  // DIR/SERIAL/ may not be there yet.
  const std::string folder = stateFile_.substr(0, stateFile_.rfind('/'));
  ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  std::string err = saveState(stateFile_, slots_, factory_);
  if (!err.empty()) {
    std::fprintf(stderr, "corelatch-sim: %s\n", err.c_str());
    trace("state-error");
  }
}

void Storage::slotCommand(const Packet& p, uint8_t module, Replies& replies) {
  const auto& d = p.data;
  // A request needs command, sub-command and one more byte; a sub-command with bit 7 set is an
  // error form, and it gets no answer at all.
  if (d.size() < 3 || (d[1] & 0x80)) return;
  const uint8_t sub = d[1];
  auto reply = [&](std::vector<uint8_t> data) { replies.emplace_back(module, std::move(data)); };
  // Echoes 4 bytes (store and slot) for the open-style sub-commands when present, else 3 (the
  // handle), sets bit 7 of the sub-command and appends the code. For example, opening unknown slot
  // 1.2 with {04,03,01,02} answers {04,83,01,02,code}.
  auto error = [&](int code) {  // store and slot, or the handle, come back as asked
    std::vector<uint8_t> r(d.begin(), d.begin() + (sub <= kOpenWrite && d.size() >= 4 ? 4 : 3));
    r[1] |= 0x80;
    r.push_back(static_cast<uint8_t>(code));
    reply(r);
  };
  if (sub >= kCapacity && sub <= kOpenWrite) {
    if (d.size() != 4) return error(aErrSize);
    const uint8_t store = d[2], number = d[3];
    size_t at = 0;
    SlotDef* slot = findSlot(store, number, &at);
    if (!slot) return error(aErrIndexRange);
    if (sub == kCapacity || sub == kSize) {
      // The value goes out as two big-endian bytes, its low 16 bits.
      uint32_t v = sub == kCapacity ? slot->capacity : static_cast<uint32_t>(slot->data.size());
      return reply({kCmdSlots, sub, store, number, uint8_t(v >> 8), uint8_t(v)});
    }
    // A slot listed in `noOpen` refuses to open even when it is free.
    for (const auto& [s, n] : faults_.noOpen)
      if (s == store && n == number) {
        trace("slot-no-open " + std::to_string(store) + "." + std::to_string(number));
        return error(aErrPermission);
      }
    if (isOpen(at)) return error(aErrBusy);
    if (handles_.size() >= kMaxHandles) return error(aErrResource);
    while (nextHandle_ == 0 || handles_.count(nextHandle_)) ++nextHandle_;
    const uint8_t h = nextHandle_++;
    Handle handle;
    handle.slot = at;
    handle.writing = sub == kOpenWrite;
    handles_.emplace(h, std::move(handle));
    return reply({kCmdSlots, sub, store, number, h});
  }
  const uint8_t h = d[2];
  auto it = handles_.find(h);
  // An unknown sub-command is rejected before the handle is looked up, so it gets
  // `aErrInvalidOption` even with a bad handle.
  if (sub != kRead && sub != kWrite && sub != kClose) return error(aErrInvalidOption);
  if (it == handles_.end()) return error(aErrParam);
  Handle& handle = it->second;
  SlotDef& slot = slots_[handle.slot];
  if (sub == kRead) {
    if (handle.writing || d.size() != 3) return error(aErrParam);
    // An empty slot answers EOF on its first read.
    if (handle.position >= slot.data.size()) return error(aErrEOF);
    // A 60-byte slot reads out as 25, 25 and 10 bytes, then EOF.
    size_t n = std::min(kSlotChunk, slot.data.size() - handle.position);
    std::vector<uint8_t> r{kCmdSlots, kRead, h};
    r.insert(r.end(), slot.data.begin() + long(handle.position), slot.data.begin() + long(handle.position + n));
    handle.position += n;
    return reply(r);
  }
  if (sub == kWrite) {
    // A write carries up to 25 bytes; one with none (size 3) is accepted and answers sum 0.
    if (!handle.writing || d.size() > 3 + kSlotChunk) return error(aErrParam);
    // Capacity bounds the total gathered by this handle, not each packet alone.
    if (handle.written.size() + d.size() - 3 > slot.capacity) return error(aErrOverrun);
    uint8_t sum = 0;
    // A modulo-256 sum of the payload, echoed so the host can check what arrived.
    for (size_t i = 3; i < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
    handle.written.insert(handle.written.end(), d.begin() + 3, d.end());
    // `writes` counts this handle's writes from 1, so a `badSum` of 0 never matches. The matching
    // write still keeps its data; only the answered sum is off by one.
    if (++handle.writes == faults_.badSum) {
      trace("slot-bad-sum " + std::to_string(h));
      sum = static_cast<uint8_t>(sum + 1);
    }
    return reply({kCmdSlots, kWrite, h, sum});
  }
  // Close: what a writing handle wrote becomes the slot's contents.
  const bool commit = handle.writing;
  // The whole contents are replaced; closing a reading handle changes nothing. The answer is
  // queued before `persist`, so a save failure cannot change it.
  if (commit) slot.data = std::move(handle.written);
  handles_.erase(it);
  reply({kCmdSlots, kClose, h, 0});
  if (commit) persist();
}

void Storage::factoryCommand(const Packet& p, uint8_t module, Replies& replies) {
  const auto& d = p.data;
  if (d.size() < 2) return;
  const uint8_t selector = d[1] & 0x0F, flags = d[1] & 0xF0;
  auto ok = [&](std::vector<uint8_t> payload) {
    std::vector<uint8_t> r{kCmdFactory, selector};
    r.insert(r.end(), payload.begin(), payload.end());
    replies.emplace_back(module, std::move(r));
  };
  auto error = [&](int code) {
    replies.emplace_back(module, std::vector<uint8_t>{kCmdFactory, uint8_t(selector | 0x80), uint8_t(code)});
  };
  // The payload after command and selector byte; only the writing cases use it.
  const std::vector<uint8_t> chunk(d.begin() + 2, d.end());
  switch (flags) {
    case kEnd: {
      // The transfer is ended before the total is compared, so a mismatch also discards what was
      // gathered.
      if (d.size() != 4) return error(aErrSize);
      if (!transfer_.active) return error(aErrNotReady);
      // The total is big-endian in bytes 2 and 3; for a read it is compared with the bytes handed
      // out, for a write with the bytes gathered.
      const size_t total = size_t(d[2]) << 8 | d[3];
      Transfer t = std::move(transfer_);
      transfer_ = Transfer();
      if (total != (t.writing ? t.written.size() : t.position)) return error(aErrSize);
      if (t.writing) factory_[t.selector] = std::move(t.written);
      ok({});
      if (t.writing) persist();
      return;
    }
    case kFirst: {
      // A first-read replaces any transfer in progress, then falls through so its own answer
      // carries the first chunk.
      if (d.size() != 2) return error(aErrSize);
      if (!factory_.count(selector)) return error(aErrNotFound);
      transfer_ = Transfer{true, false, selector, 0, {}};
      [[fallthrough]];
    }
    case 0: {
      if (!transfer_.active || transfer_.writing || transfer_.selector != selector) return error(aErrNotReady);
      const std::vector<uint8_t>& data = factory_[selector];
      // The inner `min` keeps the subtraction from underflowing. A 60-byte entry reads out as 26,
      // 26 and 8 bytes; reads after that answer with no data instead of an error.
      size_t n = std::min(kFactoryChunk, data.size() - std::min(data.size(), transfer_.position));
      std::vector<uint8_t> out(data.begin() + long(transfer_.position), data.begin() + long(transfer_.position + n));
      transfer_.position += n;
      return ok(out);
    }
    case kFirst | kWriting:
      // A first-write neither checks that the selector exists nor keeps the old data, so a new
      // selector is created at end. It falls through, so this packet's chunk is the first one
      // gathered.
      transfer_ = Transfer{true, true, selector, 0, {}};
      [[fallthrough]];
    case kWriting: {
      if (!transfer_.active || !transfer_.writing || transfer_.selector != selector) return error(aErrNotReady);
      if (chunk.size() > kFactoryChunk) return error(aErrSize);
      if (transfer_.written.size() + chunk.size() > kMaxFactoryData) {
        // An oversized transfer is dropped entirely, so its following chunks answer
        // `aErrNotReady`.
        transfer_ = Transfer();
        return error(aErrOverrun);
      }
      transfer_.written.insert(transfer_.written.end(), chunk.begin(), chunk.end());
      return ok({});
    }
    // Any other flag combination, such as end together with writing, is rejected.
    default:
      return error(aErrParam);
  }
}

std::string saveState(const std::string& path, const std::vector<SlotDef>& slots,
                      const std::map<uint8_t, std::vector<uint8_t>>& factory) {
  // Each slot becomes an object with store, slot, capacity and data (an array of byte values), and
  // each factory entry becomes a selector with its data.
  nlohmann::json doc = {{"slots", nlohmann::json::array()}, {"factory", nlohmann::json::array()}};
  for (const SlotDef& s : slots)
    doc["slots"].push_back({{"store", s.store}, {"slot", s.slot}, {"capacity", s.capacity}, {"data", s.data}});
  for (const auto& [selector, data] : factory) doc["factory"].push_back({{"selector", selector}, {"data", data}});
  const std::string text = doc.dump(1) + "\n", temp = path + ".tmp";
  // Everything goes to `path + ".tmp"` first; `path` is touched only by the rename, so a failed
  // save leaves the old file whole.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + temp + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a zero-byte write ends the loop as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Keeps the write loop's `errno` before `fsync` and `close` can overwrite it.
  const int saved = errno;
  bool good = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!good || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When the data went out, `errno` comes from the failed `fsync` or `rename`; otherwise the
    // saved one is used. The temporary file is removed in either case.
    std::string why = std::strerror(good ? errno : saved);
    ::unlink(temp.c_str());
    return "cannot write " + path + ": " + why;
  }
  return "";
}

}  // namespace sim
