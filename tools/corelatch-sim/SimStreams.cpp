/*
 * Handles command 0x5D, which keeps each host's set of enabled (command, index, option) keys, and
 * produces the samples of those options read from the entity store. The main loop asks
 * `msUntilDue` how long it may wait and then calls `take`. Without a rate, `take` emits rounds
 * back to back; with a rate, it emits one round per period, stamped with the time it was due.
 * Refusals from the description make an enable fail. In count mode each sample carries a counter
 * that starts at the stored value.
 */
#include "SimStreams.h"

#include <time.h>

#include <algorithm>

#include "aError.h"

namespace sim {

namespace {

constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kStreamBit = 0x40;
constexpr size_t kBytesPerSample = 15;  // a bytes sample: 12 bytes of header and one sequence byte
// Without a rate, `take` keeps adding rounds until this many packets are queued.
constexpr size_t kBurst = 64;           // samples per turn of the main loop when there is no rate

// Microseconds from `CLOCK_MONOTONIC`, so timestamps never jump with wall-clock changes.
uint64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Options that are actions, or that cannot be read, have no value to stream.
bool streamable(const OptionDef& def) { return def.form != Form::Call && def.canGet; }

// For example, command 0x12, index 3 and option 7 give the key 0x120307; the same layout is
// unpacked in `command` and `round`.
uint32_t key(uint8_t command, uint8_t index, uint8_t option) {
  return uint32_t(command) << 16 | uint32_t(index) << 8 | option;
}

// U8 gives kind 1, U16 gives 2 and any other form gives 3; an option with subindexes adds 4
// (giving 5, 6 or 7). Kind 4 is the bytes form, built in `round`.
uint8_t kindOf(Form form, bool subindex) {
  uint8_t k = form == Form::U8 ? 1 : form == Form::U16 ? 2 : 3;
  return static_cast<uint8_t>(subindex ? k + 4 : k);
}

// The timestamp goes out as 8 big-endian bytes.
void putTimestamp(std::vector<uint8_t>& d, uint64_t ts) {
  for (int i = 7; i >= 0; --i) d.push_back(static_cast<uint8_t>(ts >> (8 * i)));
}

// Reads bytes as a big-endian number; beyond 4 bytes only the last 4 remain.
uint32_t numberOf(const std::vector<uint8_t>& bytes) {
  uint32_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

// Writes the low `width` bytes of `v`, big-endian, so a counter keeps the width of the value it
// replaces.
std::vector<uint8_t> bytesOf(uint32_t v, size_t width) {
  std::vector<uint8_t> out;
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

// Timestamps and due times count from this construction, offset by the description's clock.
StreamSource::StreamSource(const Description& description, const EntityStore& store)
    : def_(description.streaming), refusals_(description.streamRefusals), store_(store), startUs_(monotonicUs()) {}

uint64_t StreamSource::nowUs() const { return monotonicUs() - startUs_; }

// A negative field in a refusal matches anything, and 0xFF in the request overlaps any refused
// value. The first match's code is returned, and 0 means not refused.
int StreamSource::refusal(uint8_t command, uint8_t index, uint8_t option) const {
  // A wildcard in the request covers the refused option too.
  auto covers = [](int refused, uint8_t asked) { return refused < 0 || asked == 0xFF || refused == asked; };
  for (const StreamRefusal& r : refusals_)
    if (covers(r.command, command) && covers(r.index, index) && covers(r.option, option)) return r.code;
  return 0;
}

void StreamSource::command(StreamHost& host, const Packet& p, uint8_t module, Replies& replies) {
  const auto& d = p.data;
  if (d.size() < 3) return;
  // The option takes the low 6 bits and the index the low 5; bit 6 marks a get and bit 7 a set.
  const uint8_t optionByte = d[1], option = optionByte & 0x3F, index = d[2] & 0x1F;
  const bool isGet = optionByte & 0x40, isSet = optionByte & 0x80;
  // Exactly one of the get and set bits must be present; a request with both or neither is ignored
  // without an answer.
  if (isGet == isSet) return;
  // Answers to a set carry both high bits on the option; answers to a get carry the plain option.
  const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | 0xC0);
  auto fail = [&](int code) { replies.push_back(errorReply(module, kCmdStream, replyOption, index, code)); };
  if (isGet) {
    if (option != 1) return fail(aErrInvalidOption);
    if (d.size() != 3) return fail(aErrSize);
    replies.emplace_back(module, std::vector<uint8_t>{kCmdStream, option, index, uint8_t(!host.enabled.empty())});
    return;
  }
  if (option != 1 && option != 2) return fail(aErrInvalidOption);
  if (d.size() != 7) return fail(aErrSize);
  // The value's order is module, command, option, index; 0xFF in any of the last three matches
  // every value.
  const uint8_t m = d[3], c = d[4], o = d[5], i = d[6];
  if (m != module) return fail(aErrParam);
  auto matches = [&](uint8_t command, uint8_t idx, uint8_t opt) {
    return (c == 0xFF || c == command) && (i == 0xFF || i == idx) && (o == 0xFF || o == opt);
  };
  if (option == 1) {
    // A refusal applies before any lookup, even when no option would match.
    if (int code = refusal(c, i, o)) return fail(code);
    std::vector<uint32_t> found;
    store_.forEachOption([&](uint8_t command, uint8_t idx, const EntityStore::Slot& slot) {
      if (matches(command, idx, slot.def.option) && streamable(slot.def))
        found.push_back(key(command, idx, slot.def.option));
    });
    // Matching no streamable option is an error, so an enable never leaves the set unchanged while
    // answering success.
    if (found.empty()) return fail(aErrInvalidOption);
    // Only the first enable resets the schedule; adding options while streams already run keeps
    // their pace.
    if (host.enabled.empty()) host.nextDueUs = nowUs();  // the first samples go at once
    host.enabled.insert(found.begin(), found.end());
  } else {
    // Disabling removes every enabled key that matches; matching none is still answered as
    // success.
    for (auto it = host.enabled.begin(); it != host.enabled.end();)
      it = matches(uint8_t(*it >> 16), uint8_t(*it >> 8), uint8_t(*it)) ? host.enabled.erase(it) : std::next(it);
  }
  replies.emplace_back(module, std::vector<uint8_t>{kCmdStream, replyOption, index, m, c, o, i});
}

// -1 means nothing is enabled; without a rate samples are always due. Otherwise the wait is
// rounded up, so 1500 µs gives 2 ms.
int StreamSource::msUntilDue(const StreamHost& host) const {
  if (host.enabled.empty()) return -1;
  if (def_.rate == 0) return 0;
  uint64_t now = nowUs();
  if (host.nextDueUs <= now) return 0;
  return static_cast<int>((host.nextDueUs - now + 999) / 1000);
}

void StreamSource::take(StreamHost& host, uint8_t module, Replies& out) {
  if (host.enabled.empty()) return;
  if (def_.rate == 0) {
    // Runs at least one round, and counts packets already queued in `out` toward `kBurst`; each
    // round is stamped with the present time.
    do round(host, module, def_.clock + nowUs(), out);
    while (out.size() < kBurst);
    return;
  }
  // A rate of 100 gives a period of 10000 µs; a rate above one million would give 0, which is
  // raised to 1.
  const uint64_t period = std::max<uint64_t>(1, 1000000u / def_.rate), now = nowUs();
  // Catches up on missed periods, at most 1000 rounds per call, each stamped with its own due
  // time.
  for (int rounds = 0; host.nextDueUs <= now && rounds < 1000; ++rounds) {
    round(host, module, def_.clock + host.nextDueUs, out);  // stamped when it was due
    host.nextDueUs += period;
  }
  if (host.nextDueUs <= now) host.nextDueUs = now + period;  // too far behind: skip, do not flood
}

// One sample of every enabled option (of every subindex it holds).
void StreamSource::round(StreamHost& host, uint8_t module, uint64_t ts, Replies& out) {
  // Keys whose option the store no longer finds are skipped.
  for (uint32_t k : host.enabled) {
    const uint8_t command = uint8_t(k >> 16), index = uint8_t(k >> 8), option = uint8_t(k);
    const EntityStore::Slot* slot = store_.find(command, index, option);
    if (!slot) continue;
    // The index with bit 0x40 set marks the packet as a stream sample.
    const uint8_t spec = static_cast<uint8_t>(index | kStreamBit);
    if (slot->def.form == Form::Bytes) {
      // A bytes value goes as a run of kind-4 packets whose last byte counts
      // them from 1 (bit 7: more follow), so it is never 0.
      const std::vector<uint8_t>& v = slot->value(0);
      size_t sent = 0;
      unsigned n = 0;
      do {
        // A 40-byte value goes out as 15, 15 and 10 bytes with trailers 0x81, 0x82 and 0x03. An
        // empty value still sends one packet with no data and trailer 0x01. The count wraps after
        // 127 packets back to 1.
        size_t len = std::min(kBytesPerSample, v.size() - sent);
        std::vector<uint8_t> d{command, option, spec, 4};
        putTimestamp(d, ts);
        d.insert(d.end(), v.begin() + long(sent), v.begin() + long(sent + len));
        sent += len;
        d.push_back(static_cast<uint8_t>((n++ % 127) + 1 + (sent < v.size() ? 0x80 : 0)));
        out.emplace_back(module, std::move(d));
      } while (sent < v.size());
      continue;
    }
    std::vector<uint8_t> subs;
    // 0 subindexes means one value at subindex 0; fewer than 256 means each subindex from 0 up;
    // 256 or more means whichever subindexes hold values, and subindex 0 when none do.
    const int count = slot->def.subindexes;
    if (count == 0)
      subs.push_back(0);
    else if (count < 256)
      for (int s = 0; s < count; ++s) subs.push_back(uint8_t(s));
    else
      for (const auto& [s, v] : slot->values) subs.push_back(s);
    if (subs.empty()) subs.push_back(0);
    for (uint8_t sub : subs) {
      std::vector<uint8_t> value = slot->value(sub);
      // The first sample sends the stored value and each later one adds 1, kept per key and
      // subindex and written back in the value's width.
      if (def_.count) {
        auto [c, fresh] = host.counters.emplace(uint64_t(k) << 8 | sub, numberOf(value));
        if (!fresh) ++c->second;
        value = bytesOf(c->second, value.size());
      }
      // The layout is command, option, index with the stream bit, kind, the subindex when the
      // option has them, the timestamp, the value, and a closing 0.
      std::vector<uint8_t> d{command, option, spec, kindOf(slot->def.form, count != 0)};
      if (count) d.push_back(sub);
      putTimestamp(d, ts);
      d.insert(d.end(), value.begin(), value.end());
      d.push_back(0);
      out.emplace_back(module, std::move(d));
    }
  }
}

}  // namespace sim
