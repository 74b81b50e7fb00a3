/* The transport table, and the row of links over a stream the caller built. */
#include "internal/aTransport.h"

namespace {

void noKeys(const linkSpec*, int32_t idents[3]) {
  // A caller's stream names no device: such links are never shared.
  idents[0] = -1;
  idents[1] = idents[2] = 0;
}

/* Newest transports last; a type appears in one row only. */
const aTransport* const kTransports[] = {
    &aTransport_USB, &aTransport_TCPIP, &aTransport_Serial, &aTransport_CallerStream, &aTransport_SharingClient,
};

}  // namespace

/* The stream comes with aLink_Create; nothing can open it again. */
const aTransport aTransport_CallerStream = {
    .name = "caller stream",
    .types = {0},
    .typeCount = 1,
    .open = nullptr,
    .reopen = nullptr,
    .keys = noKeys,
    .scan = nullptr,
    .start = kStartAtOnce,
    .sharing = kNeverShare,
};

const aTransport* aTransport_ForType(int32_t type) {
  for (const aTransport* t : kTransports)
    for (uint32_t i = 0; i < t->typeCount; ++i)
      if (t->types[i] == type) return t;
  return nullptr;
}

const aTransport* const* aTransport_All(uint32_t* count) {
  if (count) *count = sizeof kTransports / sizeof kTransports[0];
  return kTransports;
}
