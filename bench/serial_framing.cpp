// Throughput of the packetized serial framing (CRC-8 + COBS + delimiter) over an
// in-memory transport, side by side with the same bytes through an unframed
// stream: the ratio is the cost of the framing itself.
#include "internal/aStreamInternal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

// Backs one stream in memory: writes append to bytes, and reads take bytes[at] and advance at,
// answering aErrNotReady once every written byte has been read.
struct Memory {
  std::vector<uint8_t> bytes;
  size_t at = 0;
};

aErr sGet(uint8_t* byte, void* ref) {
  auto* m = static_cast<Memory*>(ref);
  if (m->at >= m->bytes.size())
    return aErrNotReady;
  *byte = m->bytes[m->at++];
  return aErrNone;
}
aErr sWrite(const uint8_t* bytes, uint32_t count, void* ref) {
  auto* m = static_cast<Memory*>(ref);
  m->bytes.insert(m->bytes.end(), bytes, bytes + count);
  return aErrNone;
}
aErr sPut(const uint8_t* byte, void* ref) { return sWrite(byte, 1, ref); }

constexpr int kPackets = 1000;

// Builds 1000 packets of 30 bytes each (address 6, length 28, then 28 payload bytes), 30000 bytes
// in all; payload byte k of packet i is (i*7+k) mod 256, so packet 2 starts with 14.
std::vector<uint8_t> packets() {
  std::vector<uint8_t> wire;
  for (int i = 0; i < kPackets; i++) {
    wire.push_back(6);
    wire.push_back(28);
    for (int k = 0; k < 28; k++)
      wire.push_back(static_cast<uint8_t>(i * 7 + k));
  }
  return wire;
}

// Writes every packet, then reads every packet back: answers nanoseconds spent.
double pass(aStream* s, Memory& m, const std::vector<uint8_t>& wire) {
  // Clearing the buffer and the read index keeps an earlier pass's bytes from being read again.
  m.bytes.clear();
  m.at = 0;
  const auto start = std::chrono::steady_clock::now();
  // One write call per 30-byte packet.
  for (size_t at = 0; at < wire.size(); at += 30)
    aStream_Write(s, wire.data() + at, 30);
  size_t got = 0;
  uint8_t byte;
  while (got < wire.size()) {
    // Taken before the read: a failed read while bytes remain unread is retried, and only a failed
    // read with everything already consumed ends the loop.
    const bool drained = m.at >= m.bytes.size();
    if (aStream_Read(s, &byte, 1) == aErrNone)
      got++;
    else if (drained)
      break;
  }
  // A short read aborts instead of reporting a time for partial work.
  if (got != wire.size())
    abort();
  benchmark::DoNotOptimize(byte);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_FramedVsUnframed(benchmark::State& state) {
  const std::vector<uint8_t> wire = packets();
  Memory framedMem, plainMem;
  aStream* raw = aStream_Create(sGet, sPut, sWrite, nullptr, &framedMem);
  aStream* framed = nullptr;
  aStream_WrapPacketized(&raw, &framed);
  aStream* plain = aStream_Create(sGet, sPut, sWrite, nullptr, &plainMem);
  double framedNs = 0, plainNs = 0;
  for (auto _ : state) {
    framedNs += pass(framed, framedMem, wire);
    plainNs += pass(plain, plainMem, wire);
  }
  const double bytes = static_cast<double>(wire.size()) * static_cast<double>(state.iterations());
  // Bytes over nanoseconds times 1e3 gives MB per second: 1 byte per ns is 1000 MB/s.
  state.counters["framed_MB_per_s"] = bytes / framedNs * 1e3;
  state.counters["unframed_MB_per_s"] = bytes / plainNs * 1e3;
  // Above 1 the framing costs time; 2.0 means the framed passes took twice as long.
  state.counters["framed_over_unframed_time"] = framedNs / plainNs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  aStream_Destroy(&framed);
  aStream_Destroy(&plain);
}
BENCHMARK(BM_FramedVsUnframed)->Unit(benchmark::kMillisecond);

}  // namespace
