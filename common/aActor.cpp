/* Socket pairs between the threads of this process. */
#include <atomic>

#include "internal/aActor.h"

bool aActor_Pair(zsock_t* socket, zsock_t* peer, const char* prefix) {
  static std::atomic<uint32_t> next{0};
  if (!socket || !peer || !prefix) return false;
  const uint32_t n = next.fetch_add(1);
  return zsock_bind(socket, "inproc://corelatch-%s-%u", prefix, n) == 0 &&
         zsock_connect(peer, "inproc://corelatch-%s-%u", prefix, n) == 0;
}
