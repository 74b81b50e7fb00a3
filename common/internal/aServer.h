/* The link sharing server: one process owns a device link and serves it over
 * ZeroMQ to clients in this and other processes (client streams,
 * aStream_ZeroMQClient). Requests from all clients reach the device one at a
 * time and each reply goes back to the client that asked; stream samples are
 * batched and copied to every client that switched streaming on; discovery
 * probes are answered with beacon announcements once the device's model is
 * known.
 *
 * Exposure: a server that is not local-only binds its front end on a network
 * interface and announces itself there. Anyone who can reach that port can
 * drive the device; there is no authentication. Local-only (127.0.0.1) is
 * what callers should ask for unless they mean to share the device beyond
 * this host.
 *
 * Not installed: the library's create and destroy operations (aLink_CreateServer,
 * aLink_Destroy) are its only users. C++ only. */
#ifndef aSERVER_H
#define aSERVER_H

#include <stdint.h>

#include "aError.h"

struct aServer;
struct aLink;

/* Stream samples are sent to subscribers in batches of at most this many bytes. */
#define aSERVER_STREAM_BUFFER 4096

/* The largest message either side of a sharing connection may send: a stream
 * batch, or a client link's pooled write (its pool is as big). Server and
 * client sockets refuse a frame announced larger before allocating it. */
#define aSERVER_MAX_MESSAGE 4096

/* A server for the device link, not started; null when the id is not in the
 * table or its link is not a USB, TCP/IP or serial one. interfaceAddress in
 * network byte order, 0 for 127.0.0.1. */
aServer* aServer_Create(int32_t deviceId, uint32_t interfaceAddress, uint8_t localOnly);
/* aErrParam for null, aErrResource when the sockets, ports or actors cannot be
 * made. */
aErr aServer_Start(aServer* server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* address);
/* What the server's own client link learned of the device: announcements
 * start once the model is not 0. */
aErr aServer_SetDeviceInfo(aServer* server, uint8_t module, uint8_t model);
/* Puts the server's stream filter on its device link's record. A reset starts
 * the link with no filter; without this one, stream samples would reach the
 * link's queue, where the broker takes them for replies. */
void aServer_InstallFilter(aServer* server, aLink* link);
/* Answers to the requests made so far go to nobody (after an exchange went
 * wrong, so that they cannot be taken for a retry's). */
aErr aServer_FlushFIFO(aServer* server);
/* Stops and frees everything; the device link must be stopped already. */
void aServer_Destroy(aServer** server);

#endif
