/* Stopping a CZMQ actor so that what it used may be freed. The actor body sets
 * its `ended` flag as its very last step; the stopper signals the actor, waits
 * a quarter second at most for its end signal, then reads the flag. The end
 * signal travels through ZeroMQ, which thread checkers cannot see, and a stop
 * can time out: only a flag that reads true shows that the actor no longer
 * touches its sockets and record. Not installed. */
#ifndef aACTOR_H
#define aACTOR_H

#include <czmq.h>

#include <atomic>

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

#endif
