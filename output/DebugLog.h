// The diagnostic channel shared by every application folder: traces gated by
// the process-wide debug mask (set from -X), written to a sink the console
// installs at start-up (none until then).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum : uint32_t {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_BirdFile = 0x00000008,
  DEBUG_Network_Legacy = 0x00000010,
  DEBUG_ServerComm = 0x00000020,
  DEBUG_Network = 0x00000100,
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

// Written when mask is 0 or shares a bit with the debug mask; one write per call.
void debugLog(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setDebugMask(uint32_t bits);
uint32_t getDebugMask();
void setDebugOutput(FILE* stream);
// Every line this thread traces from now on starts with prefix ("" for none).
void setThreadDebugPrefix(const std::string& prefix);
