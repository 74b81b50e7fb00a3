// StoreClass: the slots of the store that is this entity's index.
#include "EntityClasses.h"
#include "internal/LinkState.h"

namespace CoreLatch {

// Each slot method needs a bound module, and returns aErrResource when there is none. It passes
// the module's address at call time, so an adopted address applies, along with this entity's index
// as the store.
aErr StoreClass::getSlotCapacity(unsigned char slot, unsigned int* capacity) {
  std::shared_ptr<ModuleState> m = boundModule();
  if (!m) return aErrResource;
  return m->link.storeSlotCapacity(m->address.load(), getIndex(), slot, capacity);
}

aErr StoreClass::getSlotSize(unsigned char slot, unsigned int* size) {
  std::shared_ptr<ModuleState> m = boundModule();
  if (!m) return aErrResource;
  return m->link.storeSlotSize(m->address.load(), getIndex(), slot, size);
}

aErr StoreClass::loadSlot(unsigned char slot, const unsigned char* data, unsigned short length) {
  std::shared_ptr<ModuleState> m = boundModule();
  if (!m) return aErrResource;
  return m->link.loadStoreSlot(m->address.load(), getIndex(), slot, data, length);
}

// The parameter order here is capacity then buffer. The link call takes buffer then capacity.
aErr StoreClass::unloadSlot(unsigned char slot, unsigned int capacity, unsigned char* buffer, unsigned int* length) {
  std::shared_ptr<ModuleState> m = boundModule();
  if (!m) return aErrResource;
  return m->link.unloadStoreSlot(m->address.load(), getIndex(), slot, buffer, capacity, length);
}

}  // namespace CoreLatch
