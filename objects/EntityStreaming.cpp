// EntityClass: the entity's streams, through its module's Link.
#include "EntityClass.h"
#include "internal/LinkState.h"

namespace CoreLatch {

aErr EntityClass::registerOptionCallback(unsigned char option, bool enable, streamCallback callback, void* reference) {
  unsigned char command = 0;
  // boundModule writes the entity's command byte into command and answers null when no module is
  // bound; then nothing is sent and aErrResource comes back.
  std::shared_ptr<ModuleState> m = boundModule(&command);
  if (!m) return aErrResource;
  // The module's address is loaded afresh at each call; the option is the caller's and the index
  // is this entity's.
  return m->link.registerStreamCallback(m->address.load(), command, option, getIndex(), enable, callback, reference);
}

aErr EntityClass::setStreamEnabled(unsigned char enable) {
  unsigned char command = 0;
  std::shared_ptr<ModuleState> m = boundModule(&command);
  if (!m) return aErrResource;
  // Option 0xFF is the wildcard, so every option of this command and index is switched; any
  // non-zero enable counts as on.
  return m->link.enableStream(m->address.load(), command, 0xFF, getIndex(), enable != 0);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, unsigned int capacity, unsigned int* count) {
  unsigned char command = 0;
  std::shared_ptr<ModuleState> m = boundModule(&command);
  if (!m) return aErrResource;
  // Option and subindex are both 0xFF, so entries gets every streamed key of this entity, up to
  // capacity.
  return m->link.getStreamStatus(m->address.load(), command, 0xFF, getIndex(), 0xFF, entries, capacity, count);
}

}  // namespace CoreLatch
