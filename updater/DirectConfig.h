// The networking configuration of a connection that talks to a device
// directly: no sharing server of its own, no falling back to someone else's,
// loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Module.h"

inline CoreLatch::aEtherConfig directLinkConfig() {
  CoreLatch::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  config.localOnly = true;
  config.assignedPort = 0;
  config.networkInterface = htonl(INADDR_LOOPBACK);
  return config;
}
