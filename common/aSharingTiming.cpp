/*
 * Reads the sharing timing once from the CORELATCH_SHARING_TIMING environment variable, a
 * comma-separated list of KEY=NUMBER items. aSharingTiming_FromText skips bad items, applies every
 * scale item to the defaults first and then the explicit keep-alive and client-idle values. A
 * result that fails the usability rule is replaced by the defaults, and the last problem found is
 * reported on stderr.
 */
#include "internal/aSharingTiming.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>
#include <vector>

namespace {

const char kVariable[] = "CORELATCH_SHARING_TIMING";

/* A wait in milliseconds or a factor: finite, not negative, at most an hour. */
bool readTimingNumber(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text.c_str(), &end);
  // The whole text must be the number: anything after it leaves end off the terminator and is
  // refused, and errno catches a value out of double's range.
  if (errno != 0 || end == nullptr || *end != '\0' || !isfinite(v) || v < 0 || v > 3600000) return false;
  out = v;
  return true;
}

/* A client must say that it is there more often than the server's limit, or
 * every client would be taken for gone; a wait of 0 would spin. */
bool usable(const aSharingTiming& t) { return t.keepAliveMs >= 1 && t.clientIdleMs > t.keepAliveMs; }

aSharingTiming fromEnvironment() {
  const char* text = getenv(kVariable);
  if (!text) return aSharingTiming();
  std::string problem;
  const aSharingTiming t = aSharingTiming_FromText(text, &problem);
  // Only the last problem found is printed, since each one overwrites the one before.
  if (!problem.empty()) fprintf(stderr, "%s (ignored)\n", problem.c_str());
  return t;
}

}  // namespace

aSharingTiming aSharingTiming_FromText(const std::string& text, std::string* problem) {
  std::vector<std::pair<std::string, double>> items;
  size_t at = 0;
  // Empty items, as in "a=1,,b=2" or a trailing comma, are skipped without a problem.
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    double value = 0;
    // The number is whatever follows the first '=', so an item with no '=' is refused.
    if (eq == std::string::npos || !readTimingNumber(item.substr(eq + 1), value)) {
      if (problem) *problem = std::string(kVariable) + ": bad item \"" + item + "\" (KEY=NUMBER)";
      continue;
    }
    const std::string key = item.substr(0, eq);
    if (key != "scale" && key != "keep-alive" && key != "client-idle") {
      if (problem) *problem = std::string(kVariable) + ": unknown key \"" + key + "\"";
      continue;
    }
    items.emplace_back(key, value);
  }
  aSharingTiming t;
  // Scale items are applied first, whatever their place, and each one multiplies. So
  // "keep-alive=500,scale=2" scales both defaults by 2, and the explicit loop below then sets
  // keep-alive back to 500.
  for (const auto& item : items) {
    if (item.first != "scale") continue;
    t.keepAliveMs = static_cast<uint32_t>(lround(t.keepAliveMs * item.second));
    t.clientIdleMs = static_cast<uint32_t>(lround(t.clientIdleMs * item.second));
  }
  for (const auto& item : items) {
    const uint32_t ms = static_cast<uint32_t>(lround(item.second));
    if (item.first == "keep-alive")
      t.keepAliveMs = ms;
    else if (item.first == "client-idle")
      t.clientIdleMs = ms;
  }
  // A bad combination throws away every item and returns the plain defaults, not a partial result.
  if (!usable(t)) {
    if (problem)
      *problem = std::string(kVariable) + ": keep-alive " + std::to_string(t.keepAliveMs) +
                 " ms must be at least 1 and less than client-idle " + std::to_string(t.clientIdleMs) + " ms";
    return aSharingTiming();
  }
  return t;
}

const aSharingTiming& aSharingTiming_Get(void) {
  // Built on the first call only, under C++'s one-time static initialization, so later changes to
  // the environment are not seen.
  static const aSharingTiming timing = fromEnvironment();
  return timing;
}
