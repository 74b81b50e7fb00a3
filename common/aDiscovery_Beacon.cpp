/* Beacon search: link-sharing servers answer a probe beacon with announcements
 * that carry their linkSpec. The search sets the beacon interface for its run
 * (this host only, or the interface asked for) under the beacon interface lock. */
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "internal/aBeacon.h"
#include "internal/aDiscoveryScan.h"

namespace {

constexpr uint32_t kMaxInterfaces = 50;

/* Puts the beacon interface back and releases its lock, also when the callback
 * throws. */
struct InterfaceHold {
  ~InterfaceHold() { zBeaconInterface_restoreAndUnlock(); }
};

struct Actor {
  zactor_t* actor = nullptr;
  bool published = false;
  bool subscribed = false;
  ~Actor() {
    if (!actor) return;
    if (published) zstr_sendx(actor, "SILENCE", nullptr);
    if (subscribed) zstr_sendx(actor, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&actor);
  }
};

bool sameServer(const linkSpec& a, const linkSpec& b) {
  return a.serial_num == b.serial_num && a.ip_address == b.ip_address && a.ip_port == b.ip_port && a.type == b.type;
}

uint8_t findLinkSpecs(aDiscoveryModuleFoundProc callback, void* ref, bool local) {
  Actor beacon;
  beacon.actor = aBeacon_New();
  if (!beacon.actor) return 0;
  if (zsock_send(beacon.actor, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT) != 0) return 0;
  char* host = zstr_recv(beacon.actor);
  if (!host) return 0;
  // An empty answer: no interface the beacon can run on.
  in_addr own{};
  bool running = *host != 0;
  if (running) inet_pton(AF_INET, host, &own);
  zstr_free(&host);
  if (!running) return 0;

  const char probe[] = aDISCOVERY_BEACON_PROBE;
  zsock_send(beacon.actor, "sbi", "PUBLISH", probe, sizeof probe - 1, aDISCOVERY_BEACON_INTERVAL_MS);
  beacon.published = true;
  zsock_send(beacon.actor, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
  beacon.subscribed = true;

  // The search lasts its 22 receive attempts of 100 ms; a beacon that comes in
  // does not use up an attempt, or a few busy servers (or other searchers'
  // probes) would end the search before the rest were heard. Announcements of
  // ever new servers end it once it has taken its number of answers.
  const int64_t deadline = zclock_mono() + aDISCOVERY_BEACON_ATTEMPTS * aDISCOVERY_BEACON_INTERVAL_MS;
  std::vector<linkSpec> seen;
  uint8_t count = 0;
  for (int64_t now = zclock_mono(); now < deadline && seen.size() < aDISCOVERY_MAX_ANSWERS; now = zclock_mono()) {
    zsock_set_rcvtimeo(beacon.actor,
                       static_cast<int>(std::min<int64_t>(deadline - now, aDISCOVERY_BEACON_INTERVAL_MS)));
    char* sender = zstr_recv(beacon.actor);
    if (!sender) continue;
    zstr_free(&sender);
    zframe_t* content = zframe_recv(beacon.actor);
    if (!content) continue;
    linkSpec spec;
    bool isSpec = zframe_size(content) == sizeof spec;
    if (isSpec) memcpy(&spec, zframe_data(content), sizeof spec);
    zframe_destroy(&content);
    if (!isSpec) continue;
    bool known = false;
    for (const linkSpec& s : seen) known = known || sameServer(s, spec);
    if (known) continue;
    if (local && spec.ip_address != htonl(INADDR_LOOPBACK) && spec.ip_address != own.s_addr) continue;
    seen.push_back(spec);
    if (!aDiscovery_Report(&spec, callback, ref, &count)) break;
  }
  return count;
}

}  // namespace

aLIB_BEGIN

uint8_t aDiscovery_ScanBeacon(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface) {
  uint32_t interfaces[kMaxInterfaces];
  uint32_t present = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  bool local = networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
  char setting[32] = aBEACON_LOOPBACK_INTERFACE;
  if (!local && present > 0 && aDiscovery_ConvertIPv4Interface(networkInterface, setting, sizeof setting) == 0)
    return 0;
  if (!zBeaconInterface_backupSetAndLock(setting)) return 0;
  InterfaceHold hold;
  return findLinkSpecs(callback, ref, local);
}

aLIB_END
