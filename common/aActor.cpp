/* Socket pairs between the threads of this process, and the hand-back of a
 * Ctrl-C that CZMQ's interrupt handler caught. */
#include <signal.h>

#include <atomic>
#include <mutex>

#include "internal/aActor.h"

bool aActor_Pair(zsock_t* socket, zsock_t* peer, const char* prefix) {
  static std::atomic<uint32_t> next{0};
  if (!socket || !peer || !prefix) return false;
  const uint32_t n = next.fetch_add(1);
  return zsock_bind(socket, "inproc://corelatch-%s-%u", prefix, n) == 0 &&
         zsock_connect(peer, "inproc://corelatch-%s-%u", prefix, n) == 0;
}

zpoller_t* aActor_NewPoller(zsock_t* pipe, std::initializer_list<void*> sockets) {
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  if (!poller) return nullptr;
  // An interrupt must not end the actor: it goes back to the application,
  // which decides whether the process stops.
  zpoller_set_nonstop(poller, true);
  for (void* socket : sockets)
    if (socket && zpoller_add(poller, socket) != 0) {
      zpoller_destroy(&poller);
      break;
    }
  return poller;
}

void aActor_ForwardInterrupt(void) {
  if (__atomic_load_n(&zsys_interrupted, __ATOMIC_ACQUIRE) == 0) return;
  static std::mutex lock;
  static bool done = false;
  std::lock_guard<std::mutex> g(lock);
  if (done) return;
  done = true;
  // CZMQ's handler goes and the handler it displaced comes back. Only when
  // that changed something did CZMQ's handler take a Ctrl-C: a flag a program
  // set itself to stop its own CZMQ loops stays as it is.
  struct sigaction before {};
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &before);
  zsys_handler_reset();
  sigaction(SIGINT, nullptr, &after);
  if (after.sa_handler == before.sa_handler) return;
  // Cleared so that CZMQ's own waits and receives do not fail from here on;
  // then the interrupt is raised again, now for the application.
  __atomic_store_n(&zsys_interrupted, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&zctx_interrupted, 0, __ATOMIC_RELEASE);
  raise(SIGINT);
}
