// What the discovery tests share: a callback that keeps every specifier it is
// given, and the wait for a search that must end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "aDiscovery.h"

namespace disctest {

struct Collected {
  std::vector<linkSpec> specs;
  bool markFound = true;
  size_t stopAfter = 0;  // answer 0 on this call (1-based); 0 never
};

inline uint8_t collect(const linkSpec* spec, bool* found, void* ref) {
  Collected* c = static_cast<Collected*>(ref);
  c->specs.push_back(*spec);
  *found = c->markFound;
  return c->stopAfter != 0 && c->specs.size() >= c->stopAfter ? 0 : 1;
}

inline size_t countSerial(const std::vector<linkSpec>& specs, uint32_t serial) {
  size_t n = 0;
  for (const linkSpec& s : specs) n += s.serial_num == serial ? 1 : 0;
  return n;
}

inline const linkSpec* withSerial(const std::vector<linkSpec>& specs, uint32_t serial) {
  for (const linkSpec& s : specs)
    if (s.serial_num == serial) return &s;
  return nullptr;
}

// Whether fn finishes within the bound; a lock that is never released shows as
// false instead of a test that hangs.
inline bool finishes(std::function<void()> fn, int seconds = 10) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Detached: a thread stuck on the lock must not hold the test up as well.
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace disctest
