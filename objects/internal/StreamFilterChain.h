// Private to the object layer (not installed): the one user filter of an engine
// link, shared by every Link that holds that engine link and streams (a router
// and the modules reached through it). Each stream packet is offered to the
// stream core of every such Link, so one Link's registrations never end
// another's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "aError.h"

namespace CoreLatch {

struct StreamCore;

namespace StreamFilterChain {

// Adds the core to the engine link's chain (once) and puts the chain's filter
// on the engine link, again if a reset took it off.
aErr attach(int32_t linkId, const std::shared_ptr<StreamCore>& core);
// Takes the core out; the last one out takes the filter off the engine link.
// Once this returns the filter no longer offers packets to the core.
void detach(int32_t linkId, const StreamCore* core);
// The filter back on the engine link after a reset, and the cores it serves.
std::vector<std::shared_ptr<StreamCore>> reinstall(int32_t linkId);

}  // namespace StreamFilterChain

}  // namespace CoreLatch
