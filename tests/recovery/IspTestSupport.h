// Helpers of the ISP client tests: a scripted device behind an in-memory
// stream, and the boot-loader emulator (corelatch-sim --isp) on a pty.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SimProcess.h"
#include "TestSupport.h"
#include "recovery/NXPSerialClient.h"

namespace isptest {

// The device end of an in-memory line. Every write the client makes is one
// chunk; the script answers each chunk in turn, or `respond` computes it.
struct ScriptedLine {
  std::vector<std::pair<std::string, std::string>> script;  // chunk expected, answer
  size_t next = 0;
  std::function<std::string(const std::string&)> respond;
  std::deque<uint8_t> input;
  std::vector<std::string> chunks;
  int endlessByte = -1;  // once input runs dry, this byte for ever
  size_t reads = 0;
  // The rest of an answer that comes late: fed once input has been found dry
  // lateAfter times.
  std::string late;
  size_t lateAfter = 0;
  size_t dryReads = 0;

  std::string written() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
  void feed(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  static aErr get(uint8_t* byte, void* ref) {
    auto* l = static_cast<ScriptedLine*>(ref);
    ++l->reads;
    if (l->input.empty() && !l->late.empty() && ++l->dryReads > l->lateAfter) {
      l->feed(l->late);
      l->late.clear();
    }
    if (l->input.empty()) {
      if (l->endlessByte < 0) return aErrNotReady;
      *byte = static_cast<uint8_t>(l->endlessByte);
      return aErrNone;
    }
    *byte = l->input.front();
    l->input.pop_front();
    return aErrNone;
  }
  static aErr write(const uint8_t* bytes, uint32_t count, void* ref) {
    auto* l = static_cast<ScriptedLine*>(ref);
    std::string chunk(reinterpret_cast<const char*>(bytes), count);
    l->chunks.push_back(chunk);
    if (l->respond) {
      l->feed(l->respond(chunk));
    } else if (l->next < l->script.size()) {
      EXPECT_EQ(chunk, l->script[l->next].first) << "chunk " << l->next;
      l->feed(l->script[l->next++].second);
    }
    return aErrNone;
  }
  static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
  static aErr release(void*) { return aErrNone; }
};

// n pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

inline void noPause(uint32_t) {}

// Connects the client to the line (which must outlive it) without real pauses.
inline void attach(NXPSerialClient& client, ScriptedLine& line, int rate = 115200) {
  aStream* s = aStream_Create(ScriptedLine::get, ScriptedLine::put, ScriptedLine::write, ScriptedLine::release, &line);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(client.adopt(s, rate), aErrNone);
  client.setPause(noPause);
}

// corelatch-sim --isp --trace with a memory dump folder and the given options.
class IspSim {
 public:
  explicit IspSim(std::vector<std::string> args = {}) : sim_(inFolder(dir_, std::move(args))) {}
  const std::string& pty() const { return sim_.pty(); }
  int waitFor(const std::string& text, int timeoutMs = cltest::SimProcess::kWaitMs) {
    return sim_.waitFor(text, 0, timeoutMs);
  }
  // Waits until n lines holding text have come (the trace lags the replies);
  // false when they did not within the time.
  bool waitForCount(const std::string& text, size_t n, int timeoutMs = cltest::SimProcess::kWaitMs) {
    return sim_.seen(text, n, 0, timeoutMs);
  }
  size_t count(const std::string& text) const { return sim_.count(text); }
  // The chip's reset line: the boot loader starts over, the flash stays.
  void reset() {
    ::kill(sim_.pid(), SIGHUP);
    if (!waitForCount("reset", ++resets_)) throw std::runtime_error("corelatch-sim --isp did not reset");
  }
  std::string flash() const { return cltest::readFile(dir_ / "flash.bin"); }
  std::string ram() const { return cltest::readFile(dir_ / "ram.bin"); }

 private:
  static std::vector<std::string> inFolder(const cltest::TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--isp", "--trace", "--dump", dir.path()});
    return args;
  }

  cltest::TempDir dir_;  // before sim_: the simulator dumps into it
  cltest::SimProcess sim_;
  size_t resets_ = 0;
};

// Opens the port and runs the handshake. The handshake reads each answer
// after a fixed wait of a few milliseconds beyond its wire time, which a real
// chip always meets; an emulator on a machine busy with other work may not. A
// late answer is not what the tests using this are about, so the chip is reset
// into its boot loader and the handshake tried again, up to three times.
inline aErr openAndSync(NXPSerialClient& client, IspSim& sim, int rate = 115200) {
  aErr err = aErrNone;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) sim.reset();
    if ((err = client.open(sim.pty().c_str(), rate)) != aErrNone) return err;
    if ((err = client.sync()) == aErrNone) return err;
  }
  return err;
}

}  // namespace isptest
