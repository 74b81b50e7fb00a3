/*
 * Exercises the byte-stream layer against a scripted in-memory transport and against real files.
 * Script holds queued read results and records every put, write and delete, and the four
 * s-procedures are the transport callbacks that aStream_Create receives together with the Script's
 * address. Stream ties one Script to one stream and destroys the stream before the Script goes
 * away. The tests check several behaviours: bytes taken by a not-ready read wait in a push-back
 * ring, records end on terminator bytes, end of data or a full buffer, writes pick the single-byte
 * or multi-byte procedure, flush copies from the transport, and Destroy releases the transport
 * once.
 */
#include "internal/aStreamInternal.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A scripted transport: reads come from a queue of (result, byte); writes are
// recorded with the procedure that carried them.
struct Script {
  // Each get pops one entry, and the byte is handed out only when its result is aErrNone, so
  // errors can be queued between bytes.
  std::deque<std::pair<aErr, uint8_t>> reads;
  // Answered once the queue is empty; tests switch it to aErrEOF or aErrIO to end the input or
  // fail it.
  aErr whenEmpty = aErrNotReady;
  Bytes written;
  std::vector<std::string> calls;  // "put" or "write:<n>"
  aErr putResult = aErrNone;
  // -1 never fails, 0 fails the next put, and n lets n puts through first: with 2, five bytes give
  // "ab" and then the third put fails.
  int failPutAfter = -1;  // answer putResult after this many good puts
  aErr deleteResult = aErrNone;
  int deletes = 0;

  // Every character becomes one successful read, in order; an embedded zero counts as a byte
  // because the std::string length is used.
  void feed(const std::string& s) {
    for (char c : s) reads.push_back({aErrNone, static_cast<uint8_t>(c)});
  }
};

aErr sGet(uint8_t* byte, void* ref) {
  auto* s = static_cast<Script*>(ref);
  // On an empty queue *byte is left untouched and whenEmpty is returned.
  if (s->reads.empty()) return s->whenEmpty;
  auto r = s->reads.front();
  s->reads.pop_front();
  if (r.first == aErrNone) *byte = r.second;
  return r.first;
}

aErr sPut(const uint8_t* byte, void* ref) {
  auto* s = static_cast<Script*>(ref);
  // Recorded before the failure check, so a failing put still counts in calls: three calls for two
  // written bytes.
  s->calls.push_back("put");
  if (s->failPutAfter == 0) return s->putResult;
  if (s->failPutAfter > 0) s->failPutAfter--;
  s->written.push_back(*byte);
  return aErrNone;
}

aErr sWrite(const uint8_t* bytes, uint32_t count, void* ref) {
  auto* s = static_cast<Script*>(ref);
  s->calls.push_back("write:" + std::to_string(count));
  s->written.insert(s->written.end(), bytes, bytes + count);
  return aErrNone;
}

aErr sDelete(void* ref) {
  auto* s = static_cast<Script*>(ref);
  // Counted so tests can see that Destroy calls delete exactly once.
  s->deletes++;
  return s->deleteResult;
}

struct Stream {
  // With withWrite false the stream has no multi-byte procedure, so every write goes through sPut
  // one byte at a time.
  explicit Stream(bool withWrite = true)
      : s(aStream_Create(sGet, sPut, withWrite ? sWrite : nullptr, sDelete, &script)) {}
  // The stream is destroyed in the destructor body, before the script member is, so sDelete still
  // sees a live Script.
  ~Stream() { aStream_Destroy(&s); }
  // Declared before s, so it is built before aStream_Create receives its address.
  Script script;
  aStream* s;
};

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Stream, PartialReadKeepsItsBytesForTheNextRead) {
  Stream st;
  st.script.feed("ab");
  uint8_t buf[4] = {};
  // Only two of the four bytes exist, so the read reports not ready and leaves buf untouched; the
  // two bytes it took move to the push-back ring.
  EXPECT_EQ(aStream_Read(st.s, buf, 4), aErrNotReady);
  EXPECT_EQ(std::string(buf, buf + 4), std::string(4, '\0'));
  st.script.feed("cd");
  EXPECT_EQ(aStream_Read(st.s, buf, 4), aErrNone);
  EXPECT_EQ(std::string(buf, buf + 4), "abcd");
  // The pushed-back "ab" came out ahead of "cd", and the ring is empty again.
  EXPECT_EQ(st.s->pushCount, 0u);
}

TEST(Stream, ManyReturnedBytesGrowTheRingInOrder) {
  Stream st;
  std::string input;
  for (int i = 0; i < 1500; i++) input.push_back(static_cast<char>('A' + i % 26));
  // 1300 of the 1500 bytes feed a not-ready read, so all 1300 land in the ring; the expected
  // capacity of 1536 holds at least that many.
  st.script.feed(input.substr(0, 1300));
  std::vector<uint8_t> buf(1500);
  EXPECT_EQ(aStream_Read(st.s, buf.data(), 1500), aErrNotReady);
  EXPECT_EQ(st.s->pushCount, 1300u);
  EXPECT_EQ(st.s->pushCapacity, 1536u);
  st.script.feed(input.substr(1300));
  // The ring's 1300 bytes must come out in their original order before the remaining 200 from the
  // transport.
  EXPECT_EQ(aStream_Read(st.s, buf.data(), 1500), aErrNone);
  EXPECT_EQ(str(buf), input);
}

TEST(Stream, EndOfDataAndFailures) {
  Stream st;
  st.script.feed("xy");
  st.script.whenEmpty = aErrEOF;
  uint8_t buf[4] = {};
  // Unlike not ready, end of data still hands over what it read: "xy" is in buf while the result
  // is aErrEOF.
  EXPECT_EQ(aStream_Read(st.s, buf, 4), aErrEOF);
  EXPECT_EQ(std::string(buf, buf + 2), "xy");
  st.script.whenEmpty = aErrIO;
  EXPECT_EQ(aStream_Read(st.s, buf, 1), aErrIO);
  EXPECT_EQ(aStream_Read(st.s, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_Read(nullptr, buf, 1), aErrParam);
  // A stream without a get procedure refuses reads with aErrMode rather than aErrParam.
  aStream* writeOnly = aStream_Create(nullptr, sPut, nullptr, nullptr, &st.script);
  EXPECT_EQ(aStream_Read(writeOnly, buf, 1), aErrMode);
  aStream_Destroy(&writeOnly);
}

struct RecordCase {
  const char* name;
  std::string input;
  aErr tail;  // what the transport answers after the input
  std::string terminator;
  uint32_t maxLength;
  aErr result;
  std::string record;
  std::string left;  // bytes still to be read afterwards
};

// Table rows print as their names in test listings.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ReadRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReadRecord, Reads) {
  const RecordCase& c = GetParam();
  Stream st;
  st.script.feed(c.input);
  st.script.whenEmpty = c.tail;
  // One byte past maxLength is preset to 0xEE to catch writes beyond the record, and length starts
  // at 77 so a stale value is not taken for a result.
  std::vector<uint8_t> buf(c.maxLength + 1, 0xEE);
  uint32_t length = 77;
  EXPECT_EQ(
      aStream_ReadRecord(st.s, buf.data(), &length, c.maxLength, reinterpret_cast<const uint8_t*>(c.terminator.data()),
                         static_cast<uint32_t>(c.terminator.size())),
      c.result);
  if (c.result == aErrNone) {
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + length), c.record);
    // The record is not zero-terminated: the byte right after it keeps its sentinel.
    EXPECT_EQ(buf[length], 0xEE);
  }
  std::string left;
  uint8_t b;
  // Drains what the stream still holds, push-back ring first, until end of data, for comparison
  // with the row's left.
  st.script.whenEmpty = aErrEOF;
  while (aStream_Read(st.s, &b, 1) == aErrNone) left.push_back(static_cast<char>(b));
  EXPECT_EQ(left, c.left);
}

// In the first row '\r' and '\n' match in order with 'c' between them: 'c' joins the record "abc",
// the terminator bytes do not, and "z" stays unread; a failure drops the bytes it consumed, while
// not ready returns them all.
INSTANTIATE_TEST_SUITE_P(
    Stream, ReadRecord,
    ::testing::Values(RecordCase{"TerminatorInOrderNotAdjacent", "ab\rc\nz", aErrEOF, "\r\n", 10, aErrNone, "abc", "z"},
                      RecordCase{"EndOfDataCompletes", "xy", aErrEOF, "\r\n", 10, aErrNone, "xy", ""},
                      RecordCase{"EmptyInputIsEndOfData", "", aErrEOF, "\r\n", 10, aErrEOF, "", ""},
                      RecordCase{"FullRecordStops", "abcdef", aErrEOF, "\n", 3, aErrNone, "abc", "def"},
                      RecordCase{"FailureDropsTheRecord", "ab", aErrIO, "\n", 10, aErrIO, "", ""},
                      // Cut short, every byte taken comes back, terminator bytes included.
                      RecordCase{"NotReadyGivesEverythingBack", "ab\r", aErrNotReady, "\r\n", 10, aErrNotReady, "",
                                 "ab\r"}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST(Stream, RecordCutByNotReadyIsReadWholeLater) {
  Stream st;
  st.script.feed("ab\r");
  uint8_t buf[16];
  uint32_t length = 0;
  const uint8_t crlf[2] = {'\r', '\n'};
  // Not ready returns "ab\r" to the stream, so the second call reads it again with the new "\n"
  // and finds the complete record "ab".
  EXPECT_EQ(aStream_ReadRecord(st.s, buf, &length, sizeof buf, crlf, 2), aErrNotReady);
  st.script.feed("\nnext");
  EXPECT_EQ(aStream_ReadRecord(st.s, buf, &length, sizeof buf, crlf, 2), aErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "ab");
}

TEST(Stream, CStringReads) {
  Stream st;
  st.script.feed("abcdef");
  st.script.whenEmpty = aErrEOF;
  char buf[4];
  // A four-byte buffer takes three characters and the zero, leaving "def" in the stream.
  EXPECT_EQ(aStream_ReadCString(st.s, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "abc");
  char rest[8];
  // "def" is ended by end of data, which still counts as success.
  EXPECT_EQ(aStream_ReadCString(st.s, rest, sizeof rest), aErrNone);
  EXPECT_STREQ(rest, "def");

  Stream lines;
  // Built in two parts because a literal's embedded zero would end it; the stream holds
  // "one\r\ntwo", a zero byte, then "x".
  lines.script.feed(std::string("one\r\ntwo", 8));
  lines.script.feed(std::string(1, '\0') + "x");
  char line[16];
  EXPECT_EQ(aStream_ReadCStringRecord(lines.s, line, sizeof line, "\r\n"), aErrNone);
  EXPECT_STREQ(line, "one");
  // The plain string read stops at the zero byte, leaving "x".
  EXPECT_EQ(aStream_ReadCString(lines.s, line, sizeof line), aErrNone);
  EXPECT_STREQ(line, "two");
  // A size of 1 leaves room for the zero only and is refused, as is an empty terminator.
  EXPECT_EQ(aStream_ReadCString(lines.s, line, 1), aErrParam);
  EXPECT_EQ(aStream_ReadCStringRecord(lines.s, line, sizeof line, ""), aErrParam);
}

TEST(Stream, WritesChooseTheirProcedure) {
  Stream st;
  const uint8_t one = 'q', run[3] = {'r', 'u', 'n'};
  // One byte goes through put and three through write; zero bytes call neither and still succeed.
  EXPECT_EQ(aStream_Write(st.s, &one, 1), aErrNone);
  EXPECT_EQ(aStream_Write(st.s, run, 3), aErrNone);
  EXPECT_EQ(aStream_Write(st.s, run, 0), aErrNone);
  EXPECT_EQ(st.script.calls, (std::vector<std::string>{"put", "write:3"}));
  EXPECT_EQ(str(st.script.written), "qrun");

  Stream putOnly(false);
  putOnly.script.failPutAfter = 2;
  putOnly.script.putResult = aErrWrite;
  const uint8_t five[5] = {'a', 'b', 'c', 'd', 'e'};
  // Without write, each byte is put separately and the first failing put ends the write with its
  // error.
  EXPECT_EQ(aStream_Write(putOnly.s, five, 5), aErrWrite);
  EXPECT_EQ(str(putOnly.script.written), "ab");
  EXPECT_EQ(putOnly.script.calls.size(), 3u);

  // A stream without put refuses plain and string writes alike with aErrMode.
  aStream* readOnly = aStream_Create(sGet, nullptr, nullptr, nullptr, &st.script);
  EXPECT_EQ(aStream_Write(readOnly, run, 3), aErrMode);
  EXPECT_EQ(aStream_WriteCString(readOnly, "x"), aErrMode);
  aStream_Destroy(&readOnly);
  EXPECT_EQ(aStream_Write(st.s, nullptr, 3), aErrParam);
}

TEST(Stream, StringAndRecordWrites) {
  Stream st;
  // The string's characters go out in one write and its terminating zero through put.
  EXPECT_EQ(aStream_WriteCString(st.s, "ab"), aErrNone);
  EXPECT_EQ(st.script.written, (Bytes{'a', 'b', 0}));
  EXPECT_EQ(st.script.calls, (std::vector<std::string>{"write:2", "put"}));
  st.script.written.clear();
  // The record's terminator is written before the zero.
  EXPECT_EQ(aStream_WriteCStringRecord(st.s, "hi", "\r\n"), aErrNone);
  EXPECT_EQ(st.script.written, (Bytes{'h', 'i', '\r', '\n', 0}));
  const uint8_t term = ';';
  // A zero-length terminator, or null bytes even with a count of 0, is refused.
  EXPECT_EQ(aStream_WriteRecord(st.s, &term, 1, &term, 0), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(st.s, nullptr, 0, &term, 1), aErrParam);
  EXPECT_EQ(aStream_WriteCString(st.s, nullptr), aErrParam);
}

TEST(Stream, FlushCopiesFromTheTransportUntilItEnds) {
  Stream in, out;
  in.script.feed("hello");
  uint8_t buf[8];
  EXPECT_EQ(aStream_Read(in.s, buf, 8), aErrNotReady);  // "hello" now waits in the push-back ring
  in.script.feed("world");
  in.script.whenEmpty = aErrEOF;
  // Flush reads the transport until end of data: only "world" reaches out, and "hello" in the
  // push-back ring is not part of the copy.
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrNone);
  EXPECT_EQ(str(out.script.written), "world");

  in.script.feed("ab");
  in.script.whenEmpty = aErrIO;
  // A failing get ends the flush with its own error.
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrIO);
  out.script.failPutAfter = 0;
  out.script.putResult = aErrWrite;
  in.script.feed("c");
  // The destination's put now fails at once, so the flush returns that write error.
  EXPECT_EQ(aStream_Flush(in.s, out.s), aErrWrite);
  EXPECT_EQ(aStream_Flush(nullptr, out.s), aErrParam);
  aStream* writeOnly = aStream_Create(nullptr, sPut, nullptr, nullptr, &out.script);
  EXPECT_EQ(aStream_Flush(writeOnly, out.s), aErrMode);
  aStream_Destroy(&writeOnly);
}

TEST(Stream, DestroyReleasesTheTransportOnce) {
  Script script;
  script.deleteResult = aErrIO;
  aStream* s = aStream_Create(sGet, sPut, sWrite, sDelete, &script);
  // Destroy returns the transport's delete result and still clears the handle.
  EXPECT_EQ(aStream_Destroy(&s), aErrIO);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(script.deletes, 1);
  // The handle is now null, so the second call is refused and delete is not called again.
  EXPECT_EQ(aStream_Destroy(&s), aErrParam);
  EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
  EXPECT_EQ(script.deletes, 1);
}

TEST(FileStream, WritesAndReadsBack) {
  cltest::TempDir dir;
  const std::string path = dir.path() + "/stream.bin";
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
  ASSERT_NE(out, nullptr);
  // Writes "first" and its zero, then "second\n" and a zero, then 'x'.
  EXPECT_EQ(aStream_WriteCString(out, "first"), aErrNone);
  EXPECT_EQ(aStream_WriteCStringRecord(out, "second", "\n"), aErrNone);
  const uint8_t x = 'x';
  EXPECT_EQ(aStream_Write(out, &x, 1), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);

  aStream* in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
  char buf[32];
  // The string read stops at the zero; the record read stops at "\n" and leaves the record's zero
  // unread.
  EXPECT_EQ(aStream_ReadCString(in, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "first");
  EXPECT_EQ(aStream_ReadCStringRecord(in, buf, sizeof buf, "\n"), aErrNone);
  EXPECT_STREQ(buf, "second");
  uint8_t b = 0;
  EXPECT_EQ(aStream_Read(in, &b, 1), aErrNone);  // the record's terminating zero
  EXPECT_EQ(b, 0);
  EXPECT_EQ(aStream_Read(in, &b, 1), aErrNone);
  EXPECT_EQ(b, 'x');
  EXPECT_EQ(aStream_Read(in, &b, 1), aErrEOF);
  // A file input stream has no write path.
  EXPECT_EQ(aStream_Write(in, &b, 1), aErrMode);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST(FileStream, OpenFailures) {
  cltest::TempDir dir;
  // Preset to a non-null value so the test sees each call clear it.
  aStream* s = reinterpret_cast<aStream*>(1);
  // Output under a missing folder reports aErrNone yet leaves the handle null, so only the handle
  // shows that no stream was made.
  EXPECT_EQ(aStream_CreateFileOutput((dir.path() + "/missing/dir/file").c_str(), &s), aErrNone);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateFileInput((dir.path() + "/absent").c_str(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  // A null path or a null handle pointer is answered with aErrResource.
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput(nullptr, &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput("x", nullptr), aErrResource);
}

}  // namespace
