/* The host's IPv4 interfaces, as the searches and callers name them: their
 * addresses, and an address as dotted text. Apart from the entry points, as the
 * searches use them too. */
#include <arpa/inet.h>
#include <string.h>

#include "aDiscovery.h"
#include "internal/aBeacon.h"

aLIB_BEGIN

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (!addresses) return 0;
  aCzmq_Prepare();
  ziflist_t* list = ziflist_new();
  if (!list) return 0;
  uint32_t stored = 0;
  for (const char* name = ziflist_first(list); name && stored < capacity; name = ziflist_next(list)) {
    in_addr address;
    if (inet_pton(AF_INET, ziflist_address(list), &address) == 1) addresses[stored++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return stored;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  // Room for the longest dotted text and more, as the callers have always given.
  if (!buffer || size <= 21) return 0;
  memset(buffer, 0, size);
  in_addr a;
  a.s_addr = address;
  if (!inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size))) return 0;
  return static_cast<uint32_t>(strlen(buffer));
}

aLIB_END
