/* Reads the firmware version of a CoreLatch device reached over TCP/IP,
 * through the library's flat C interface: open a link, send the system
 * entity's version request, wait for the answer.
 *
 *   device_version <address> <port> [module]
 *
 * module is the device's module address (6 unless it was changed). */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <aLink.h>
#include <aPacket.h>
#include <aVersion.h>

enum {
  kSystemClass = 0x03, /* command byte of the system entity */
  kOptionVersion = 7,  /* its firmware version option (32 bits) */
  kGetRequest = 0x40,  /* option byte: get */
  kHostRequest = 0x20, /* specifier byte: set in every request the host sends */
  kErrorReply = 0x80   /* specifier byte: the device answers an error */
};

struct Expect {
  uint8_t module;
};

/* The reply to our request: same module, same command and option. */
static uint8_t isVersionReply(const aPacket* packet, void* ref) {
  const struct Expect* expect = (const struct Expect*)ref;
  return packet->address == expect->module && packet->dataSize >= 3 && packet->data[0] == kSystemClass &&
         (packet->data[1] & 0x3F) == kOptionVersion;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s <address> <port> [module]\n", argv[0]);
    return 2;
  }
  struct in_addr address;
  if (inet_pton(AF_INET, argv[1], &address) != 1) {
    fprintf(stderr, "%s: not an IPv4 address: %s\n", argv[0], argv[1]);
    return 2;
  }
  const uint32_t port = (uint32_t)strtoul(argv[2], NULL, 10);
  struct Expect expect = {(uint8_t)(argc == 4 ? strtoul(argv[3], NULL, 0) : 6)};

  /* The serial number only names the link for sharing; 0 asks for none in particular. */
  int32_t link = aLink_CreateTCPIP(0, address.s_addr, port);
  if (link == 0) {
    fprintf(stderr, "%s: no device at %s:%u\n", argv[0], argv[1], port);
    return 1;
  }

  const uint8_t request[] = {kSystemClass, kOptionVersion | kGetRequest, 0 | kHostRequest};
  aPacket* packet = aPacket_CreateWithData(expect.module, sizeof request, request);
  int status = 1;
  if (packet && aLink_PutPacket(link, packet) == aErrNone) {
    aPacket* reply = aLink_AwaitFirst(link, isVersionReply, &expect, 2000);
    if (!reply) {
      fprintf(stderr, "%s: no answer from module %u\n", argv[0], expect.module);
    } else if ((reply->data[2] & kErrorReply) || reply->dataSize < 7) {
      fprintf(stderr, "%s: the device refused the request\n", argv[0]);
    } else {
      const uint32_t packed = (uint32_t)reply->data[3] << 24 | (uint32_t)reply->data[4] << 16 |
                              (uint32_t)reply->data[5] << 8 | reply->data[6];
      char text[32];
      aVersion_ParseString(packed, text, sizeof text);
      printf("firmware %s\n", text);
      status = 0;
    }
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&packet);
  aLink_Destroy(&link);
  return status;
}
