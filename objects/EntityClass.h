// EntityClass: one entity (a command byte and an index) of a module, read and
// written one option at a time; the base of every entity class.
#pragma once

#include <memory>

#include "Module.h"

namespace CoreLatch {

struct EntityState;

// Receive state of a bytes-form read; begins with the reply template.
struct ueiBytesState {
  uei header;             // module, command, option byte and index of the reply
  unsigned char* write;   // next free byte of the caller's buffer
  unsigned int capacity;  // of the caller's buffer
  unsigned int* count;    // bytes received so far
  unsigned int expected;  // packets taken so far; compared modulo 128
  bool more;              // the last packet taken had its continue bit set
};

// The typed exchanges with one entity. Copies share the entity. An entity does
// not keep its module alive: once the module and all its copies are gone the
// entity answers aErrResource.
class aLIBEXPORT EntityClass {
 public:
  EntityClass();
  EntityClass(const EntityClass& other);
  EntityClass& operator=(const EntityClass& other);
  virtual ~EntityClass();

  void init(Module* module, unsigned char command, unsigned char index);
  unsigned char getIndex() const;

  aErr getUEI8(unsigned char option, unsigned char* value);
  aErr getUEI16(unsigned char option, unsigned short* value);
  aErr getUEI32(unsigned char option, unsigned int* value);
  aErr getUEI8(unsigned char option, unsigned char subindex, unsigned char* value);
  aErr getUEI16(unsigned char option, unsigned char subindex, unsigned short* value);
  aErr getUEI32(unsigned char option, unsigned char subindex, unsigned int* value);
  aErr setUEI8(unsigned char option, unsigned char value);
  aErr setUEI16(unsigned char option, unsigned short value);
  aErr setUEI32(unsigned char option, unsigned int value);
  aErr setUEI8(unsigned char option, unsigned char subindex, unsigned char value);
  aErr setUEI16(unsigned char option, unsigned char subindex, unsigned short value);
  aErr setUEI32(unsigned char option, unsigned char subindex, unsigned int value);
  // A set without a value: an action.
  aErr callUEI(unsigned char option);

  // Bytes form: values of any length, 24 bytes per packet. A read answers
  // aErrMemory when the value's run ended but did not fit (the bytes that fit
  // stay, *count says how many), and aErrOverrun when the run goes on past the
  // packets a value of capacity bytes needs plus one: the read stops taking it
  // there, so a run that never ends cannot hold the caller.
  aErr getUEIBytes(unsigned char option, unsigned char* buffer, unsigned int capacity, unsigned int* count);
  aErr setUEIBytes(unsigned char option, const unsigned char* data, unsigned int length);
  // *count bytes as a number of elements of elementSize bytes (aErrMemory when
  // not a whole number).
  aErr getUEIBytesCheck(unsigned int* count, unsigned int elementSize);

  static unsigned char getUEIBytesSequence(const aPacket* packet);
  static bool getUEIBytesContinue(const aPacket* packet);
  // The reply filter of a bytes read; state is a ueiBytesState. A null packet
  // or state (or a state without count or write) takes nothing.
  static uint8_t sUEIBytesFilter(const aPacket* packet, uei* state);

  // Throws away replies of the option still waiting on the link.
  aErr drainUEI(unsigned char option);

  // Streams: a callback for samples of one option (enable false removes it), all
  // options of the entity streamed or not, and the entity's streamed values.
  // While an option streams, its getters answer from the link's value cache
  // (aErrNone for a fresh value, aErrStreamStale for one read before).
  aErr registerOptionCallback(unsigned char option, bool enable, streamCallback callback, void* reference);
  aErr setStreamEnabled(unsigned char enable);
  aErr getStreamStatus(Link::StreamStatusEntry* entries, unsigned int capacity, unsigned int* count);

  // The device's entity store: this entity's settings saved, loaded again, or
  // set back to the factory's.
  aErr saveEntityToStore();
  aErr loadEntityFromStore();
  aErr resetEntityToFactoryDefaults();

 protected:
  // A later reply of the option that the device sends by itself. The third
  // argument is reserved and does not change the wait.
  aErr awaitUEI32Val(unsigned char option, unsigned int* value, unsigned int reserved);
  // record: type none, or type byte holding a subindex; receives the value.
  aErr getUEI(unsigned char option, uei* record);
  aErr setUEI(unsigned char option, uei* record);
  aErr setUEI(unsigned char option, unsigned char subindex, uei* record);
  aErr sendPacket(unsigned char command, unsigned char length, const unsigned char* data);
  // The module for the length of one operation (null once it is gone) and, when
  // asked, the entity's command byte.
  std::shared_ptr<ModuleState> boundModule(unsigned char* command = nullptr) const;
  aErr receivePacket(const unsigned char* match, unsigned char* length, unsigned char* out);

 private:
  aErr entityStore(unsigned char option);
  std::shared_ptr<EntityState> state_;
};

}  // namespace CoreLatch
