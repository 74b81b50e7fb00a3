// Every wait of a firmware update in one record. The defaults are what a real
// device needs; tests and simulators, whose devices restart in milliseconds,
// shorten them through CORELATCH_UPDATE_TIMING so that failure paths do not
// spend their time asleep.
#pragma once

#include <cstdint>
#include <string>

// How often, and how far apart, a device is looked for again.
struct ReconnectPolicy {
  int attempts = 1;
  uint32_t delayMs = 0;   // between two failed attempts
  uint32_t withinMs = 0;  // no attempt starts this long after the first (0: no such bound)
};

struct UpdateTiming {
  // After a LOAD that was not answered: the link's own reconnections, then the
  // tries of the default identity.
  ReconnectPolicy afterLoad{5, 500};
  ReconnectPolicy defaultIdentity{5, 500};
  // After a LOAD that was answered: how long the device may take to drop its
  // link, and the search for it in its loader once it has.
  uint32_t loaderDropMs = 2000;
  ReconnectPolicy inLoader{15, 1000};
  // After REBOOT: rounds of the wait for the link to drop, and their bound.
  uint32_t rebootRoundMs = 250;
  uint32_t rebootDropMs = 10000;
  // After the drop: how long the device may take to come back and say what it runs.
  uint32_t confirmMs = 20000;
  uint32_t confirmRetryMs = 500;

  // The defaults, changed by the variable CORELATCH_UPDATE_TIMING when it is
  // set: comma-separated KEY=VALUE items, "scale=F" multiplying every wait
  // first, then single waits in milliseconds (load-delay, default-delay,
  // loader-drop, loader-delay, loader-attempts, reboot-round, reboot-drop,
  // confirm, confirm-retry). Meant for tests and simulators only. A bad item
  // is reported in *problem (when given) and ignored.
  static UpdateTiming fromEnvironment(std::string* problem = nullptr);
  // The same over a text, for tests of the parsing.
  static UpdateTiming fromText(const std::string& text, std::string* problem = nullptr);
};
