// NXP ISP serial client: every read loop is bounded by a budget of failed or
// stray one-byte reads, so a silent or babbling device never holds the caller.
#include "recovery/NXPSerialClient.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aTime.h"
#include "output/DebugLog.h"

namespace nxpisp {

// Indexed by the rate code that open passes to aStream_CreateSerial, so code 6 opens the port at
// 115200; rateCode and baudRate_ both rely on this order.
const int kRates[kRateCount] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

namespace {

// Indexed by the boot loader's status code, 0 through 19, with index 20 as the catch-all that
// errorName returns for any code out of range.
const char* const kErrorNames[] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// A 6-bit value becomes its character plus 32, except 0, which becomes '`' rather than a space; 1
// gives '!' and 63 gives '_'.
char uuChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Writes a length character, then four characters per group of three bytes, then a NUL. For 45
// bytes that is 1 + 60 characters, and the length character is 45 + 32, 'M'. out must hold 1 + 4 *
// ceil(count / 3) + 1 characters.
size_t uuencodeLine(const uint8_t* bytes, size_t count, char* out) {
  size_t o = 0;
  out[o++] = uuChar(static_cast<unsigned>(count));
  for (size_t i = 0; i < count; i += 3) {
    uint32_t group = 0;
    // Groups are big-endian, and a short last group is padded with zero bytes. For bytes 01 02
    // (count 2), group is 0x010200, which gives the sextets 0, 16, 8, 0.
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (i + k < count ? bytes[i + k] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) out[o++] = uuChar((group >> shift) & 0x3F);
  }
  out[o] = '\0';
  return o;
}

// A plain sum of the bytes, wrapping at 2^32; Write sends it in decimal after each block of lines.
uint32_t checksum(const uint8_t* bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

const char* errorName(int code) {
  if (code < 0 || code > 20) return "Unknown error";
  return kErrorNames[code];
}

// Without echo, the status is read from the start of the line. With echo, it is the run of digits
// that ends just before the last two characters (the "\r\n" of a whole line): "19\r\n" gives 19.
// The result is -1 when there is no digit where the code must start.
int replyCode(const char* line, size_t length, bool echo) {
  size_t at = 0;
  if (echo && length > 2) {
    at = length - 3;
    if (!isDigit(line[at])) return -1;
    while (at > 0 && isDigit(line[at - 1])) --at;
  }
  if (!isDigit(line[at])) return -1;
  long code = 0;
  for (size_t i = at; i < length && isDigit(line[i]); ++i) {
    code = code * 10 + (line[i] - '0');
    // Clamping keeps a long run of digits from overflowing; errorName maps any value this large to
    // "Unknown error".
    if (code > 1000000) return 1000000;  // far outside the table either way
  }
  return static_cast<int>(code);
}

// The line must start with a digit, so a sign or leading space is refused. strtoull with base 0
// also takes 0x hex, and the number must be followed by exactly "\r\n": "4096\r\n" gives 4096,
// while "12 \r\n" and any value above 0xFFFFFFFF fail.
bool parseWord(const char* line, uint32_t* word) {
  if (!isDigit(line[0])) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(line, &end, 0);
  if (errno || end == line || v > 0xFFFFFFFFull) return false;
  if (std::strcmp(end, "\r\n") != 0) return false;
  *word = static_cast<uint32_t>(v);
  return true;
}

// Picks the lowest offered rate at or above the request: 100000 gives code 6 (115200), anything up
// to 2400 gives 0, and anything above 230400 gives code 2, which is 9600.
int rateCode(int requestedRate) {
  if (requestedRate <= kRates[0]) return 0;
  for (int code = 0; code < kRateCount; ++code)
    if (kRates[code] >= requestedRate) return code;
  return 2;  // no faster rate offered: the boot loader's safe default
}

}  // namespace nxpisp

namespace {

bool tracing(uint32_t mask) { return (getDebugMask() & mask) != 0; }

// debugLog cuts a trace at 2047 characters; long dumps go in pieces.
void emit(uint32_t mask, const std::string& text) {
  // Cutting at 2000 characters keeps each piece under the debugLog limit, including the format's
  // overhead.
  for (size_t at = 0; at < text.size(); at += 2000) debugLog(mask, "%s", text.substr(at, 2000).c_str());
}

// Both values are always passed, and a format that uses one simply ignores the second; a piece
// longer than 31 characters is cut short.
void appendf(std::string& out, const char* format, unsigned a, unsigned b = 0) {
  char piece[32];
  std::snprintf(piece, sizeof piece, format, a, b);
  out += piece;
}

// Space-separated uppercase pairs: bytes 01 A0 give "01 A0".
std::string hexBytes(const uint8_t* bytes, size_t count) {
  std::string out;
  char piece[8];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(piece, sizeof piece, "%s%02X", i ? " " : "", bytes[i]);
    out += piece;
  }
  return out;
}

std::string hexText(const char* text, size_t count) { return hexBytes(reinterpret_cast<const uint8_t*>(text), count); }

bool printable(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }

std::string printableText(const char* text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += printable(text[i]) ? text[i] : ' ';
  return out;
}

// "\r" and "\n" shown as their escapes, other unprintables as spaces.
std::string escapedText(const char* text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] == '\r')
      out += "\\r";
    else if (text[i] == '\n')
      out += "\\n";
    else
      out += printable(text[i]) ? text[i] : ' ';
  }
  return out;
}

bool endsWithCrLf(const char* buffer, size_t length) {
  return length >= 2 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n';
}

void sleepMs(uint32_t ms) { aTime_MSSleep(ms); }

}  // namespace

// pause_ defaults to a real millisecond sleep; pause() goes through it.
NXPSerialClient::NXPSerialClient() : pause_(sleepMs) {}

NXPSerialClient::~NXPSerialClient() {
  if (stream_) aStream_Destroy(&stream_);
}

// Any stream already open is destroyed first, so a failed open leaves no stream, although
// baudRate_ already holds the new rate. The stream is created with the rate code, not the rate: a
// request for 115200 passes 6. portName_ changes only on success.
aErr NXPSerialClient::open(const char* portName, int requestedRate) {
  if (stream_) aStream_Destroy(&stream_);
  if (!portName) return aErrParam;
  int code = nxpisp::rateCode(requestedRate);
  baudRate_ = nxpisp::kRates[code];
  debugLog(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName, code, baudRate_);
  aErr err = aStream_CreateSerial(portName, code, 0, 0, 0, &stream_);
  if (err != aErrNone) {
    debugLog(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", portName, aError_GetErrorText(err));
    return err;
  }
  std::snprintf(portName_, sizeof portName_, "%s", portName);
  return aErrNone;
}

// The client takes over the stream and later destroys it in open, adopt, close or the destructor.
// Bad arguments are refused before the current stream is touched.
aErr NXPSerialClient::adopt(aStream* stream, int rate) {
  if (!stream || rate <= 0) return aErrParam;
  if (stream_) aStream_Destroy(&stream_);
  stream_ = stream;
  baudRate_ = rate;
  return aErrNone;
}

// Besides dropping the stream, close resets state_ to kClosedState.
void NXPSerialClient::close() {
  if (stream_) aStream_Destroy(&stream_);
  state_ = kClosedState;
}

// Without a stream every read fails with aErrIO, so the callers' loops use up their budgets and
// return instead of blocking.
aErr NXPSerialClient::readByte(uint8_t* byte) {
  if (!stream_) return aErrIO;
  return aStream_Read(stream_, byte, 1);
}

// Bytes must arrive in the order of text. A byte that does not match is dropped, and the same
// character is awaited again. Failed reads (each followed by a 1 ms pause) and stray bytes share
// the kLineTries budget. count reports how many matched; err is the result of the last read, so a
// budget ended by a stray byte still returns aErrNone.
aErr NXPSerialClient::GetEcho(const char* text, size_t n, size_t* count) {
  const bool on = tracing(DEBUG_NXPSerial_E);
  std::string log;
  if (on) {
    log = "GetEcho([" + hexText(text, std::strlen(text));
    appendf(log, "] %d, ...)\n", static_cast<unsigned>(n));
    log += "recv Echo:[";
  }
  size_t matched = 0;
  int spent = 0;
  aErr err = aErrNone;
  // Stray bytes use up the budget too: a line full of noise must not hold us.
  while (matched < n && spent < kLineTries) {
    uint8_t b;
    err = readByte(&b);
    if (err != aErrNone) {
      pause(1);
      ++spent;
      if (on) log += ".";
    } else if (b == static_cast<uint8_t>(text[matched])) {
      ++matched;
      if (on) appendf(log, " %02X", b);
    } else {
      ++spent;
      if (on) appendf(log, " %02X!=%02X", b, static_cast<uint8_t>(text[matched]));
    }
  }
  if (on) {
    log += "]\n";
    emit(DEBUG_NXPSerial_E, log);
  }
  if (count) *count = matched;
  return err;
}

// Ends the line after tries failed or stray reads, with no clock involved.
aErr NXPSerialClient::GetLine(char* buffer, size_t capacity, size_t* length, int tries) {
  return readLine(buffer, capacity, length, tries, 0);
}

// Bounds the line by waitMs of time; stray bytes still cost one of kLineTries.
aErr NXPSerialClient::GetLineWithin(char* buffer, size_t capacity, size_t* length, uint32_t waitMs) {
  return readLine(buffer, capacity, length, kLineTries, waitMs);
}

// Without waitMs, tries failed or stray reads end the line; with it, stray
// reads still count against tries but failed ones only against the time.
aErr NXPSerialClient::readLine(char* buffer, size_t capacity, size_t* length, int tries, uint32_t waitMs) {
  // *length is zeroed before the arguments are checked, so a caller never reads a stale length.
  if (length) *length = 0;
  if (!buffer || capacity == 0) return aErrParam;
  size_t stored = 0;
  int spent = 0;
  bool terminated = false;
  const uint32_t started = aTime_GetMSTicks();
  const uint64_t pausedAtStart = pausedMs_;
  // Time counts as spent when either the pauses taken since the start (pausedMs_) or the wall
  // ticks reach waitMs. The unsigned tick difference stays correct across a tick wrap.
  auto timeSpent = [&]() {
    const uint64_t paused = pausedMs_ - pausedAtStart;
    const uint32_t elapsed = aTime_GetMSTicks() - started;
    return paused >= waitMs || elapsed >= waitMs;
  };
  bool outOfTime = false;
  // One byte is kept for the terminating NUL.
  while (stored + 1 < capacity && spent < tries) {
    uint8_t b;
    if (readByte(&b) != aErrNone) {
      // Only failed reads check the clock, so a steady stream of bytes ends the line through the
      // capacity, CRLF or stray-byte limits instead.
      if (waitMs && timeSpent()) {
        outOfTime = true;
        break;
      }
      pause(1);
      if (!waitMs) ++spent;
      debugLog(DEBUG_NXPSerial_E, ".");
      continue;
    }
    // A '\n' at the start is what is left after GetEcho matched everything but the final character
    // of "\r\n"; skipping it costs a try even with waitMs.
    if (stored == 0 && b == '\n') {  // the end of an echo read just before
      ++spent;
      debugLog(DEBUG_NXPSerial_E, ",");
      continue;
    }
    buffer[stored++] = static_cast<char>(b);
    if (endsWithCrLf(buffer, stored)) {
      terminated = true;
      break;
    }
  }
  buffer[stored] = '\0';
  if (length) *length = stored;
  // The outcome is aErrNone for a line ending in CRLF, aErrTimeout when time or tries ran out, and
  // aErrOverrun when the buffer filled first. With capacity 8, at most 7 bytes are stored.
  aErr err = terminated ? aErrNone : (outOfTime || spent >= tries) ? aErrTimeout : aErrOverrun;
  if (tracing(DEBUG_NXPSerial_SR)) {
    std::string log = "GetLine() Received: [" + hexText(buffer, stored) + "] [" + printableText(buffer, stored) + "] ";
    log += std::to_string(stored) + (terminated ? " term [" : " non-term [") + aError_GetErrorText(err) + "]\n";
    emit(DEBUG_NXPSerial_SR, log);
  }
  return err;
}

aErr NXPSerialClient::Response(char* buffer, size_t capacity, size_t* length, const char* expected, size_t size) {
  if (length) *length = 0;
  if (!buffer || capacity == 0) return aErrParam;
  // A client that never had a rate set uses the fastest rate in the table, which gives the
  // shortest wait.
  const int rate = baudRate_ > 0 ? baudRate_ : nxpisp::kRates[nxpisp::kRateCount - 1];
  // The wait grows with the expected reply length: for size 14, (16 * 9000) / 115200 + 21 gives 22
  // ms, and at 9600 it gives 36 ms. The pause comes before any read, so the reply is usually
  // already buffered.
  const int waitMs = static_cast<int>((size + 2) * 9000 / static_cast<size_t>(rate) + 21);
  debugLog(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(size), rate,
           waitMs);
  pause(static_cast<uint32_t>(waitMs));

  const size_t expectedLength = expected ? std::strlen(expected) : 0;
  size_t limit = capacity - 1;
  // With an expected reply, size caps the stored bytes: sync's 13 for the 14-character
  // "Synchronized\r\n" stops before the '\n', which the next Response then skips.
  if (expected && size < limit) limit = size;
  size_t stored = 0;
  int skipped = 0;
  // A reply that has begun but not ended by the first failed read is given the
  // budget of the other reads to end (failed 1 ms reads). A device that answers
  // in time has sent it whole by then, and one that sent nothing ends the read
  // at once as before; only a late but live answer (a host or device slowed by
  // other work) gets the extra time.
  int grace = kLineTries;
  aErr err = aErrNone;
  while (stored < limit) {
    uint8_t b;
    err = readByte(&b);
    if (err != aErrNone) {
      pause(1);
      debugLog(DEBUG_NXPSerial_E, ".");
      // Before the first kept byte, one failed read ends the reply. After it, up to kLineTries
      // more failed reads are allowed. err keeps that read's failure.
      if (stored > 0 && grace-- > 0) continue;
      break;
    }
    // Leading line ends and NULs are left-overs of the exchange before; a device
    // that sends nothing else still ends the read.
    const bool leadingEnd = stored == 0 && (b == '\n' || b == '\r');
    if (leadingEnd || (stored < 3 && b == 0)) {
      if (b == '\n')
        debugLog(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
      else if (b == '\r')
        debugLog(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
      else
        debugLog(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      // A flood of left-over bytes ends the read with aErrTimeout after kLineTries of them.
      if (++skipped >= kLineTries) {
        err = aErrTimeout;
        break;
      }
      continue;
    }
    buffer[stored] = static_cast<char>(b);
    // A mismatch against expected is only traced: the byte is kept and the read goes on, so
    // callers must compare the buffer themselves.
    if (expected) {
      const char want = stored < expectedLength ? expected[stored] : '\0';
      if (buffer[stored] != want)
        debugLog(DEBUG_NXPSerial,
                 "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                 static_cast<int>(stored), b, printable(static_cast<char>(b)) ? b : ' ', printable(want) ? want : ' ',
                 static_cast<uint8_t>(want));
    }
    ++stored;
    if (endsWithCrLf(buffer, stored)) break;
  }
  buffer[stored] = '\0';
  if (length) *length = stored;
  if (tracing(DEBUG_NXPSerial_SR))
    emit(DEBUG_NXPSerial_SR, "Response: [" + hexText(buffer, stored) + "] [" + escapedText(buffer, stored) + "]\n");
  return err;
}

// The trace is written before the stream check, so a send without a stream still shows in the log
// and then fails with aErrIO.
aErr NXPSerialClient::writeText(const char* text, bool escapeLineEnds) {
  const size_t n = std::strlen(text);
  if (tracing(DEBUG_NXPSerial_SR))
    emit(DEBUG_NXPSerial_SR, "Sending:[" + hexText(text, n) + "] [" +
                                 (escapeLineEnds ? escapedText(text, n) : printableText(text, n)) + "]\n");
  if (!stream_) return aErrIO;
  return aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n));
}

// The echo read covers every character but the last, leaving the final '\n' of "\r\n" for the next
// reader to skip. An echo that does not match does not change the result.
aErr NXPSerialClient::Test_Serial_Send(const char* text, bool readEcho) {
  const size_t n = std::strlen(text);
  aErr err = writeText(text, true);
  if (err != aErrNone) {
    debugLog(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (readEcho && n > 0) {
    size_t count = 0;
    GetEcho(text, n - 1, &count);
  }
  return aErrNone;
}

// The optional wait comes after a successful write and before the echo is read. As in
// Test_Serial_Send, the last character is left unread, and a short echo is only logged.
aErr NXPSerialClient::SendCommand(const char* line, int waitMs) {
  const size_t n = std::strlen(line);
  aErr err = writeText(line, false);
  if (err == aErrNone && waitMs > 0) {
    debugLog(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    pause(static_cast<uint32_t>(waitMs));
  }
  if (err != aErrNone) {
    debugLog(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    debugLog(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (echo_ && n > 0) {
    size_t count = 0;
    GetEcho(line, n - 1, &count);
    if (count != n - 1)
      debugLog(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(count),
               static_cast<int>(n));
  }
  return aErrNone;
}

// Sends a command line and reads its status reply. prefix starts the error
// traces; refusalMask 0 keeps a device's refusal untraced.
aErr NXPSerialClient::command(const char* line, const char* prefix, uint32_t refusalMask, uint32_t replyWaitMs) {
  aErr err = SendCommand(line, 0);
  if (err != aErrNone) {
    debugLog(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix, line, aError_GetErrorText(err));
    return err;
  }
  char reply[kLineCapacity];
  size_t length = 0;
  // A nonzero replyWaitMs bounds the status by time, which erase uses; otherwise the kLineTries
  // budget applies.
  err = replyWaitMs ? GetLineWithin(reply, sizeof reply, &length, replyWaitMs)
                    : GetLine(reply, sizeof reply, &length, kLineTries);
  if (err != aErrNone) {
    // No status came back: say so rather than name a code the device never sent.
    debugLog(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, aError_GetErrorText(err));
    return err;
  }
  const int code = nxpisp::replyCode(reply, length, echo_);
  // Any nonzero status, including -1 for a line that is not a number, is reported as aErrParam.
  // Read failures keep their own error.
  if (code == 0) return aErrNone;
  if (refusalMask) debugLog(refusalMask, "%sError response ==>[%s]\n", prefix, nxpisp::errorName(code));
  return aErrParam;
}

aErr NXPSerialClient::sync() {
  char buffer[64];
  size_t length = 0;
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOk[] = "OK\r\n";

  // The opening "?" is sent without reading an echo, because the boot loader answers it with
  // "Synchronized\r\n" rather than echoing it.
  aErr err = Test_Serial_Send("?", false);
  if (err != aErrNone) return err;
  err = Response(buffer, sizeof buffer, &length, kSynchronized, 14);
  if (err != aErrNone) {
    debugLog(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             kSynchronized, buffer);
    return err;
  }
  if (std::strcmp(buffer, kSynchronized) != 0)
    debugLog(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

  if ((err = Test_Serial_Send(kSynchronized, false)) != aErrNone) return err;
  // The first read takes the 13-character echo of "Synchronized\r", and the second skips the
  // leftover '\n' and reads "OK\r\n". Up to this point a wrong reply is only traced.
  Response(buffer, sizeof buffer, &length, kSynchronized, 13);
  Response(buffer, sizeof buffer, &length, kOk, 4);
  if (std::strncmp(buffer, kOk, 2) != 0)
    debugLog(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOk);

  char crystal[32];
  // The crystal value goes out in kHz, rounded, so 12.0 MHz is sent as "12000\r\n". The 6-byte
  // read that follows takes its echo up to the '\r'.
  std::snprintf(crystal, sizeof crystal, "%ld\r\n", std::lround(kCrystalMHz * 1000.0));
  if ((err = Test_Serial_Send(crystal, false)) != aErrNone) return err;
  Response(buffer, sizeof buffer, &length, crystal, 6);
  err = Response(buffer, sizeof buffer, &length, kOk, 4);
  if (err != aErrNone) return err;
  // Bytes that are not the boot loader's OK are not a handshake.
  if (std::strncmp(buffer, kOk, 2) != 0) {
    debugLog(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOk);
    return aErrParam;
  }
  return aErrNone;
}

// A synchronised part takes the handshake's "?" as the start of a command
// line: it echoes it (echo on) or says nothing (echo off). "\r\n" ends that
// line, which the part refuses, and "A 1" then gets a status "0", echoed or
// not. Autobaud, a handshake half done or a data write in progress never
// answer "0" to these lines; neither does a line that only echoes.
aErr NXPSerialClient::resume() {
  debugLog(DEBUG_NXPSerial, "Trying the part as one synchronised earlier\n");
  aErr err = Test_Serial_Send("\r\nA 1\r\n", false);
  if (err != aErrNone) return err;
  char line[kLineCapacity];
  // Only a line that is exactly "0\r\n" counts. Echoed text and refusal codes are passed over, and
  // the first line that fails to arrive within kResumeLineMs ends the search.
  for (int i = 0; i < kResumeLines; ++i) {
    size_t length = 0;
    if (GetLineWithin(line, sizeof line, &length, kResumeLineMs) != aErrNone) break;
    if (std::strcmp(line, "0\r\n") == 0) {
      // The "A 1" just accepted turned echo on, so echo_ is set to match.
      echo_ = true;
      debugLog(DEBUG_NXPSerial, "The part was synchronised already: echo on\n");
      return aErrNone;
    }
  }
  debugLog(DEBUG_NXPSerial, "The part is not in command mode\n");
  return aErrNotReady;
}

aErr NXPSerialClient::setEcho(bool on) {
  debugLog(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char line[16];
  std::snprintf(line, sizeof line, "A %d\r\n", on ? 1 : 0);
  aErr err = command(line, "", 0);
  // echo_ changes only when the part accepted the command, so a refused "A" line leaves the
  // client's view of echo as it was.
  if (err == aErrNone) echo_ = on;
  return err;
}

aErr NXPSerialClient::unlock() {
  char line[32];
  std::snprintf(line, sizeof line, "U %d\r\n", kUnlockCode);
  // A mask of 0 keeps a refused unlock out of the trace; the caller still gets aErrParam.
  return command(line, "", 0);
}

aErr NXPSerialClient::sectorCommand(char op, int start, int end) {
  if (end < start) return aErrParam;
  char line[48];
  std::snprintf(line, sizeof line, "%c %d %d\r\n", op, start, end);
  // Only erase waits by time, and eraseWaitMs gets the number of sectors: "E 3 5" asks for 3.
  // Prepare uses the try budget.
  const uint32_t wait = op == 'E' ? eraseWaitMs(end - start + 1) : 0;
  return command(line, "", DEBUG_NXPSerial, wait);
}

aErr NXPSerialClient::prepareSectors(int start, int end) { return sectorCommand('P', start, end); }

aErr NXPSerialClient::eraseSectors(int start, int end) { return sectorCommand('E', start, end); }

aErr NXPSerialClient::blankCheck(int start, int end, bool* blank, uint32_t* offset) {
  if (end < start || !blank || !offset) return aErrParam;
  char line[48];
  std::snprintf(line, sizeof line, "I %d %d\r\n", start, end);
  aErr err = SendCommand(line, 0);
  if (err != aErrNone) return err;
  char reply[kLineCapacity];
  size_t length = 0;
  if ((err = GetLine(reply, sizeof reply, &length, kLineTries)) != aErrNone) return err;
  const int code = nxpisp::replyCode(reply, length, echo_);
  // Status 8 is SECTOR_NOT_BLANK in kErrorNames.
  static constexpr int kSectorNotBlank = 8;
  if (code == 0) {
    *blank = true;
    return aErrNone;
  }
  if (code != kSectorNotBlank) {
    debugLog(DEBUG_NXPSerial, "Error response ==>[%s]\n", nxpisp::errorName(code));
    return aErrParam;
  }
  // Not blank: the offset and the word found there follow.
  uint32_t word = 0;
  // The word found at the offset is read only so the next reply starts clean, then discarded.
  // *blank is left untouched on every error path.
  if ((err = readWord(offset)) != aErrNone || (err = readWord(&word)) != aErrNone) return err;
  *blank = false;
  return aErrNone;
}

aErr NXPSerialClient::copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // The flash address must be a multiple of 256, and count one of the four sizes that copySize
  // rounds to; anything else is refused before sending.
  if (flashAddress % 256 != 0) return aErrParam;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return aErrParam;
  char line[64];
  std::snprintf(line, sizeof line, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return command(line, "", DEBUG_NXPSerial);
}

aErr NXPSerialClient::go(uint32_t address) {
  char line[32];
  std::snprintf(line, sizeof line, "G %u T\r\n", address);
  // The device leaves the boot loader: there is no reply to wait for.
  return SendCommand(line, 0);
}

// kWordCapacity bounds the line; a line that is not a single number followed by "\r\n" gives
// aErrParse.
aErr NXPSerialClient::readWord(uint32_t* word) {
  char line[kWordCapacity];
  size_t length = 0;
  aErr err = GetLine(line, sizeof line, &length, kLineTries);
  if (err != aErrNone) return err;
  if (!nxpisp::parseWord(line, word)) {
    debugLog(DEBUG_NXPSerial, "Error response ==>[%s]\n", aError_GetErrorText(aErrParse));
    return aErrParse;
  }
  return aErrNone;
}

aErr NXPSerialClient::readSerialNumber() {
  // A refused command sends no words: its status decides, or a locked chip
  // would yield a made-up fingerprint.
  aErr err = command("N\r\n", "", DEBUG_NXPSerial);
  if (err != aErrNone) return err;
  uint32_t words[4];
  // serial_ changes only after all four words arrive, so a failure part-way leaves the previous
  // value.
  for (uint32_t& w : words)
    if ((err = readWord(&w)) != aErrNone) return err;
  std::memcpy(serial_, words, sizeof serial_);
  return aErrNone;
}

aErr NXPSerialClient::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
  // The byte count must be a nonzero multiple of 4. Data goes out as uuencoded lines of up to
  // kBytesPerLine bytes, and a checksum follows every kLinesPerChecksum lines and the last line.
  if (count == 0 || count % 4 != 0 || !data) return aErrParam;
  char line[64];
  std::snprintf(line, sizeof line, "W %u %u\r\n", ramAddress, count);
  aErr err = command(line, "Write() ", DEBUG_NXPSerial_SR);
  if (err != aErrNone) return err;

  uint32_t position = 0, accepted = 0;
  size_t lines = 0;
  int retries = kWriteRetries;
  // Characters written since the last answer: with echo off they may all still
  // be in the port's transmit buffer when the checksum wait begins.
  size_t unanswered = 0;
  while (position < count && err == aErrNone) {
    const size_t n = count - position < nxpisp::kBytesPerLine ? count - position : nxpisp::kBytesPerLine;
    char encoded[nxpisp::kMaxLineLength + 1];
    nxpisp::uuencodeLine(data + position, n, encoded);
    if ((err = Test_Serial_Send(encoded, echo_)) != aErrNone) break;
    if ((err = Test_Serial_Send("\r\n", echo_)) != aErrNone) break;
    unanswered += std::strlen(encoded) + 2;
    position += static_cast<uint32_t>(n);
    ++lines;
    // Lines are sent without waiting until a block of kLinesPerChecksum is complete or the data
    // ends.
    if (lines < nxpisp::kLinesPerChecksum && position < count) continue;

    // The sum covers only the bytes since the last accepted block, so after a RESEND the same
    // block is summed again.
    const uint32_t sum = nxpisp::checksum(data + accepted, position - accepted);
    debugLog(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", sum, static_cast<int>(sum));
    char sumLine[32];
    std::snprintf(sumLine, sizeof sumLine, "%u\r\n", sum);
    if ((err = Test_Serial_Send(sumLine, echo_)) != aErrNone) break;
    char answer[kLineCapacity];
    size_t length = 0;
    unanswered += std::strlen(sumLine);
    const uint32_t started = aTime_GetMSTicks();
    // A missing or partial answer fails every comparison below and ends the write with aErrIO.
    // readLine always terminates the buffer, so the comparisons are defined.
    GetLineWithin(answer, sizeof answer, &length, checksumWaitMs(unanswered));
    unanswered = 0;
    debugLog(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n", static_cast<int>(aTime_GetMSTicks() - started));
    if (std::strcmp(answer, "OK\r\n") == 0) {
      accepted = position;
      debugLog(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(position),
               static_cast<int>(count), position * 100.0 / count);
    } else if (std::strcmp(answer, "RESEND\r\n") == 0) {
      // retries is not reset after an OK, so kWriteRetries bounds the RESEND answers for the whole
      // write, not for each block. With 3, the third RESEND fails.
      if (--retries == 0) {
        debugLog(DEBUG_NXPSerial, "Write() exceeded retries\n");
        err = aErrTimeout;
      } else {
        // Rewinding to the last accepted position resends every line of the refused block.
        position = accepted;
      }
    } else {
      debugLog(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
      err = aErrIO;
    }
    lines = 0;
  }
  return err;
}

uint32_t NXPSerialClient::checksumWaitMs(size_t characters) const {
  const int rate = baudRate_ > 0 ? baudRate_ : nxpisp::kRates[nxpisp::kRateCount - 1];
  // The wait is kChecksumTries plus the transmit time of the unanswered characters. For example,
  // 1152 characters at 115200 add kBitsPerCharacter * 10 ms.
  return kChecksumTries + static_cast<uint32_t>(characters * kBitsPerCharacter * 1000 / static_cast<size_t>(rate));
}

// A length is rounded up to the next size that copy accepts: 300 gives 512. Anything above 4096
// comes back unchanged, and copy then refuses it.
unsigned NXPSerialClient::copySize(unsigned n) {
  if (n <= 256) return 256;
  if (n <= 512) return 512;
  if (n <= 1024) return 1024;
  if (n <= 4096) return 4096;
  debugLog(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
  return n;
}

// Sectors 0 to 15 are 4 KB each below 0x10000, and 32 KB sectors follow up to 0x80000: 0x18000
// gives 16 + 1 = 17. Higher addresses give kSectorCount.
int NXPSerialClient::sectorOf(uint32_t address) {
  if (address < 0x10000) return static_cast<int>(address / 0x1000);
  if (address < 0x80000) return 16 + static_cast<int>((address - 0x10000) / 0x8000);
  return kSectorCount;
}

// This is the inverse of sectorOf: 17 gives 0x10000 + 0x8000 = 0x18000. There is no range check,
// so kSectorCount yields the address just past the last sector.
uint32_t NXPSerialClient::sectorStart(int sector) {
  if (sector < 16) return static_cast<uint32_t>(sector) * 0x1000u;
  return 0x10000u + static_cast<uint32_t>(sector - 16) * 0x8000u;
}
