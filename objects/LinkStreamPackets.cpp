// Stream keys and stream packets: what a key is made of, what kind of sample a
// packet carries and its value. Nothing here keeps state; the stream core, the
// filter chain and Link's streaming calls all read packets through it.
#include "internal/LinkStreams.h"

namespace CoreLatch {

namespace {

// Data sizes of well-formed samples by kind (0: none).
constexpr uint8_t kSampleSize[8] = {0, 14, 15, 17, 0, 15, 16, 18};
// Value width in bytes per kind. Kinds 5 to 7 have the widths of 1 to 3 plus a subindex byte. A
// kind 1 sample has 4 header bytes, an 8-byte timestamp, 1 value byte and a trailing zero, which
// gives the 14 above.
constexpr uint8_t kValueWidth[8] = {0, 1, 2, 4, 0, 1, 2, 4};

}  // namespace

uint64_t Link::createStreamKey(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                               unsigned char subindex) {
  // The subindex sits above the module in bits 32 to 39, and index occupies the low byte; each
  // element keeps its own byte.
  return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 | uint64_t(option) << 8 | index;
}

unsigned char Link::getStreamKeyElement(uint64_t key, STREAM_KEY which) {
  switch (which) {
    case STREAM_KEY_MODULE:
      return streamKeyElement(key, 24);
    case STREAM_KEY_COMMAND:
      return streamKeyElement(key, 16);
    case STREAM_KEY_OPTION:
      return streamKeyElement(key, 8);
    case STREAM_KEY_INDEX:
      return streamKeyElement(key, 0);
    case STREAM_KEY_SUBINDEX:
      return streamKeyElement(key, 32);
  }
  return 0;
}

void Link::getTimestampParts(uint64_t timestamp, unsigned int* upper, unsigned int* lower) {
  if (upper) *upper = static_cast<unsigned int>(timestamp >> 32);
  if (lower) *lower = static_cast<unsigned int>(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet) {
  // A stream packet is an entity payload whose option byte has neither get nor set and whose
  // specifier has the stream bit.
  return packet && packet->dataSize >= 5 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & (aUEI_GET | aUEI_SET)) == 0 && (packet->data[2] & aUEI_STREAM);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind) {
  STREAM_PACKET k = STREAM_PACKET_NONE;
  if (isStreamPacket(packet)) {
    // A nonzero last byte marks raw bytes. Otherwise byte 3 names the sample kind, and values
    // outside 1 to 7 give none.
    if (packet->data[packet->dataSize - 1] != 0)
      k = STREAM_PACKET_BYTES;
    else if (packet->data[3] >= 1 && packet->data[3] <= 7)
      k = static_cast<STREAM_PACKET>(packet->data[3]);
  }
  if (kind) *kind = k;
  return k != STREAM_PACKET_NONE;
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET k;
  // The packet must also have the exact size for its kind; kind 4 has size 0, so it never counts
  // as a sample.
  return getStreamPacketType(packet, &k) && k != STREAM_PACKET_BYTES && packet->dataSize == kSampleSize[k];
}

bool Link::isSubindexType(STREAM_PACKET kind) {
  return kind == STREAM_PACKET_BYTE_SUBINDEX || kind == STREAM_PACKET_SHORT_SUBINDEX ||
         kind == STREAM_PACKET_INT_SUBINDEX;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, unsigned int* value, unsigned char* subindex) {
  if (!isStreamPacket(packet)) return aErrPacket;
  STREAM_PACKET k;
  if (!getStreamPacketType(packet, &k)) return aErrUnknown;
  if (k == STREAM_PACKET_BYTES) return aErrSize;
  if (!isStreamSample(packet)) return aErrPacket;
  const uint8_t* d = packet->data;
  const bool sub = isSubindexType(k);
  const uint8_t* at = d + (sub ? 5 : 4);
  // The timestamp is two 32-bit words, high word first.
  if (timestamp) *timestamp = uint64_t(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
  at += 8;
  if (value) {
    // A kind 2 or 6 value is read as a 16-bit short, for example.
    const uint8_t w = kValueWidth[k];
    *value = w == 1 ? at[0] : w == 2 ? aUEI_RetrieveShort(at) : aUEI_RetrieveInt(at);
  }
  // Kinds without a subindex report 0.
  if (subindex) *subindex = sub ? d[4] : 0;
  return aErrNone;
}

}  // namespace CoreLatch
