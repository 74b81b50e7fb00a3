/* The sharing server's set-up and teardown: sockets, ports, the beacon and the
 * broker actor, and the device link's filter while it is served. The broker
 * lives in aServer_ZeroMQBroker.cpp, its client side in
 * aServer_ZeroMQClients.cpp, its device exchange in
 * aServer_ZeroMQExchange.cpp. */
#include <arpa/inet.h>

#include <initializer_list>
#include <new>

#include "aDiscovery.h"
#include "internal/aBeacon.h"
#include "internal/aServerRecord.h"

namespace {

constexpr uint32_t kMaxInterfaces = 50;

int32_t announcedType(int32_t deviceType) {
  switch (deviceType) {
    case USB:
      return AETHER_USB;
    case TCPIP:
      return AETHER_TCPIP;
    case SERIAL:
      return AETHER_SERIAL;
    default:
      return 0;
  }
}

std::string dotted(uint32_t address) {
  char text[32] = {};
  if (aDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0) return "127.0.0.1";
  return text;
}

/* Binds to "tcp://ADDRESS:*" and answers the port the system chose, 0 on failure. */
uint16_t bindAnyPort(zsock_t* socket, const std::string& address) {
  if (!socket) return 0;
  int port = zsock_bind(socket, "tcp://%s:*", address.c_str());
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

/* Beacon on the given interface; the interface setting stays as set (other
 * beacon users set their own under the same lock). */
void configureBeacon(aServer* s, uint32_t beaconInterface) {
  if (!zBeaconInterface_setAndLock(dotted(beaconInterface).c_str())) return;
  s->beacon = aBeacon_New();
  zBeaconInterface_unlock();
  if (!s->beacon) return;
  zsock_send(s->beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
  char* hostname = zstr_recv(s->beacon);
  in_addr address{};
  bool ok = hostname && *hostname && inet_pton(AF_INET, hostname, &address) == 1;
  zstr_free(&hostname);
  if (!ok) {
    zactor_destroy(&s->beacon);
    return;
  }
  s->beaconAddress = address.s_addr;
  zsock_send(s->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_PROBE, size_t(sizeof aDISCOVERY_BEACON_PROBE - 1));
  zsock_set_rcvtimeo(s->beacon, 100);
  s->beaconReady = 1;
}

bool initServer(aServer* s) {
  aCzmq_Prepare();
  s->frontend = zsock_new(ZMQ_ROUTER);
  s->streamA = zsock_new(ZMQ_DEALER);
  s->streamB = zsock_new(ZMQ_DEALER);
  if (!s->frontend || !s->streamA || !s->streamB) return false;
  for (zsock_t* socket : {s->frontend, s->streamA, s->streamB}) {
    // Nothing waits behind a socket that is going away.
    zsock_set_linger(socket, 0);
    // No client makes the server allocate more than a legal message.
    zsock_set_maxmsgsize(socket, aSERVER_MAX_MESSAGE);
  }

  uint32_t interfaces[kMaxInterfaces];
  uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  uint32_t beaconInterface = loopback;
  if (!s->localOnly && count > 0) {
    if (s->interface == 0 || s->interface == loopback) s->interface = interfaces[0];
    beaconInterface = s->interface;
  }
  configureBeacon(s, beaconInterface);

  s->frontendPort = bindAnyPort(s->frontend, s->localOnly ? "127.0.0.1" : dotted(s->interface));
  if (!s->frontendPort || !aActor_Pair(s->streamB, s->streamA, "stream")) return false;

  // zactor_new returns once the actor has signalled that it runs.
  s->broker = zactor_new(aServer_BrokerActor, s);
  if (!s->broker) return false;

  // From here stream samples go to the subscribers; what the device sent
  // before belongs to nobody.
  aServer_InstallFilter(s, s->device->link);
  aLink_DrainPackets(
      s->deviceId, [](const aPacket*, void*) -> uint8_t { return 1; }, nullptr);
  return true;
}

}  // namespace

aServer* aServer_Create(int32_t deviceId, uint32_t interfaceAddress, uint8_t localOnly) {
  LinkRef entry = sLookupEntryByID(deviceId);
  if (!entry || announcedType(entry->type) == 0) return nullptr;
  aServer* s = new (std::nothrow) aServer;
  if (!s) return nullptr;
  s->device = entry;
  s->deviceId = deviceId;
  s->type = announcedType(entry->type);
  s->localOnly = localOnly ? 1 : 0;
  s->interface = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
  return s;
}

aErr aServer_Start(aServer* server) {
  if (!server) return aErrParam;
  return initServer(server) ? aErrNone : aErrResource;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (!server || !port) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* address) {
  if (!server || !address) return aErrParam;
  *address = server->interface;
  return aErrNone;
}

aErr aServer_SetDeviceInfo(aServer* server, uint8_t module, uint8_t model) {
  if (!server) return aErrParam;
  server->module.store(module);
  server->model.store(model);
  return aErrNone;
}

void aServer_InstallFilter(aServer* server, aLink* link) {
  if (server) aLink_SetUserFilter(link, aServer_StreamFilter, server);
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!server || !server->broker) return aErrParam;
  return zsock_signal(server->broker, 5) == 0 ? aErrNone : aErrIO;
}

void aServer_Destroy(aServer** server) {
  if (!server || !*server) return;
  aServer* s = *server;
  *server = nullptr;
  // The receive thread no longer writes to streamA once the filter is gone.
  if (s->device && s->device->link) {
    aLink* link = s->device->link;
    aMutex_Lock(link->userFilterSema);
    if (link->userFilterRef == s) {
      link->userFilter = nullptr;
      link->userFilterRef = nullptr;
    }
    aMutex_Unlock(link->userFilterSema);
  }
  s->stopping.store(true);
  // An actor that would not end still uses the sockets and the record: they stay.
  if (!aActor_Stop(&s->broker, s->brokerEnded)) return;
  zactor_destroy(&s->beacon);
  zsock_destroy(&s->streamB);
  zsock_destroy(&s->streamA);
  zsock_destroy(&s->frontend);
  delete s;
}
