/* The sharing server's record and what its parts (set-up and teardown, the
 * broker actor, its client side, its device exchange with the stream filter)
 * share. Calls between them go one way: the broker uses the device side and
 * the client side, the device side the client side. Not installed. */
#ifndef aSERVER_RECORD_H
#define aSERVER_RECORD_H

#include <czmq.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "aPacket.h"
#include "internal/aActor.h"
#include "internal/aLinkInternal.h"
#include "internal/aServer.h"
#include "internal/aSharingTiming.h"
#include "internal/aUEICommands.h"

/* A UEI-bytes run being collected from one client. */
struct aServerPending {
  std::string identity;
  std::vector<std::vector<uint8_t>> packets; /* wire bytes, in order */
  uint8_t count = 0;                         /* sequence number of the last one taken */
  int32_t life = 2000;                       /* UEI packets still to come before it is stale */
};

/* A request queued for the device: one packet, or a pooled UEI-bytes run, as
 * wire bytes back to back; only the last packet can be answered. */
struct aServerRequest {
  std::vector<uint8_t> wire;
  uint32_t arrived = 0; /* ms tick: its client stops waiting kServerReplyBudgetMs later */
};

/* What the broker knows of one client. */
struct aServerClient {
  std::deque<aServerRequest> queue; /* at most kServerClientQueue */
  std::vector<uint32_t> streams;    /* stream patterns it enabled, as sent */
  uint8_t address = 0;              /* packet address of its last accepted enable */
  uint8_t specifier = 0;            /* and its specifier byte */
  bool ready = false;               /* in the broker's turn list */
  bool keepsAlive = false;          /* it says it is there (empty messages) */
  uint32_t heard = 0;               /* ms tick of its last message */
};

/* The request with the device: which one it is and who asked. */
struct aServerTag {
  uint32_t number = 0;
  uint32_t arrived = 0;
  std::string identity;
};

/* What a reply must have in common with its request (below). */
struct aServerAsked {
  uint8_t address = 0;
  uint8_t size = 0;
  uint8_t command = 0;
  uint8_t option = 0;
  uint8_t index = 0; /* the specifier byte */
};

/* A request the device did not answer in time. Its answer may still come,
 * and must not be taken for that of a later request of the same kind. */
struct aServerAbandoned {
  aServerTag tag;
  aServerAsked asked;
};

/* Nothing of a request is sent to its client later than this after it
 * arrived: the client waits 1000 ms from its write (the object layer's wait),
 * and a reply after that would reach nobody who still waits, or worse, the
 * client's next request of the same option. The rest of the second covers the
 * way to the client. */
constexpr uint32_t kServerReplyBudgetMs = 900;
/* While other requests are queued, the device's first reply is waited for
 * this long at most, so that a request queued behind one the device leaves
 * unanswered still fits its client's wait; a device alone with one client may
 * take the whole budget. */
constexpr uint32_t kServerDeviceWaitMs = 500;
/* How long after its arrival an unanswered request may still be answered by
 * the device; what comes later is taken as an answer to whatever asks then. */
constexpr uint32_t kServerAbandonedMs = 2000;
/* A client that says it is there (every second) and has said nothing for
 * aSharingTiming_Get().clientIdleMs (5 s) is gone: its streams are disabled as
 * if it had asked. */
/* Requests one client may have queued; more are dropped (the client's own
 * waits run out), so a flood costs only the flooder. */
constexpr size_t kServerClientQueue = 256;

/* One thread, the broker, owns the front end, the clients and the device
 * exchange: a request goes from the socket to the device and its reply back
 * on the thread that the request woke. While it waits for the device, the
 * broker keeps taking in requests, stream batches and probes. */
struct aServer {
  LinkRef device; /* the served link's entry (its record stays valid while held) */
  int32_t deviceId = 0;
  std::atomic<uint8_t> model{0}; /* set by the owner's client link, read by the broker */
  std::atomic<uint8_t> module{0};
  int32_t type = 0; /* linkType announced */
  uint8_t localOnly = 1;
  uint32_t interface = 0;    /* network byte order */
  uint32_t announceTime = 0; /* broker */
  uint8_t announcing = 0;    /* broker */
  zactor_t* broker = nullptr;
  zsock_t* pipe = nullptr; /* broker: the broker actor's end of its pipe */
  zactor_t* beacon = nullptr;
  uint8_t beaconReady = 0;
  bool beaconSent = false; /* broker: sent to the beacon since it last looked for input there */
  bool primed = false;     /* broker: every socket was asked for input once */
  uint16_t frontendPort = 0;
  zsock_t* frontend = nullptr; /* broker */
  /* The streaming pair is in-process (aActor_Pair): no port. */
  zsock_t* streamA = nullptr;                  /* the stream filter, under the device link's userFilterSema */
  zsock_t* streamB = nullptr;                  /* broker */
  uint8_t streamBuffer[aSERVER_STREAM_BUFFER]; /* the stream filter, likewise */
  uint16_t streamLength = 0;
  uint32_t beaconAddress = 0;                   /* network byte order */
  std::list<aServerPending> pending;            /* broker */
  std::map<std::string, aServerClient> clients; /* broker */
  std::deque<std::string> turns;                /* broker: clients with queued requests, in turn */
  uint32_t nextNumber = 1;                      /* broker */
  uint32_t flushedBelow = 0;                    /* broker: answers to earlier requests go nowhere */
  std::vector<std::string> subscribers;         /* broker: clients with a stream enabled */
  aServerTag lastDone;                          /* broker: the last request answered */
  bool lateOpen = false;                        /* broker: its client still waits for more */
  std::deque<aServerAbandoned> abandoned;       /* broker: oldest first */
  bool stopped = false;                         /* broker: its pipe said stop */
  std::atomic<bool> stopping{false};            /* device waits end early */
  std::atomic<bool> brokerEnded{false};
};

/* The broker actor (zactor function; args is the record). */
void aServer_BrokerActor(zsock_t* pipe, void* args);
/* The device link's user filter while served. */
uint8_t aServer_StreamFilter(const aPacket* packet, void* ref);

/* ---- the device side of the broker (aServer_ZeroMQExchange.cpp) */

/* One request to the device and its replies to its client. Serves the
 * broker's sockets (aServer_Serve) while the device is waited for. */
void aServer_Exchange(aServer* s, const aServerTag& tag, const uint8_t* wire, size_t size);
/* What the device sent between requests: to the last request's client while
 * it still waits, to an abandoned request's client, or to nobody. */
void aServer_DrainLate(aServer* s);
/* Whether the request asks exactly what a request the device left unanswered
 * asked: the two answers could not be told apart, so it waits until the late
 * one came (or its time is over). */
bool aServer_AwaitsLateAnswer(aServer* s, const uint8_t* wire, size_t size);

/* ---- the client side (aServer_ZeroMQClients.cpp), which the broker and the
 * device side both use */

/* Takes in what the broker's sockets hold, waiting up to the time for the
 * first of it; never starts a request. */
void aServer_Serve(aServer* s, int milliseconds);
/* A packet of the device for the request's client, unless the request was
 * flushed. */
void aServer_Reply(aServer* s, const aServerTag& tag, const aPacket* reply);
/* The device's last answer to a request, seen by the stream counting. */
void aServer_Answered(aServer* s, const aServerTag& tag, const uint8_t* wire, size_t size, const aPacket* reply);
/* One packet from the client, as if it had come in on the front end. */
void aServer_ClientPacket(aServer* s, const std::string& identity, const uint8_t* wire, size_t size);
/* The client goes once it has nothing queued and no stream enabled. */
void aServer_ForgetIfIdle(aServer* s, std::map<std::string, aServerClient>::iterator it);

/* ---- packet classes the server sorts by (data bytes as in UEI packets) */

/* The stream command, and its enable and disable requests. */
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81;  /* set request, option 1 */
constexpr uint8_t kStreamDisable = 0x82; /* set request, option 2 */

/* Content of a client frame that is one packet's wire bytes. */
inline bool aServer_IsPacket(const uint8_t* bytes, size_t size) {
  return size >= 2 && size <= 2 + aPACKET_MAXDATA && bytes[1] == size - 2;
}
inline bool aServer_IsUEIPayload(const uint8_t* data, uint8_t size) {
  return size != 0 && !aUEI_IsNotUEICommand(data[0]);
}
inline bool aServer_IsStreamPacket(const uint8_t* data, uint8_t size) {
  return size >= 5 && aServer_IsUEIPayload(data, size) && (data[1] & 0xC0) == 0 && (data[2] & 0x40);
}
inline bool aServer_IsFull(uint8_t size) { return size == 27 || size == 28; }
inline bool aServer_Continues(const uint8_t* data, uint8_t size) { return size && (data[size - 1] & 0x80); }
inline uint8_t aServer_Sequence(const uint8_t* data, uint8_t size) { return size ? data[size - 1] & 0x7F : 0; }

#endif
