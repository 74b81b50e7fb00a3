// The TCP/IP search waits for its replies on one fixed port: two searches at
// once in one process take each other's replies, and both may miss their
// device. Updates that run side by side search one at a time through this.
#pragma once

#include <mutex>

#include "Module.h"

std::mutex& tcpSearchLock();

// Module::connect, holding the search lock when it searches TCP/IP.
aErr connectSearching(CoreLatch::Module& module, linkType type, uint32_t serial);
