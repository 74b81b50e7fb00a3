// Two operations timed in turns: per benchmark iteration a block of calls of
// the one, then a block of the other, so that both meet the same machine.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace linkbench {

struct TurnTimes {
  double firstUs = 0;  // mean time of one call of each
  double secondUs = 0;
};

// A call that answers false marks the benchmark failed with its message.
template <typename First, typename Second>
TurnTimes timeInTurns(benchmark::State& state, First first, const char* firstLost, Second second,
                      const char* secondLost, int block = 100) {
  using clock = std::chrono::steady_clock;
  clock::duration firstTime{}, secondTime{};
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < block; ++i)
      if (!first()) state.SkipWithError(firstLost);
    const auto t1 = clock::now();
    for (int i = 0; i < block; ++i)
      if (!second()) state.SkipWithError(secondLost);
    const auto t2 = clock::now();
    firstTime += t1 - t0;
    secondTime += t2 - t1;
    calls += block;
  }
  if (calls == 0) return {};
  return {std::chrono::duration<double, std::micro>(firstTime).count() / calls,
          std::chrono::duration<double, std::micro>(secondTime).count() / calls};
}

}  // namespace linkbench
