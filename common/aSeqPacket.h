/* One message at a time over a Unix-domain SOCK_SEQPACKET connection: what the
 * simulated USB bus (aUSB_sim.cpp) and the recovery's simulated HID device
 * speak to the device simulator. Static inline, so that both sides use the same
 * code without the library exporting it. */
#ifndef aSEQPACKET_H
#define aSEQPACKET_H

#include <errno.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

/* A connection to the socket at path; -1 when the path is missing, too long
 * for a socket address, or nothing listens there. */
static inline int aSeqPacket_Connect(const char* path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (!path || !*path || strlen(path) >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) {
    const int why = errno; /* the caller may tell a refused access from no bus */
    close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

/* Whether the whole message went out. */
static inline bool aSeqPacket_Send(int fd, const uint8_t* bytes, size_t count) {
  for (;;) {
    ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n >= 0) return (size_t)n == count;
    if (errno != EINTR) return false;
  }
}

/* One message within timeoutMs (a negative wait does not wait): its size, 0
 * when none came in time, -1 when the connection is closed or failed. A message
 * longer than size is cut to size. */
static inline ssize_t aSeqPacket_Receive(int fd, uint8_t* buffer, size_t size, int timeoutMs) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  ssize_t n;
  do n = recv(fd, buffer, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n <= 0 ? -1 : n;
}

#endif
