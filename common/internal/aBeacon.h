/* Library-internal: UDP beacons as a CZMQ actor. Beacons on a network interface
 * go through CZMQ's own beacon actor; CZMQ cannot beacon on the loopback
 * interface, so for the beacon interface "127.0.0.1" (this host only) the
 * library has a loopback beacon of its own that speaks the same actor commands
 * and moves the same datagrams to the loopback broadcast address 127.255.255.255,
 * which reaches every beacon socket of the port on this host and never leaves it.
 * Commands (as for CZMQ's beacon): "CONFIGURE" port -> answers the address
 * text beacons go out from ("" when it cannot run); "PUBLISH" bytes interval;
 * "SILENCE"; "SUBSCRIBE" prefix; "UNSUBSCRIBE"; received beacons arrive as two
 * frames, the sender's address text and the content. Not installed. */
#ifndef aBEACON_H
#define aBEACON_H

#include <czmq.h>

#define aBEACON_LOOPBACK_INTERFACE "127.0.0.1"
#define aBEACON_LOOPBACK_BROADCAST "127.255.255.255"

/* Readies CZMQ for use inside the library, once per process: CZMQ keeps its
 * hands off the process's interrupt signals (a Ctrl-C still ends a program that
 * ran a discovery) and prints nothing. Safe from any thread. */
void aCzmq_Prepare(void);

/* A new beacon actor for the current beacon interface setting: the loopback
 * beacon for "127.0.0.1", CZMQ's otherwise. Null when it cannot be started. */
zactor_t* aBeacon_New(void);

/* The loopback beacon, as a zactor function. */
void aBeacon_Loopback(zsock_t* pipe, void* unused);

#endif
