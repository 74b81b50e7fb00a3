/*
 * Builds the update's wait times from the defaults and the text of CORELATCH_UPDATE_TIMING.
 * fromText splits the text on commas and keeps each KEY=NUMBER item. It applies every scale item
 * first and then the single keys, so "load-delay=100,scale=0.1" leaves load-delay at 100 whatever
 * the order. A bad item is skipped, and only the last bad one stays in *problem.
 */
#include "updater/UpdateTiming.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

bool readNumber(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a number: trailing characters, inf, nan, negatives and values above
  // 3600000 are refused.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v > 3600000) return false;
  out = v;
  return true;
}

// The result is rounded to the nearest millisecond: 500 × 0.01 gives 5.
uint32_t scaled(uint32_t ms, double scale) { return static_cast<uint32_t>(std::lround(ms * scale)); }

}  // namespace

UpdateTiming UpdateTiming::fromText(const std::string& text, std::string* problem) {
  UpdateTiming t;
  std::vector<std::pair<std::string, double>> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    // Empty items, from ",," or a trailing comma, are skipped without a report.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    double value = 0;
    if (eq == std::string::npos || !readNumber(item.substr(eq + 1), value)) {
      // A later bad item overwrites this report.
      if (problem) *problem = "CORELATCH_UPDATE_TIMING: bad item \"" + item + "\" (KEY=NUMBER)";
      continue;
    }
    items.emplace_back(item.substr(0, eq), value);
  }
  for (const auto& [key, value] : items) {
    if (key != "scale") continue;
    // Only delays are scaled: attempts and withinMs stay as they are, and two scale items multiply
    // (scale=2,scale=3 gives ×6).
    for (ReconnectPolicy* p : {&t.afterLoad, &t.defaultIdentity, &t.inLoader}) p->delayMs = scaled(p->delayMs, value);
    for (uint32_t* ms : {&t.loaderDropMs, &t.rebootRoundMs, &t.rebootDropMs, &t.confirmMs, &t.confirmRetryMs})
      *ms = scaled(*ms, value);
  }
  for (const auto& [key, value] : items) {
    // Rounded once for every key; loader-attempts reads the same number as a count of at least 1.
    const uint32_t ms = static_cast<uint32_t>(std::lround(value));
    if (key == "scale") continue;
    if (key == "load-delay")
      t.afterLoad.delayMs = ms;
    else if (key == "default-delay")
      t.defaultIdentity.delayMs = ms;
    else if (key == "loader-drop")
      t.loaderDropMs = ms;
    else if (key == "loader-delay")
      t.inLoader.delayMs = ms;
    else if (key == "loader-attempts")
      t.inLoader.attempts = ms < 1 ? 1 : static_cast<int>(ms);
    else if (key == "reboot-round")
      t.rebootRoundMs = ms;
    else if (key == "reboot-drop")
      t.rebootDropMs = ms;
    else if (key == "confirm")
      t.confirmMs = ms;
    else if (key == "confirm-retry")
      t.confirmRetryMs = ms;
    else if (problem)
      *problem = "CORELATCH_UPDATE_TIMING: unknown key \"" + key + "\"";
  }
  return t;
}

UpdateTiming UpdateTiming::fromEnvironment(std::string* problem) {
  const char* text = std::getenv("CORELATCH_UPDATE_TIMING");
  // When the variable is unset, the defaults are used and *problem is left untouched.
  return text ? fromText(text, problem) : UpdateTiming();
}
