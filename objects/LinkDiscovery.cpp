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

// Finds the device by discovery and connects to it (the steps the fallback
// repeats). connect answers aErrConnection for a link that holds one already.
aErr _discoverOnce(Link& link, int32_t type, unsigned int serial, unsigned char model, uint32_t networkInterface) {
  linkSpec spec{};
  if (serial != 0) {
    linkSpec* found = aDiscovery_FindModule(type, serial, networkInterface);
    if (!found) return aErrNotFound;
    spec = *found;
    aLinkSpec_Destroy(&found);
  } else {
    linkSpec wanted{};
    wanted.type = type;
    wanted.model = model;
    if (aDiscovery_EnumerateModules(type, sFirstOfModel, &wanted, networkInterface) == 0) return aErrNotFound;
    spec = wanted;
  }
  link.setLinkSpecifier(spec);
  return link.connect();
}

}  // namespace

aErr Link::discoverAndConnect(linkType type, unsigned int serial, unsigned char model) {
  aEtherConfig config;
  getConfig(&config);
  const aErr err = _discoverOnce(*this, type, serial, model, config.networkInterface);
  const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
  if (!retry || !config.fallback) return err;
  // A device another process serves is not open to a direct link, but its
  // server is found by its announcements; and the other way round.
  if (type == USB || type == TCPIP) return _discoverOnce(*this, AETHER, serial, model, config.networkInterface);
  if (type >= AETHER && type <= AETHER_SERIAL) return _discoverOnce(*this, USB, serial, model, config.networkInterface);
  return err;
}

}  // namespace CoreLatch
