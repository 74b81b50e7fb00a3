/*
 * Carries out the upgrade entity's request and reply steps over its module's packet link. Every
 * request goes through send with cmdUPGRADE, and every reply is picked out by receive using the
 * command and sub-command; replies carry their data from byte 2 onward. init must come first,
 * since it sets the module and flags the other methods read. CheckUEIDataSupport sets the flag
 * that lets BlockTransfer pick a single UEI set over 26-byte chunks. TransferPrepare yields the
 * block size that FirmwareTransfer slices by. Progress, reaching the device after LOAD and the
 * wait after REBOOT are handed to events().
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>

#include "EntityClasses.h"
#include "aError.h"
#include "output/DebugLog.h"

using CoreLatch::Module;

namespace {

// Payload bytes per UPGRADE_DATA packet, so a chunk request is 27 bytes with its sub-command byte;
// the value fits the uint8_t chunk counts below.
constexpr uint8_t kChunk = 26;
// The system entity index ProtocolVersion reads features from.
constexpr unsigned char kSystemIndex = 0;

// Most significant byte first: bytes 12 34 56 78 give 0x12345678.
uint32_t readBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// A static default stands in while no events are set, so callers never test for null. With it, an
// unanswered LOAD makes LoaderStart fail with aErrTimeout.
UpgradeEvents& UpdaterEntity::events() {
  static UpgradeEvents none;
  return events_ ? *events_ : none;
}

// The UEI flag is cleared so a re-init does not carry the previous device's support;
// CheckUEIDataSupport must run again.
void UpdaterEntity::init(Module* module, unsigned char index, bool sumValidation, bool noWaitOnReboot) {
  module_ = module;
  sumValidation_ = sumValidation;
  noWaitOnReboot_ = noWaitOnReboot;
  ueiDataSupported_ = false;
  EntityClass::init(module, cmdUPGRADE, index);
}

aErr UpdaterEntity::send(const uint8_t* data, uint8_t length) { return sendPacket(cmdUPGRADE, length, data); }

// length goes in as 2, the size of match; callers then read it as the reply length, counting the
// two echoed bytes before the data at out[2].
aErr UpdaterEntity::receive(uint8_t sub, uint8_t* length, uint8_t* out) {
  const uint8_t match[2] = {cmdUPGRADE, sub};
  *length = 2;
  return receivePacket(match, length, out);
}

aErr UpdaterEntity::receiveStatus(uint8_t* length, uint8_t* out) { return receive(val_UPGRADE_STATUS, length, out); }

// Only success sets the flag; any error leaves chunked transfer in use, and the error is still
// returned to the caller.
aErr UpdaterEntity::CheckUEIDataSupport() {
  const aErr err = module_ ? module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80) : aErrResource;
  debugLog(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  if (err == aErrNone) ueiDataSupported_ = true;
  return err;
}

// Pooled packets are enabled only when the top feature bit is set; without it the call returns
// aErrNone and changes nothing.
aErr UpdaterEntity::ProtocolVersion() {
  CoreLatch::SystemClass system;
  system.init(module_, kSystemIndex);
  unsigned int features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  debugLog(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
  if (err != aErrNone || !(features & 0x80000000u)) return err;
  CoreLatch::Link* link = module_ ? module_->getLink() : nullptr;
  return link ? link->enablePooledPackets(true) : aErrConnection;
}

// The reply needs 6 bytes, the 2 echoed ones and a 4-byte base, which is only logged.
aErr UpdaterEntity::LoaderInitialization() {
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[1] = {val_UPGRADE_INIT};
  aErr err = send(request, 1);
  if (err != aErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t length = 0, reply[28] = {};
  err = receive(val_UPGRADE_INIT, &length, reply);
  if (err != aErrNone) return err;
  if (length < 6) return aErrPacket;
  const uint32_t base = readBE32(reply + 2);
  debugLog(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

// *blockSize is logged before it is written, so it shows whatever the caller passed in.
aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t blockType,
                                    unsigned short* blockSize) {
  if (!block || length < 4 || !blockSize) return aErrParam;
  debugLog(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), blockType,
           *blockSize);
  debugLog(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", blockType,
           block[0], block[1], block[2], block[3]);
  debugLog(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(readBE32(block)));
  // The address bytes go out in the order given, big-endian per the block layout.
  const uint8_t request[6] = {val_UPGRADE_PREPARE, blockType, block[0], block[1], block[2], block[3]};
  aErr err = send(request, sizeof request);
  if (err != aErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t replyLength = 0, reply[28] = {};
  err = receiveStatus(&replyLength, reply);
  if (err != aErrNone) return err;
  // reply[2] is the status (0 means accepted), and reply[3..4] holds the block size, most
  // significant first: 01 00 gives 256.
  if (replyLength < 5 || reply[2] != 0) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  *blockSize = static_cast<unsigned short>(reply[3] << 8 | reply[4]);
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", *blockSize);
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
  if (!block || length < 4) return aErrParam;
  uint32_t address;
  std::copy(block, block + 4, reinterpret_cast<uint8_t*>(&address));  // host order, as traced
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address, static_cast<int>(length - 4));
  int counter = 0;
  // The whole loader payload after the address goes as one block; its counter serves only the log.
  return BlockTransfer(block + 4, length - 4, &counter);
}

// Sends a payload and, when sum validation is on, checks it against the device's 32-bit byte sum.
// With chunks, 40 bytes go as 26 then 14, adding 2 to *counter. A null counter uses a local one.
aErr UpdaterEntity::BlockTransfer(const uint8_t* payload, uint32_t length, int* counter) {
  int localCounter = 0;
  if (!counter) counter = &localCounter;
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t hostSum = 0;
  if (ueiDataSupported_) {
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, payload, length);
    if (err != aErrNone) {
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
      return err;
    }
    // The host sum is the plain byte sum modulo 2^32, the same in both paths.
    for (uint32_t i = 0; i < length; ++i) hostSum += payload[i];
    *counter = 1;
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", 0, static_cast<int>(length));
  } else {
    uint32_t remaining = length;
    const uint8_t* at = payload;
    int resends = 0;
    while (remaining > 0) {
      const uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(remaining, kChunk));
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
      uint8_t request[1 + kChunk];
      request[0] = val_UPGRADE_DATA;
      std::copy(at, at + chunk, request + 1);
      aErr err = send(request, static_cast<uint8_t>(1 + chunk));
      if (err != aErrNone) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t replyLength = 0, reply[28] = {};
      if (receive(val_UPGRADE_DATA, &replyLength, reply) != aErrNone) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        return aErrPacket;
      }
      // A reply shorter than 3 bytes yields -1, which never equals a chunk, so it counts as a
      // refusal.
      const int accepted = replyLength >= 3 ? reply[2] : -1;
      if (accepted != chunk) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted, chunk);
        // A device that keeps refusing the chunk ends the block rather than the
        // transfer going round for ever.
        if (++resends > kMaxChunkResends) return aErrPacket;
        // at and remaining are unchanged, so the same chunk is sent again; resends counts
        // consecutive refusals of that chunk only.
        continue;
      }
      // An accepted chunk resets the count, so the limit applies per chunk, not per block.
      resends = 0;
      for (uint8_t i = 0; i < chunk; ++i) hostSum += at[i];
      ++*counter;
      at += chunk;
      remaining -= chunk;
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
               static_cast<int>(remaining), static_cast<int>(length));
    }
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
  }
  if (!sumValidation_) return aErrNone;
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const uint8_t request[1] = {val_UPGRADE_SUM};
  // A failed send is not checked here; it shows up as the missing status reply below.
  send(request, 1);
  uint8_t replyLength = 0, reply[28] = {};
  if (receiveStatus(&replyLength, reply) != aErrNone) {
    debugLog(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  // Status is at reply[2] and the device sum at reply[3..6]. A short reply gives 0, which fails
  // the check anyway.
  const uint32_t deviceSum = replyLength >= 7 ? readBE32(reply + 3) : 0;
  if (replyLength < 7 || reply[2] != 0 || deviceSum != hostSum) {
    debugLog(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], hostSum, deviceSum);
    return aErrInvalidOption;
  }
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", 0, hostSum,
           deviceSum, *counter);
  return aErrNone;
}

// Slices the payload by blockSize. Each slice is sent with BlockTransfer, then committed with
// WRITE and its status checked. A 600-byte payload with block size 256 goes as 256, 256 and 88.
// The first failure stops the loop.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, unsigned short blockSize) {
  if (!block || length < 4) return aErrParam;
  const uint8_t* payload = block + 4;
  uint32_t remaining = length - 4;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", readBE32(block),
           static_cast<int>(remaining));
  // A block size of 0 would move nothing and report the block written.
  if (blockSize == 0 && remaining > 0) {
    debugLog(0, "NETWORK: Device block size is 0, firmware cannot be written\n");
    return aErrSize;
  }
  int counter = 0;
  aErr err = aErrNone;
  // With remaining at 0, as for a block of the address alone, no slice and no WRITE are sent.
  while (remaining > 0 && err == aErrNone) {
    const uint32_t n = std::min<uint32_t>(blockSize, remaining);
    err = BlockTransfer(payload, n, &counter);
    if (err != aErrNone) break;
    // counter grows per chunk inside BlockTransfer and once per slice here; it only feeds
    // BlockTransfer's log line.
    ++counter;
    remaining -= n;
    payload += n;
    // length counts the 4 address bytes, so in the example above the first report is (604 - 344) /
    // 604 ≈ 0.43 and the last exactly 1. Progress is reported before the WRITE is confirmed.
    events().progress(static_cast<double>(length - remaining) / length);
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(n),
             static_cast<int>(remaining), static_cast<int>(length));
    debugLog(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(n));
    // n is at most 65535 because blockSize is an unsigned short, so two bytes, most significant
    // first, hold it.
    const uint8_t request[3] = {val_UPGRADE_WRITE, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    err = send(request, sizeof request);
    if (err != aErrNone) {
      debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
      break;
    }
    uint8_t replyLength = 0, reply[28] = {};
    // Only a status byte of 0 in a reply of at least 3 bytes counts as a written slice.
    if (receiveStatus(&replyLength, reply) == aErrNone && replyLength >= 3 && reply[2] == 0) {
      debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    } else {
      debugLog(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
      err = aErrInvalidOption;
    }
  }
  debugLog(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) debugLog(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// An answered LOAD finishes at once. Otherwise the device is reached again through events, and the
// LOAD reply is awaited once more on that connection. Both failure paths return aErrTimeout, with
// the underlying error only logged.
aErr UpdaterEntity::LoaderStart() {
  if (!module_) return aErrResource;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const uint8_t request[1] = {val_UPGRADE_LOAD};
  const aErr err = send(request, 1);
  if (err != aErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t length = 0, reply[28] = {};
  if (receive(val_UPGRADE_LOAD, &length, reply) == aErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The device restarts into its loader; the driver knows whom it may take for it.
  const aErr last = events().reachAfterLoad();
  if (last != aErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", last,
             aError_GetErrorText(last));
    return aErrTimeout;
  }
  debugLog(DEBUG_Network, "NETWORK: Reconnected to device\n");
  const aErr again = receive(val_UPGRADE_LOAD, &length, reply);
  if (again != aErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", again,
             aError_GetErrorText(again));
    return aErrTimeout;
  }
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

aErr UpdaterEntity::LoaderReboot() {
  debugLog(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t request[1] = {val_UPGRADE_REBOOT};
  const aErr result = send(request, 1);
  if (result != aErrNone) debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // The wait runs even when the send failed; a send error then takes precedence over the wait's
  // result.
  const aErr dropped = events().awaitRebootDrop(noWaitOnReboot_);
  return result != aErrNone ? result : dropped;
}
