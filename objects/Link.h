// Link: one connection to one device, opened from its link specifier, with
// packet and entity-packet exchanges, the module address query and the packet log.
#pragma once

#include <memory>
#include <vector>

#include "aLink.h"
#include "aUEI.h"

namespace CoreLatch {

// A Link's sharing settings. With enabled set (the default) every direct link
// a Link opens is put behind a sharing server of its own, and the Link talks to
// its device through that server like any other process; links of the AETHER
// types (a server another process runs) need it set, else they answer
// aErrConfiguration. fallback: discoverAndConnect tries once more with the
// other kind of link. localOnly: the server serves and announces on 127.0.0.1
// only; cleared, it serves on networkInterface, and anyone who can reach its
// port can drive the device. After a connect, assignedPort and
// networkInterface give the server's port and address.
class aLIBEXPORT aEtherConfig {
 public:
  aEtherConfig();
  bool enabled;
  bool fallback;
  bool localOnly;
  uint16_t assignedPort;
  uint32_t networkInterface;  // IPv4, network byte order; default 127.0.0.1
};

// A stream callback: called on the link's callback thread with a copy of the
// sample packet (valid for the call only) and the registration's reference.
// Its answer is not used.
typedef uint8_t (*streamCallback)(const aPacket* packet, void* reference);

// A filter over an incoming packet for receiveUEI: non-zero takes the packet.
// record is the uei handed to receiveUEI (or a record that begins with one).
typedef uint8_t (*ueiFilter)(const aPacket* packet, uei* record);

struct LinkState;

// One device connection. Copies share the connection; it is released when the
// last copy goes, whichever that is.
class aLIBEXPORT Link {
 public:
  explicit Link(const char* name);
  Link(linkSpec spec, const char* name);
  Link(const Link& other);
  Link& operator=(const Link& other);
  ~Link();

  // Stream registrations follow the connection: disconnect keeps them with
  // their last values, and once connect or reset has the link running again
  // they are enabled on the device once more (the getters then answer new
  // samples). One the device refuses then is removed, as a refused
  // registration is, and its getters ask the device.
  aErr connect();
  aErr disconnect();
  aErr reset();
  aErr discoverAndConnect(linkType type, unsigned int serial, unsigned char model);
  // Holds the other link's engine link as well (one more holder of it). Both
  // Links' streams arrive, each at its own callbacks and values.
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  linkStatus getStatus() const;
  const char* getName() const;

  aErr getConfig(aEtherConfig* config) const;
  aErr setConfig(aEtherConfig config);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr setLinkSpecifier(linkSpec spec);

  // The module address the device reports to a sync request.
  aErr getModuleAddress(unsigned char* address);

  // [command, data...] to the module; length is the number of data bytes (0..27).
  aErr sendPacket(unsigned char module, unsigned char command, unsigned char length, const unsigned char* data);
  // The first incoming packet whose first *length data bytes equal match (0: any)
  // within 1000 ms; *length becomes its data size and out (28 bytes) its data.
  aErr receivePacket(unsigned char module, const unsigned char* match, unsigned char* length, unsigned char* out);

  aErr sendUEI(const uei& record);
  aErr sendUEI(const uei& record, unsigned char subindex);
  // record is the template of the expected reply (module, command, option byte,
  // index in the specifier) and receives the value or the device's error.
  aErr receiveUEI(unsigned char module, unsigned char command, unsigned char option, unsigned char index, uei* record);
  aErr receiveUEI(unsigned char module, unsigned char command, unsigned char option, unsigned char index, uei* record,
                  ueiFilter filter);
  aErr dropMatchingUEIPackets(unsigned char module, unsigned char command, unsigned char option, unsigned char index);

  aErr enablePacketLog(const char* file);
  aErr disablePacketLog();
  aErr enablePooledPackets(bool pooled);

  // ---- Streaming: options the device pushes by itself.
  //
  // A stream key packs module, command, option, index and subindex into 64 bits
  // (subindex << 32 | module << 24 | command << 16 | option << 8 | index); 0xFF
  // in any element is a wildcard in registrations and searches.
  enum STREAM_KEY {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND,
    STREAM_KEY_OPTION,
    STREAM_KEY_INDEX,
    STREAM_KEY_SUBINDEX
  };
  // Sample kinds (data byte 3 of a stream packet); BYTES: a multi-packet value.
  enum STREAM_PACKET {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_BYTE,
    STREAM_PACKET_SHORT,
    STREAM_PACKET_INT,
    STREAM_PACKET_BYTES,
    STREAM_PACKET_BYTE_SUBINDEX,
    STREAM_PACKET_SHORT_SUBINDEX,
    STREAM_PACKET_INT_SUBINDEX
  };
  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };

  static uint64_t createStreamKey(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char index, unsigned char subindex);
  static unsigned char getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static void getTimestampParts(uint64_t timestamp, unsigned int* upper, unsigned int* lower);
  static bool isStreamPacket(const aPacket* packet);
  static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
  static bool isStreamSample(const aPacket* packet);
  static bool isSubindexType(STREAM_PACKET kind);
  // Timestamp, value (zero-extended) and subindex (0 without one) of a sample;
  // any pointer may be null.
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, unsigned int* value, unsigned char* subindex);

  // Registers (enable) or removes (disable) the callback of a stream and tells
  // the device; a device that refuses leaves no registration behind. Callbacks
  // run one at a time, in arrival order, on the link's callback thread; up to
  // 499 wait, later ones are dropped. When a call that removes registrations
  // returns (disable, or an enable the device refused), no callback of theirs
  // runs any more, nor does any once the last copy of the Link is gone, so
  // their references may be freed then; a callback that has not returned
  // within 5 s is left to finish on its own (a callback that removes its own
  // registration does not wait for itself). The module must be even.
  aErr registerStreamCallback(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                              bool enable, streamCallback callback, void* reference);
  aErr enableStream(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                    bool enable);
  // Whether the device streams anything to this link (0 or 1).
  aErr isLinkStreaming(unsigned char module, unsigned char* state);
  // The last streamed value of one exact key: aErrNone the first time after a
  // sample arrived, aErrStreamStale afterwards, aErrNotFound when not streamed.
  aErr getStreamValue(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                      unsigned char subindex, unsigned int* value);
  // The concrete keys (no wildcard) matching the pattern with their values, in
  // key order; aErrSize when more match than capacity.
  aErr getStreamStatus(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                       unsigned char subindex, StreamStatusEntry* entries, unsigned int capacity, unsigned int* count);
  std::vector<uint64_t> filterActiveStreamKeys(unsigned char module, unsigned char command, unsigned char option,
                                               unsigned char index, unsigned char subindex, bool lock = true);

  // ---- Factory data (per selector 0..15) and store slots. As for every
  // exchange, a module address of 0 or an odd one answers aErrPacket before
  // anything is sent.
  //
  // getFactoryData needs a buffer larger than the data (the total must stay
  // below capacity, else aErrOverrun).
  aErr getFactoryData(unsigned char module, unsigned char selector, unsigned char* buffer, unsigned int capacity,
                      unsigned int* length);
  aErr setFactoryData(unsigned char module, unsigned char selector, const unsigned char* data, unsigned int length);
  aErr storeSlotCapacity(unsigned char module, unsigned char store, unsigned char slot, unsigned int* capacity);
  aErr storeSlotSize(unsigned char module, unsigned char store, unsigned char slot, unsigned int* size);
  // Writes the slot in 25-byte chunks, each checked against the device's sum
  // (aErrIO when it differs); the slot is closed again whatever happened. A slot
  // that does not open answers aErrMedia.
  aErr loadStoreSlot(unsigned char module, unsigned char store, unsigned char slot, const unsigned char* data,
                     unsigned int length);
  // Reads min(capacity, slot size) bytes; aErrOverrun (with the buffer full and
  // *length = capacity) when the slot holds more. A read that goes wrong ends
  // the reading early: no reply within 1000 ms (a reply of fewer than 4 data
  // bytes is no reply) answers aErrTimeout, a reply with the device's error bit
  // aErrIO; either way the slot is closed and *length is the number of bytes
  // read before (a close error then is not reported over the read's). A slot
  // that does not open answers aErrMedia.
  aErr unloadStoreSlot(unsigned char module, unsigned char store, unsigned char slot, unsigned char* buffer,
                       unsigned int capacity, unsigned int* length);

 private:
  friend struct LinkAccess;
  std::shared_ptr<LinkState> state_;
};

}  // namespace CoreLatch
