/* Making links for each transport, sharing them between holders, rebuilding
 * their streams, and tearing them down when the last holder lets go. Which
 * transport opens a stream is the business of its row in the transport table. */
#include <string.h>

#include "aTime.h"
#include "internal/aLinkInternal.h"
#include "internal/aServer.h"

namespace {

/* Undoes a create that did not get through: the entry and all it holds go. */
void discard(int32_t id) {
  LinkRef entry = sExtractEntry(id);
  if (!entry) return;
  aLink* link = entry->link;
  std::lock_guard<std::recursive_mutex> life(link->lifecycle);
  if (link->check == aLINK_CHECK) {
    aLink_Stop(link);
    if (!aLink_Release(link, nullptr)) sAbandonEntry(entry);
  }
}

/* Record, one holder and threads for a new entry; 0 when any step fails. */
int32_t createWithStream(int32_t id, aStream* stream) {
  if (aLink_Init(id, stream) == 0) {
    aStream_Destroy(&stream);
    discard(id);
    return 0;
  }
  sChangeUseCount(sLookupEntryByID(id), 1);
  if (aLink_Start(id) != aErrNone) {
    discard(id);
    return 0;
  }
  return id;
}

uint8_t dropAll(const aPacket*, void*) { return 1; }

/* A new USB link starts in step with the device: it syncs, and what the sync
 * left in either queue goes. False when the device never answered. */
bool syncNew(int32_t id) {
  LinkRecordRef link = sLookupLinkByID(id);
  if (!link) return false;
  aLink_RequestSync(link.get());
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    running = aLink_GetStatus(id) == kLinkRunning;
    if (!running) aTime_MSSleep(10);
  }
  aPacketFifo_DrainPackets(__atomic_load_n(&link->outFifo, __ATOMIC_ACQUIRE), dropAll, nullptr);
  aTime_MSSleep(100);
  aLink_DrainPackets(id, dropAll, nullptr);
  return running;
}

}  // namespace

int32_t aLink_CreateFromSpec(const aTransport* transport, const linkSpec& spec) {
  if (transport->sharing != kNeverShare) {
    int32_t idents[3] = {0, 0, 0};
    transport->keys(&spec, idents);
    int32_t shared = sAddHolder(idents[0], spec.type, transport->sharing == kShareUnlessServed);
    if (shared != 0) return shared < 0 ? 0 : shared;
  }
  int32_t id = sCreateFromSpec(transport, &spec);
  if (id == 0) return 0;
  aStream* stream = nullptr;
  if (transport->open(&spec, &stream) != aErrNone || !stream) {
    discard(id);
    return 0;
  }
  id = createWithStream(id, stream);
  if (id != 0 && transport->start == kSyncFirst && !syncNew(id)) aLink_Destroy(&id);
  return id;
}

aLIB_BEGIN

int32_t aLink_CreateUSB(uint32_t serialNumber) {
  linkSpec spec = {};
  spec.type = USB;
  spec.serial_num = spec.usb_id = serialNumber;
  return aLink_CreateFromSpec(&aTransport_USB, spec);
}

int32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port) {
  linkSpec spec = {};
  spec.type = TCPIP;
  spec.serial_num = serialNumber;
  spec.ip_address = address;
  spec.ip_port = port;
  return aLink_CreateFromSpec(&aTransport_TCPIP, spec);
}

int32_t aLink_CreateSerial(uint32_t identifier, const char* portName, uint32_t baudRate) {
  linkSpec spec = {};
  spec.type = SERIAL;
  spec.serial_num = identifier;
  spec.baud_rate = baudRate;
  // An existing link is shared whatever port and rate this call names.
  int32_t shared =
      sAddHolder(static_cast<int32_t>(identifier), SERIAL, aTransport_Serial.sharing == kShareUnlessServed);
  if (shared != 0) return shared;
  // A name the specifier cannot hold whole would open some other port.
  if (!portName || strlen(portName) >= sizeof spec.serial_port) return 0;
  strcpy(spec.serial_port, portName);
  return aLink_CreateFromSpec(&aTransport_Serial, spec);
}

int32_t aLink_Create(aStream* stream) {
  linkSpec spec = {};
  spec.type = 0;
  int32_t id = sCreateFromSpec(&aTransport_CallerStream, &spec);
  if (id == 0) {
    aStream_Destroy(&stream);
    return 0;
  }
  return createWithStream(id, stream);
}

aErr aLink_Destroy(int32_t* id) {
  if (!id) return aErrParam;
  int32_t which = *id;
  *id = 0;
  // Counting down and taking the entry out happen together: of two destroys of
  // the last holder only one tears the link down.
  bool found = false;
  LinkRef entry = sRemoveHolder(which, &found);
  if (!found) return aErrParam;
  if (!entry) return aErrNone;

  aLink* link = entry->link;
  if (!link) return aErrUnknown;
  aErr result = aErrNone;
  {
    // A reset running on another thread finishes first.
    std::lock_guard<std::recursive_mutex> life(link->lifecycle);
    if (link->check == aLINK_CHECK) {
      aLink_SetUserFilter(link, nullptr, nullptr);
      aLink_Stop(link);
      // A served link's sharing server goes with it.
      if (void* server = __atomic_exchange_n(&entry->server, nullptr, __ATOMIC_ACQ_REL)) {
        aServer* served = static_cast<aServer*>(server);
        aServer_Destroy(&served);
      }
      if (!aLink_Release(link, &result)) sAbandonEntry(entry);
    }
  }
  // The client link a sharing server made for itself holds the device link behind it.
  int32_t device = entry->linkedDeviceId;
  if (device != 0) aLink_Destroy(&device);
  return result;
}

aErr aLink_Reset(int32_t id) {
  LinkRef entry = sLookupEntryByID(id);
  if (!entry || !entry->link) return aErrParam;
  aLink* link = entry->link;
  std::lock_guard<std::recursive_mutex> life(link->lifecycle);
  // Checked under the lock: a destroy may have torn it down meanwhile.
  if (link->check != aLINK_CHECK) return aErrParam;
  aLink_Stop(link);
  // A thread the stop could not end still reads or writes the stream: nothing
  // it uses may go.
  if (link->inThread || link->outThread) return aErrBusy;
  aLink_DropQueues(link);
  aLink_DropStream(link);

  // The same place again, from the specifier the link was made with.
  const aTransport* transport = entry->transport;
  aStream* stream = nullptr;
  for (int attempt = 0; attempt < 20 && !stream; ++attempt) {
    if (transport && transport->reopen) transport->reopen(&entry->spec, &stream);
    if (!stream) aTime_MSSleep(100);
  }
  if (stream) aLink_InitRecord(link, id, stream);
  // A served link keeps its server's filter: the init cleared it.
  if (void* server = __atomic_load_n(&entry->server, __ATOMIC_ACQUIRE))
    aServer_InstallFilter(static_cast<aServer*>(server), link);
  return aLink_StartRecord(link);
}

aLIB_END
