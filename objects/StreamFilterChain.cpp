// The stream filter of an engine link, chained over the stream cores of every
// Link that holds the engine link.
#include "internal/StreamFilterChain.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Link.h"
#include "internal/LinkStreams.h"

namespace CoreLatch {

namespace {

struct Chain {
  // Taken by the filter (inside the engine link's filter lock) while it offers
  // a packet, so a core taken out under it is never offered one again.
  std::mutex lock;
  std::vector<std::shared_ptr<StreamCore>> cores;
};

// The chains by engine link id. Never taken by the filter; installing the
// filter under it is the only nesting (table, then the engine's filter lock).
std::mutex& tableLock() {
  static std::mutex* lock = new std::mutex;  // outlives every Link destroyed at exit
  return *lock;
}
std::map<int32_t, std::shared_ptr<Chain>>& table() {
  static auto* chains = new std::map<int32_t, std::shared_ptr<Chain>>;
  return *chains;
}

// Every stream packet is taken, whether or not a core wanted it.
uint8_t sChainFilter(const aPacket* packet, void* ref) {
  if (!Link::getStreamPacketType(packet, nullptr)) return 0;
  Chain& chain = *static_cast<Chain*>(ref);
  std::lock_guard<std::mutex> g(chain.lock);
  for (const auto& core : chain.cores) core->offer(packet);
  return 1;
}

// Under the table lock: the core out of the chain; true when none is left.
bool sRemove(Chain& chain, const StreamCore* core) {
  std::lock_guard<std::mutex> g(chain.lock);
  chain.cores.erase(std::remove_if(chain.cores.begin(), chain.cores.end(),
                                   [core](const std::shared_ptr<StreamCore>& c) { return c.get() == core; }),
                    chain.cores.end());
  return chain.cores.empty();
}

}  // namespace

namespace StreamFilterChain {

aErr attach(int32_t linkId, const std::shared_ptr<StreamCore>& core) {
  std::lock_guard<std::mutex> t(tableLock());
  std::shared_ptr<Chain>& chain = table()[linkId];
  if (!chain) chain = std::make_shared<Chain>();
  {
    std::lock_guard<std::mutex> g(chain->lock);
    if (std::find(chain->cores.begin(), chain->cores.end(), core) == chain->cores.end()) chain->cores.push_back(core);
  }
  const aErr err = aLink_InstallUserPacketFilter(linkId, sChainFilter, chain.get());
  if (err != aErrNone && sRemove(*chain, core.get())) table().erase(linkId);
  return err;
}

void detach(int32_t linkId, const StreamCore* core) {
  std::lock_guard<std::mutex> t(tableLock());
  auto it = table().find(linkId);
  if (it == table().end() || !sRemove(*it->second, core)) return;
  // Waits for a filter call in progress: the chain may go afterwards.
  aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
  table().erase(it);
}

std::vector<std::shared_ptr<StreamCore>> reinstall(int32_t linkId) {
  std::lock_guard<std::mutex> t(tableLock());
  auto it = table().find(linkId);
  if (it == table().end()) return {};
  aLink_InstallUserPacketFilter(linkId, sChainFilter, it->second.get());
  std::lock_guard<std::mutex> g(it->second->lock);
  return it->second->cores;
}

}  // namespace StreamFilterChain

}  // namespace CoreLatch
