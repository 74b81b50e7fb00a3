/* Stopping a CZMQ actor so that what it used may be freed. The actor body sets
 * its `ended` flag as its very last step; the stopper signals the actor, waits
 * a quarter second at most for its end signal, then reads the flag. The end
 * signal travels through ZeroMQ, which thread checkers cannot see, and a stop
 * can time out: only a flag that reads true shows that the actor no longer
 * touches its sockets and record. Not installed. */
#ifndef aACTOR_H
#define aACTOR_H

#include <czmq.h>

#include <errno.h>

#include <atomic>
#include <initializer_list>

/* The actor's last step. */
inline void aActor_Ended(std::atomic<bool>& ended) { ended.store(true, std::memory_order_release); }

/* True when the actor has ended (or never ran); false: it still runs, and what
 * it uses must not be freed. */
inline bool aActor_Stop(zactor_t** actor, const std::atomic<bool>& ended) {
  if (!actor || !*actor) return true;
  zsock_set_sndtimeo(*actor, 250);
  zsock_set_rcvtimeo(*actor, 250);
  zactor_destroy(actor);
  return ended.load(std::memory_order_acquire);
}

/* Binds socket to a fresh in-process endpoint and connects peer to it: the two
 * ends of a socket pair between two threads of this process. In-process
 * endpoints are out of reach of other processes (a loopback TCP port would let
 * any local program put packets in) and skip ZeroMQ's I/O thread. prefix names
 * the pair's use. False when either step fails. */
bool aActor_Pair(zsock_t* socket, zsock_t* peer, const char* prefix);

/* A poller on the actor's pipe and its sockets (null ones left out) that an
 * interrupt caught by CZMQ does not stop; null when any cannot be added. */
zpoller_t* aActor_NewPoller(zsock_t* pipe, std::initializer_list<void*> sockets);

/* Whether the actor's sockets failed for good. A signal that interrupts the
 * wait (one the application handles, landing on the actor's thread) leaves
 * the actor running. */
inline bool aActor_PollerFailed(zpoller_t* poller) { return zpoller_terminated(poller) && zmq_errno() != EINTR; }

/* Run by every actor after each poller wait. The library keeps CZMQ's
 * interrupt handler off at set-up (with no actor running, nothing would hand a
 * Ctrl-C it caught on), so Ctrl-C normally goes straight to the application;
 * where CZMQ's handler is in place anyway and caught one, the first actor to
 * see it removes that handler and raises SIGINT again so that the
 * application's own handling runs. Once per process, under one lock. */
void aActor_ForwardInterrupt(void);

#endif
