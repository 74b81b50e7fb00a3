// Link::discoverAndConnect: find the device's specifier by discovery, keep it,
// and run the connect procedure with it.
#include <cstring>

#include "Link.h"
#include "internal/LinkState.h"

#include "aDiscovery.h"

namespace CoreLatch {

namespace {

// The first device of the template's model (any model when it is 0).
uint8_t sFirstOfModel(const linkSpec* spec, bool* found, void* ref) {
  linkSpec* wanted = static_cast<linkSpec*>(ref);
  if (wanted->model != 0 && wanted->model != spec->model) return 1;
  *wanted = *spec;
  *found = true;
  return 0;
}

}  // namespace

aErr Link::discoverAndConnect(linkType type, unsigned int serial, unsigned char model) {
  aEtherConfig config;
  getConfig(&config);
  linkSpec spec{};
  if (serial != 0) {
    linkSpec* found = aDiscovery_FindModule(type, serial, config.networkInterface);
    if (!found) return aErrNotFound;
    spec = *found;
    aLinkSpec_Destroy(&found);
  } else {
    linkSpec wanted{};
    wanted.type = type;
    wanted.model = model;
    if (aDiscovery_EnumerateModules(type, sFirstOfModel, &wanted, config.networkInterface) == 0)
      return aErrNotFound;
    spec = wanted;
  }
  // Retrying with the other kind of link (config.fallback) needs sharing, which
  // this library does not offer yet: the first answer is final.
  setLinkSpecifier(spec);
  if (state_->linkId.load() != 0) return aErrConnection;
  return connect();
}

}  // namespace CoreLatch
