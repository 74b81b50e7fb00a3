/*
 * Loads a BIRD firmware file from disk or from memory, inflates the zlib stream that follows the
 * 6-byte header, splits the inflated body into typed blocks, and answers queries and makes
 * in-place edits over those blocks. The constructor checks and reads the whole file, then hands
 * the bytes to loadBytes. loadBytes inflates into body_, parseBody builds blocks_ whose payload
 * pointers point into body_, and readSerialRecord then picks the device addresses out of blocks_.
 * A body whose blocks do not add up still loads; parseVerdict_ and parseProblem_ record the
 * mismatch and soundnessProblems reports it. The edits write through the payload pointers, so they
 * change the bytes body() returns.
 */
#include "firmware/BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "aFile.h"
#include "output/DebugLog.h"

namespace {

// The what() text of every load failure except the oversized file; the reason string carries the
// detail.
const char kLoadFailed[] = "Failed to load bird data";

// The body may be at most this many times the size of its compressed stream.
constexpr uint64_t kInflateFactor = 8;

// Big-endian read, the byte order of the magic, block count, block lengths, addresses and
// checksum; e.g. bytes 62 69 72 64 give 0x62697264.
uint32_t readBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Little-endian read, used only to log the serial number already in a firmware image before it is
// replaced.
uint32_t readLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Little-endian write of the serial number into an image; e.g. 0x0000ABCD is stored as CD AB 00
// 00.
void writeLE32(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 24);
}

// The parse counts with 64 bits so that no length can wrap it; the messages
// show the count as the signed 32-bit number they always printed.
int32_t clampToInt32(int64_t value) {
  // Saturates instead of truncating, so a remaining count far below INT32_MIN logs as INT32_MIN
  // rather than as a wrapped value.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

// Reads count bytes or up to the end of the file; answers the platform error
// of a failed read (after which *got holds what was read).
aErr readFully(aFileRef file, uint8_t* buffer, uint32_t count, uint32_t* got) {
  *got = 0;
  // Loops because one aFile_Read may return fewer bytes than asked. It stops at end of file or on
  // a read that makes no progress, so a file that shrank ends with aErrNone and *got < count;
  // callers must compare got with what they wanted.
  while (*got < count) {
    uint32_t n = 0;
    aErr err = aFile_Read(file, buffer + *got, count - *got, &n);
    *got += n;
    if (err == aErrEOF || (err == aErrNone && n == 0)) break;
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

}  // namespace

// body_ and the read buffer come from malloc and realloc, so they are released with free, not
// delete[].
void BirdFile::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

BirdFile::BirdFile(const std::string& path) : path_(path) {
  debugLog(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  struct stat info {};
  // stat runs before opening so that a missing path, a directory and a non-regular file each get
  // their own reason; errno is saved before any other call can overwrite it.
  if (::stat(path.c_str(), &info) != 0) {
    const int why = errno;
    debugLog(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    throw BirdLoadError(kLoadFailed, why == ENOENT ? "no such file" : std::strerror(why));
  }
  if (S_ISDIR(info.st_mode)) throw BirdLoadError(kLoadFailed, "it is a directory");
  if (!S_ISREG(info.st_mode) || !aFile_Exists(path.c_str())) throw BirdLoadError(kLoadFailed, "not a regular file");
  aFileRef file = aFile_Open(path.c_str(), aFileModeRead);
  if (!file) {
    const int why = errno;
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    throw BirdLoadError(kLoadFailed, std::string("cannot be opened: ") + std::strerror(why));
  }
  uint32_t size = 0;
  aErr err = aFile_GetSize(file, &size);
  // aErrRange from aFile_GetSize is handled like a size above kBirdMaxFileBytes, so both throw the
  // oversized error before any buffer is allocated.
  if (err == aErrRange || (err == aErrNone && size > kBirdMaxFileBytes)) {
    aFile_Close(&file);
    debugLog(DEBUG_BirdFile, "BIRDFILE: %s is larger than %u bytes\n", path.c_str(), kBirdMaxFileBytes);
    throw BirdLoadError("BIRD file larger than 64 MiB", "larger than 64 MiB");
  }
  if (err != aErrNone) {
    aFile_Close(&file);
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err), path.c_str());
    throw BirdLoadError(kLoadFailed, "its size cannot be read");
  }
  // At least one byte is allocated because malloc(0) may return null, which the check below would
  // take for lack of memory; an empty file then reaches loadBytes and fails there as too short.
  std::unique_ptr<uint8_t[], FreeDeleter> raw(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
  if (!raw) {
    aFile_Close(&file);
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(aErrMemory), path.c_str());
    throw BirdLoadError(kLoadFailed, "not enough memory to read it");
  }
  uint32_t got = 0;
  err = readFully(file, raw.get(), size, &got);
  // The file is closed before any result is checked, so no path below leaves the handle open.
  aFile_Close(&file);
  if (err != aErrNone) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path.c_str());
    throw BirdLoadError(kLoadFailed, "it cannot be read");
  }
  // A read that ends early without an error means the file got shorter after its size was taken.
  if (got < size) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), size_t(got),
             size_t(size));
    throw BirdLoadError(kLoadFailed, "it changed while it was read");
  }
  // loadProblem_ is copied before reset() clears the partly filled fields, and becomes the
  // exception's reason.
  if (!loadBytes(raw.get(), size)) {
    const std::string why = loadProblem_;
    reset();
    throw BirdLoadError(kLoadFailed, why);
  }
}

// Runs the same loadBytes as the constructor without the file checks; only a size above UINT32_MAX
// is refused beforehand, since fileSize_ holds 32 bits.
BirdFile BirdFile::fromMemory(const uint8_t* bytes, size_t size, const std::string& name) {
  BirdFile file;
  file.path_ = name;
  debugLog(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name.c_str());
  if (size > UINT32_MAX) throw BirdLoadError(kLoadFailed, "larger than 64 MiB");
  if (!file.loadBytes(bytes, size)) throw BirdLoadError(kLoadFailed, file.loadProblem_);
  return file;
}

// Delegates to move assignment on a default-constructed object.
BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

// The body buffer changes owner without being copied and blocks_ is moved, so every block payload
// pointer still points into the live buffer, now owned here. The source is then cleared to an
// empty file with no blocks.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  path_ = std::move(other.path_);
  magic_ = other.magic_;
  headerWord_ = other.headerWord_;
  checksum_ = other.checksum_;
  blockCount_ = other.blockCount_;
  blocks_ = std::move(other.blocks_);
  hasSerialRecord_ = other.hasSerialRecord_;
  serialNumberAddress_ = other.serialNumberAddress_;
  descriptorAddress_ = other.descriptorAddress_;
  body_ = std::move(other.body_);
  bodyLength_ = other.bodyLength_;
  fileSize_ = other.fileSize_;
  reportedBlockCount_ = other.reportedBlockCount_;
  parseVerdict_ = other.parseVerdict_;
  hasChecksum_ = other.hasChecksum_;
  parseProblem_ = std::move(other.parseProblem_);
  loadProblem_ = std::move(other.loadProblem_);
  other.path_.clear();
  other.reset();
  return *this;
}

// Clears the parsed state; path_ and loadProblem_ are left for the caller to handle.
void BirdFile::reset() {
  magic_ = 0;
  headerWord_ = 0;
  checksum_ = 0;
  blockCount_ = 0;
  blocks_.clear();
  hasSerialRecord_ = false;
  serialNumberAddress_ = 0;
  descriptorAddress_ = 0;
  body_.reset();
  bodyLength_ = 0;
  fileSize_ = 0;
  reportedBlockCount_ = 0;
  parseVerdict_ = false;
  hasChecksum_ = false;
  parseProblem_.clear();
}

// Returns false with loadProblem_ set only when the input is too short or will not inflate; a body
// whose blocks do not add up still returns true, with parseVerdict_ false.
bool BirdFile::loadBytes(const uint8_t* bytes, size_t size) {
  fileSize_ = uint32_t(size);
  // magic_ and headerWord_ are read only when a stream follows the header, so a too-short input
  // leaves them 0.
  if (size > kBirdHeaderSize) {
    magic_ = readBE32(bytes);
    headerWord_ = uint16_t((bytes[4] << 8) | bytes[5]);
  }
  if (size <= kBirdHeaderSize) {
    // No compressed stream at all: report what zlib answers for an empty one.
    uint8_t none = 0;
    uLongf noneLength = 0;
    const int status = uncompress(&none, &noneLength, &none, 0);
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", status);
    bodyLength_ = 0;
    loadProblem_ = "too short to be a BIRD file (" + std::to_string(size) + " bytes)";
    return false;
  }
  const uint64_t streamSize = size - kBirdHeaderSize;
  // The inflated body may be at most 8 times the stream, e.g. 8000 bytes for a 1000-byte stream;
  // when the output would not fit, uncompress fails and the load fails like damaged data.
  const uint64_t capacity = kInflateFactor * streamSize;
  std::unique_ptr<uint8_t[], FreeDeleter> out;
  int status = Z_MEM_ERROR;
  uLongf outLength = 0;
  // With a 64-bit size_t the capacity may exceed 4 GiB; then nothing is allocated and status stays
  // Z_MEM_ERROR.
  if (capacity <= UINT32_MAX) {
    out.reset(static_cast<uint8_t*>(std::malloc(size_t(capacity))));
    if (out) {
      outLength = uLongf(capacity);
      status = uncompress(out.get(), &outLength, bytes + kBirdHeaderSize, uLong(streamSize));
    }
  }
  if (status != Z_OK) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", status);
    bodyLength_ = 0;
    // The magic only chooses the message here; a stream that inflates loads whatever its magic,
    // and soundnessProblems reports a wrong header.
    loadProblem_ = magic_ != kBirdMagic ? "not a BIRD file: it does not start with \"bird\""
                                        : "its compressed data is damaged (decompression failed)";
    return false;
  }
  // Keep only the inflated bytes; the blocks are parsed after the move.
  if (uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(out.get(), outLength ? outLength : 1))) {
    (void)out.release();
    out.reset(shrunk);
  }
  // body_ must hold its final buffer before parseBody runs, because block payloads point into it.
  body_ = std::move(out);
  bodyLength_ = uint32_t(outLength);
  parseVerdict_ = parseBody();
  readSerialRecord();
  return true;
}

// Walks a 4-byte reported count, then blocks of one head byte (type in the low 5 bits, flags in
// the top 3), a 4-byte length and that many payload bytes, then a 4-byte checksum. E.g. a 21-byte
// body with count 1, one 8-byte block and a checksum: remaining starts at 17 and drops to 4 after
// the block, the loop stops at cursor 17, the checksum is read from 17 to 20 and remaining ends at
// 0, so the verdict is true.
bool BirdFile::parseBody() {
  blockCount_ = 0;
  blocks_.clear();
  parseProblem_.clear();
  hasChecksum_ = false;
  checksum_ = 0;
  uint8_t* body = body_.get();
  const uint64_t length = bodyLength_;
  reportedBlockCount_ = length >= 4 ? readBE32(body) : 0;
  debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int32_t(reportedBlockCount_));
  debugLog(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  debugLog(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  uint64_t cursor = 4;
  // Signed, so a block length larger than what is left drives it negative instead of wrapping, and
  // the final check reports the shortfall.
  int64_t remaining = int64_t(length) - 4;
  // More than 4 bytes left means a 5-byte block head fits; exactly 4 left are taken as the
  // checksum.
  while (remaining > 4 && cursor < length) {
    // remaining == length - cursor here, so the 5 header bytes are present.
    const uint8_t head = body[cursor];
    const uint32_t blockLength = readBE32(body + cursor + 1);
    remaining -= 5 + int64_t(blockLength);
    const uint64_t payloadStart = cursor + 5;
    debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", head & 0x1F, head >> 5, int32_t(blockLength));
    if (payloadStart + blockLength > length) {
      // A block that runs past the end is never kept: nothing may touch bytes
      // that are not in the body.
      debugLog(DEBUG_BirdFile, "BIRDFILE: Block of %u bytes runs past the end of the data.\n", blockLength);
      // Moving the cursor past the end keeps the checksum read below from using bytes of the
      // overrunning block.
      cursor = length + 1;
      break;
    }
    BirdBlock block;
    block.type = head & 0x1F;
    block.flags = head >> 5;
    block.length = blockLength;
    block.payload = body + payloadStart;
    // Only loader and firmware blocks carry a load address; with a payload under 4 bytes it stays
    // 0 and soundnessProblems reports the block.
    if ((block.type == kBirdBlockLoader || block.type == kBirdBlockFirmware) && blockLength >= 4)
      block.address = readBE32(block.payload);
    // Each field is logged with %16.16s, which reads no more than 16 bytes even when there is no
    // terminator.
    if (block.type == kBirdBlockDescriptor && blockLength >= kBirdDescriptorSize) {
      for (size_t field = 0; field < 4; ++field)
        debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.payload + field * kBirdDescriptorFieldSize));
    }
    blocks_.push_back(block);
    ++blockCount_;
    cursor = payloadStart + blockLength;
  }

  // The checksum is stored only when 4 bytes lie at the cursor; it is kept as read and not
  // compared with the data.
  if (cursor + 4 <= length) {
    checksum_ = readBE32(body + cursor);
    hasChecksum_ = true;
  }
  debugLog(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum_);
  // The 4 checksum bytes are subtracted whether or not they were there, so a body with no room for
  // them ends with a nonzero remainder.
  remaining -= 4;

  bool verdict = true;
  if (remaining != 0) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             clampToInt32(remaining));
    parseProblem_ = "data size mismatch (" + std::to_string(remaining) + " bytes remaining)";
    verdict = false;
  }
  // Both mismatches are gathered into parseProblem_, joined by ", "; neither one stops the load.
  if (uint32_t(blockCount_) != reportedBlockCount_) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", blockCount_,
             int32_t(reportedBlockCount_));
    if (!parseProblem_.empty()) parseProblem_ += ", ";
    parseProblem_ += "block count mismatch (" + std::to_string(blockCount_) + " parsed, " +
                     std::to_string(reportedBlockCount_) + " reported)";
    verdict = false;
  }
  return verdict;
}

// Takes the first serial record of at least 8 bytes; its two big-endian words are the device
// addresses insertSerialNumber writes to. It walks blocks_, so it runs after parseBody.
void BirdFile::readSerialRecord() {
  hasSerialRecord_ = false;
  serialNumberAddress_ = 0;
  descriptorAddress_ = 0;
  // A record too short for its two addresses counts as no record.
  for (const BirdBlock& block : blocks_) {
    if (block.type != kBirdBlockSerialRecord || block.length < kBirdSerialRecordSize) continue;
    hasSerialRecord_ = true;
    serialNumberAddress_ = readBE32(block.payload);
    descriptorAddress_ = readBE32(block.payload + 4);
    debugLog(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int32_t(serialNumberAddress_),
             int32_t(descriptorAddress_));
    return;
  }
}

// Reads only the 6 header bytes and inflates nothing; an unreadable file or one shorter than 6
// bytes gives false.
bool BirdFile::isBirdFile(const std::string& path) {
  aFileRef file = aFile_Open(path.c_str(), aFileModeRead);
  if (!file) {
    debugLog(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  uint8_t header[kBirdHeaderSize] = {};
  uint32_t got = 0;
  aErr err = readFully(file, header, sizeof header, &got);
  aFile_Close(&file);
  return err == aErrNone && got == sizeof header && readBE32(header) == kBirdMagic && header[4] != 0 && header[5] != 0;
}

// Shorter type-4 blocks are skipped, so every caller may read all 64 bytes of the descriptor it
// gets.
const BirdBlock* BirdFile::descriptor() const {
  for (const BirdBlock& block : blocks_)
    if (block.type == kBirdBlockDescriptor && block.length >= kBirdDescriptorSize) return &block;
  return nullptr;
}

// The copies' payload pointers still point into this file's body.
std::vector<BirdBlock> BirdFile::blocksOfType(uint8_t type) const {
  std::vector<BirdBlock> out;
  for (const BirdBlock& block : blocks_)
    if (block.type == type) out.push_back(block);
  return out;
}

// Reads the second descriptor field up to its first space or NUL, at most 15 bytes: "1.2.3 beta"
// padded to 16 gives "1.2.3".
std::string BirdFile::versionText() const {
  const BirdBlock* d = descriptor();
  if (!d) return std::string();
  // The text ends at the first space; the 16th byte never belongs to it.
  const char* field = reinterpret_cast<const char*>(d->payload + kBirdDescriptorFieldSize);
  size_t n = 0;
  while (n < kBirdDescriptorFieldSize - 1 && field[n] != ' ' && field[n] != '\0') ++n;
  return std::string(field, n);
}

// Takes the fourth descriptor field and strips trailing spaces and NULs: "XK20" padded with spaces
// to 16 gives "XK20".
std::string BirdFile::modelText() const {
  const BirdBlock* d = descriptor();
  if (!d) return std::string();
  std::string field(reinterpret_cast<const char*>(d->payload + 3 * kBirdDescriptorFieldSize), kBirdDescriptorFieldSize);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.pop_back();
  return field;
}

// Compares the fourth field with trailing spaces dropped; strcmp stops at the first NUL, so the
// field counts as ending there.
bool BirdFile::matchesModel(const std::string& model) const {
  const BirdBlock* d = descriptor();
  if (!d) return false;
  char field[kBirdDescriptorFieldSize + 1];
  std::memcpy(field, d->payload + 3 * kBirdDescriptorFieldSize, kBirdDescriptorFieldSize);
  field[kBirdDescriptorFieldSize] = '\0';
  for (size_t n = kBirdDescriptorFieldSize; n > 0 && field[n - 1] == ' '; --n) field[n - 1] = '\0';
  if (std::strcmp(field, model.c_str()) != 0) return false;
  debugLog(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model.c_str());
  return true;
}

// Parses up to 8 hex digits of either case from the start of the third descriptor field, stopping
// at the first other character: "00A1B2C3" gives 0x00A1B2C3 and "12 " gives 0x12.
bool BirdFile::matchesSerialNumber(uint32_t serial) const {
  uint32_t value = 0;
  if (const BirdBlock* d = descriptor()) {
    const uint8_t* field = d->payload + 2 * kBirdDescriptorFieldSize;
    for (size_t n = 0; n < 8; ++n) {
      const uint8_t c = field[n];
      uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else
        break;
      value = (value << 4) | digit;
    }
  }
  return value == serial;
}

// Patches the image bytes of firmware blocks in place inside body_. A block writes device bytes
// from its load address onward, so a target's offset in data() is its address minus the block
// start, and a target counts only when all its bytes fall inside that block.
bool BirdFile::insertSerialNumber(uint32_t serial) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", serial);
  bool result = false;
  for (BirdBlock& block : blocks_) {
    if (block.type != kBirdBlockFirmware) continue;
    // The device bytes [address, address + L - 4) that this block writes.
    const uint64_t start = block.address;
    const uint64_t end = start + block.dataLength();
    if (serialNumberAddress_ != 0) {
      const uint64_t at = serialNumberAddress_;
      if (at >= start && at + 4 <= end) {
        uint8_t* p = block.data() + (at - start);
        debugLog(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", readLE32(p), serial);
        writeLE32(p, serial);
      }
      result = true;
    }
    if (descriptorAddress_ != 0) {
      const uint64_t at = descriptorAddress_;
      if (at >= start && at + kBirdDescriptorFieldSize <= end) {
        uint8_t* p = block.data() + (at - start);
        // The 8 hex digits go into every second byte of the 16-byte field and the bytes between
        // are left unchanged: serial 0x1A2B puts '0','0','0','0','1','A','2','B' at offsets 0, 2,
        // up to 14.
        for (size_t n = 0; n < 8; ++n) p[2 * n] = uint8_t(digits[n]);
        result = true;
      }
    }
  }
  return result;
}

// The key is identifier with the bytes of each 4-byte word reversed (00 01 02 03 becomes 03 02 01
// 00). Each image byte of every firmware block becomes key byte XOR data byte XOR the previous
// output byte, the carry starting at 0 in each block: key 03 02 over data 10 20 gives 13, then
// 02^20^13 = 31. Because the carry chains outputs, a second call does not restore the data.
bool BirdFile::applyDeviceKey(const uint8_t identifier[16]) {
  uint8_t key[16];
  for (size_t word = 0; word < 4; ++word)
    for (size_t b = 0; b < 4; ++b) key[4 * word + b] = identifier[4 * word + 3 - b];
  for (BirdBlock& block : blocks_) {
    if (block.type != kBirdBlockFirmware) continue;
    uint8_t* data = block.data();
    uint8_t carry = 0;
    for (uint32_t i = 0; i < block.dataLength(); ++i) {
      const uint8_t next = key[i % 16] ^ data[i] ^ carry;
      data[i] = next;
      carry = next;
    }
  }
  return true;
}

const char* birdBlockTypeName(uint8_t type) {
  switch (type) {
    case kBirdBlockLoader:
      return "loader";
    case kBirdBlockFirmware:
      return "firmware";
    case kBirdBlockSerialRecord:
      return "serial record";
    case kBirdBlockDescriptor:
      return "descriptor";
    case kBirdBlockStartAddress:
      return "start address";
    default:
      return "other";
  }
}

// Used by soundnessProblems; a start-address block needs 4 bytes although the parser reads no
// address from it.
uint32_t birdBlockMinimumLength(uint8_t type) {
  switch (type) {
    case kBirdBlockLoader:
    case kBirdBlockFirmware:
    case kBirdBlockStartAddress:
      return 4;
    case kBirdBlockSerialRecord:
      return kBirdSerialRecordSize;
    case kBirdBlockDescriptor:
      return kBirdDescriptorSize;
    default:
      return 0;
  }
}

// The header word holds A in its high byte and B in its low byte, so this is the same nonzero test
// as isBirdFile.
std::string BirdFile::soundnessProblems() const {
  std::string problems;
  auto add = [&problems](const std::string& text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  if (magic_ != kBirdMagic || (headerWord_ >> 8) == 0 || (headerWord_ & 0xFF) == 0) add("not a BIRD header");
  if (blockCount_ == 0) add("no blocks");
  if (!parseVerdict_) add(parseProblem_);
  // The loader passes over a block too short for its fields as if it were not
  // there, so a file holding one is not what its author meant.
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const BirdBlock& block = blocks_[i];
    if (block.length < birdBlockMinimumLength(block.type))
      add("block " + std::to_string(i) + " (" + birdBlockTypeName(block.type) + ") shorter than " +
          std::to_string(birdBlockMinimumLength(block.type)) + " bytes");
  }
  return problems;
}
