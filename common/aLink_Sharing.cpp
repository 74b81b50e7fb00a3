/* Links that involve link sharing: a client link to a sharing server, and a
 * server put on a device link with the caller connected to it as a client. */
#include <arpa/inet.h>

#include <atomic>

#include "aTime.h"
#include "internal/aLinkInternal.h"
#include "internal/aServer.h"

namespace {

/* Client links made with reference 0; never decreases. */
std::atomic<int32_t> sClientCount{0};

constexpr uint32_t kInfoWaitMs = 1000;
constexpr int kInfoAttempts = 5;
constexpr uint32_t kInfoPauseMs = 10;

uint8_t anyPacket(const aPacket*, void*) { return 1; }

aErr putData(int32_t id, uint8_t address, uint8_t size, const uint8_t* data) {
  aPacket* p = aPacket_CreateWithData(address, size, data);
  if (!p) return aErrMemory;
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

/* Module address (from the device's answer to a sync request) and model (the
 * system entity's model option), through the server's own client link. */
aErr getDeviceInfo(int32_t client, aServer* server) {
  uint8_t module = 0;
  uint8_t model = 0;
  const uint8_t none = 0;
  aErr err = putData(client, cmdSYNC, 0, &none);
  aPacket* reply = err == aErrNone ? aLink_AwaitPacket(client, kInfoWaitMs) : nullptr;
  if (err == aErrNone) err = !reply ? aErrTimeout : (reply->dataSize == 0 && reply->address != 0) ? aErrNone : aErrIO;
  if (err == aErrNone) module = reply->address;
  aPacket_Destroy(&reply);
  if (err == aErrNone) {
    const uint8_t get[3] = {0x03, 0x48, 0x20};
    err = putData(client, module, sizeof get, get);
    reply = err == aErrNone ? aLink_AwaitPacket(client, kInfoWaitMs) : nullptr;
    if (err == aErrNone)
      err = !reply                                                                         ? aErrTimeout
            : (reply->address == module && reply->dataSize == 4 && reply->data[0] == 0x03) ? aErrNone
                                                                                           : aErrIO;
    if (err == aErrNone) model = reply->data[3];
    aPacket_Destroy(&reply);
  }
  aServer_SetDeviceInfo(server, module, err == aErrNone ? model : 0);
  if (err != aErrNone) {
    // A late answer must not be taken for the next request's.
    aServer_FlushFIFO(server);
    aLink_DrainPackets(client, anyPacket, nullptr);
  }
  return err;
}

}  // namespace

aLIB_BEGIN

int32_t aLink_CreateClient(uint32_t address, uint32_t port, int32_t referenceId) {
  if (referenceId != 0) {
    LinkRef entry = sLookupEntryByID(referenceId);
    if (!entry) return 0;
    sChangeUseCount(entry, 1);
    // A last destroy that took the entry out meanwhile has won: it is gone.
    if (sLookupEntryByID(referenceId) == entry) return referenceId;
    sChangeUseCount(entry, -1);
    return 0;
  }
  linkSpec spec = {};
  spec.type = AETHER;
  spec.ip_address = address;
  spec.ip_port = port;
  // The client's number is its third key: every client is a link of its own.
  spec.serial_num = static_cast<uint32_t>(sClientCount.fetch_add(1));
  return aLink_CreateFromSpec(&aTransport_SharingClient, spec);
}

int32_t aLink_CreateServer(int32_t deviceId, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly) {
  if (!port || !interfaceAddress || deviceId == 0) return 0;
  LinkRef device = sLookupEntryByID(deviceId);
  if (!device) return 0;
  aServer* server = aServer_Create(deviceId, *interfaceAddress, localOnly);
  if (!server) return 0;
  // Attached before it starts: whatever happens next, it goes with the device link.
  __atomic_store_n(&device->server, static_cast<void*>(server), __ATOMIC_RELEASE);
  if (aServer_Start(server) != aErrNone) return 0;
  aServer_GetPort(server, port);
  uint32_t served = 0;
  aServer_GetInterface(server, &served);
  int32_t client = aLink_CreateClient(served, *port, 0);
  if (client == 0) return 0;
  if (LinkRef entry = sLookupEntryByID(client)) entry->linkedDeviceId = deviceId;
  for (int attempt = 0; attempt < kInfoAttempts; ++attempt) {
    if (getDeviceInfo(client, server) == aErrNone) {
      *interfaceAddress = served;
      return client;
    }
    aTime_MSSleep(kInfoPauseMs);
  }
  // A failed call leaves the caller's share of the device link with the caller.
  if (LinkRef entry = sLookupEntryByID(client)) entry->linkedDeviceId = 0;
  aLink_Destroy(&client);
  return 0;
}

aLIB_END
