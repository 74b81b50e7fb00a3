/*
 * Exercises the aStream serial API against pseudo-terminals whose master side the test holds as
 * the device: the checks on creation arguments, ports that cannot be opened, raw bytes both ways,
 * hang-up, exclusive opening, and the terminal settings applied on open and put back on destroy.
 * The packetized stream is then checked on the wire: a complete packet goes out as a COBS-stuffed
 * frame of its bytes plus a CRC byte, ended by a zero, and an incoming frame is checked and handed
 * back as packet bytes. Bad frames are dropped with one aErrPacket, and partial frames are joined
 * across reads.
 */
#include "aStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The test holds the master side of a pseudo-terminal; the stream opens the
// slave by name, as it would open a serial port.
struct Pty {
  Pty() {
    char name[128];
    // The slave is made raw so that bytes are neither echoed nor translated; if openpty fails,
    // path stays empty and both descriptors stay -1.
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      path = name;
      termios t;
      tcgetattr(slave, &t);
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (master >= 0)
      close(master);
    if (slave >= 0)
      close(slave);
  }
  // ASSERT_EQ in a helper returns only from this function; the calling test goes on after a failed
  // send.
  void send(const Bytes& b) const { ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size())); }
  // Reads what the stream wrote, up to count bytes; gives up after a second of silence.
  Bytes receive(size_t count) const {
    Bytes out;
    while (out.size() < count) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0)
        break;
      uint8_t buf[256];
      // Reading no more than the bytes still wanted leaves anything beyond count for pending() to
      // find.
      ssize_t n = read(master, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0)
        break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Drains whatever arrives until 50 ms pass with nothing, so an empty result shows that the
  // stream wrote nothing more.
  Bytes pending() const {
    Bytes out;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      uint8_t buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0)
        break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  int master = -1, slave = -1;
  std::string path;
};

struct StreamHolder {
  // Destroys the stream when the scope ends, so the port is released even when an ASSERT leaves
  // the test early.
  ~StreamHolder() { aStream_Destroy(&s); }
  aStream* s = nullptr;
};

// Polls a non-blocking stream for one byte: answers the first result that is
// not aErrNotReady (or aErrNotReady when nothing came within the attempts).
aErr readOne(aStream* s, uint8_t* byte) {
  aErr err = aErrNotReady;
  // Up to 20000 tries with 100 µs sleeps between them: about two seconds of waiting before
  // aErrNotReady is returned.
  for (int i = 0; i < 20000 && err == aErrNotReady; i++) {
    err = aStream_Read(s, byte, 1);
    if (err == aErrNotReady)
      usleep(100);
  }
  return err;
}

Bytes readBytes(aStream* s, size_t count) {
  Bytes out;
  uint8_t b;
  // Stops at the first result other than aErrNone, so a short vector means an error or a timeout
  // came first.
  while (out.size() < count && readOne(s, &b) == aErrNone)
    out.push_back(b);
  return out;
}

struct ArgCase {
  const char* name;
  bool nullName, nullResult;
  // baud is a rate code, 0 to 7 in the tables below (8 and -1 give aErrRange); parity takes 0, 1
  // or 2; seven and two accept 0 or 1, and 2 gives aErrMode.
  int32_t baud, parity, seven, two;
  aErr expected;
};

// Table rows print as their names in test listings.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class SerialArgs : public ::testing::TestWithParam<ArgCase> {};

TEST_P(SerialArgs, AreCheckedInOrder) {
  const ArgCase& c = GetParam();
  Pty pty;
  // Both constructors must apply the same checks with the same results.
  for (auto create : {aStream_CreateSerial, aStream_CreateSerial_Packetized}) {
    // A non-null dummy shows that a refused call writes nullptr to the result.
    aStream* s = reinterpret_cast<aStream*>(1);
    aErr err = create(c.nullName ? nullptr : pty.path.c_str(), c.baud, c.parity, c.seven, c.two,
                      c.nullResult ? nullptr : &s);
    EXPECT_EQ(err, c.expected);
    if (!c.nullResult) {
      EXPECT_EQ(s, nullptr);
    }
  }
  // A refused call leaves the port free.
  StreamHolder h;
  // The refused calls did not keep the slave open: a fresh open of the same path, which excludes a
  // second opener, still succeeds.
  EXPECT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &h.s), aErrNone);
}

// RangeBeforeMode has both a bad rate code and bad flags and expects aErrRange, so the rate is
// checked before the mode flags.
INSTANTIATE_TEST_SUITE_P(Serial, SerialArgs,
                         ::testing::Values(ArgCase{"NullName", true, false, 6, 0, 0, 0, aErrParam},
                                           ArgCase{"NullResult", false, true, 6, 0, 0, 0, aErrParam},
                                           ArgCase{"RateCode8", false, false, 8, 0, 0, 0, aErrRange},
                                           ArgCase{"RateCodeNegative", false, false, -1, 0, 0, 0, aErrRange},
                                           ArgCase{"SevenBits2", false, false, 6, 0, 2, 0, aErrMode},
                                           ArgCase{"TwoStopBits2", false, false, 6, 0, 0, 2, aErrMode},
                                           ArgCase{"RangeBeforeMode", false, false, 9, 0, 2, 2, aErrRange}),
                         [](const ::testing::TestParamInfo<ArgCase>& info) { return info.param.name; });

TEST(Serial, PortsThatCannotBeOpened) {
  aStream* s = nullptr;
  EXPECT_EQ(aStream_CreateSerial("/dev/does-not-exist-serial", 6, 0, 0, 0, &s), aErrIO);
  // /dev/null exists but is not a terminal, so setting it up as a serial port fails with aErrIO.
  EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, 0, 0, 0, &s), aErrIO);  // not a terminal
  EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/does-not-exist-serial", 6, 0, 0, 0, &s), aErrIO);
  EXPECT_EQ(s, nullptr);
}

TEST(Serial, RawBytesBothWays) {
  Pty pty;
  StreamHolder h;
  ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &h.s), aErrNone);
  uint8_t b;
  // Reads never block: with nothing sent yet, the answer is aErrNotReady at once.
  EXPECT_EQ(aStream_Read(h.s, &b, 1), aErrNotReady);
  Bytes all;
  for (int i = 0; i < 256; i++)
    all.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(aStream_Write(h.s, all.data(), 256), aErrNone);
  const uint8_t one = 0x13;
  EXPECT_EQ(aStream_Write(h.s, &one, 1), aErrNone);
  Bytes expected = all;
  expected.push_back(one);
  // All 256 byte values plus a separate one-byte write arrive in order and unaltered.
  EXPECT_EQ(pty.receive(257), expected);
  pty.send(all);
  EXPECT_EQ(readBytes(h.s, 256), all);
  EXPECT_EQ(aStream_Read(h.s, &b, 1), aErrNotReady);
}

TEST(Serial, HangUpIsAReadFailure) {
  Pty pty;
  StreamHolder raw, framed;
  ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &raw.s), aErrNone);
  Pty other;
  ASSERT_EQ(aStream_CreateSerial_Packetized(other.path.c_str(), 6, 0, 0, 0, &framed.s), aErrNone);
  uint8_t b = 0;
  EXPECT_EQ(aStream_Read(raw.s, &b, 1), aErrNotReady);
  EXPECT_EQ(aStream_Read(framed.s, &b, 1), aErrNotReady);
  // Closing the master hangs up the slave; setting it to -1 keeps ~Pty from closing it again.
  close(pty.master);
  pty.master = -1;
  close(other.master);
  other.master = -1;
  // After the hang-up, both stream kinds report aErrIO where the idle line gave aErrNotReady.
  EXPECT_EQ(readOne(raw.s, &b), aErrIO);
  EXPECT_EQ(readOne(framed.s, &b), aErrIO);
}

TEST(Serial, SecondOpenIsRefusedUntilTheFirstCloses) {
  Pty pty;
  aStream* first = nullptr;
  aStream* second = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &first), aErrNone);
  EXPECT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &second), aErrIO);
  EXPECT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, 0, 0, 0, &second), aErrIO);
  // Both refused calls leave second null.
  EXPECT_EQ(second, nullptr);
  // Destroying the first stream frees the path for either kind of stream.
  EXPECT_EQ(aStream_Destroy(&first), aErrNone);
  EXPECT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, 0, 0, 0, &second), aErrNone);
  EXPECT_EQ(aStream_Destroy(&second), aErrNone);
}

TEST(Serial, SettingsAreAppliedAndRestored) {
  Pty pty;
  termios before;
  tcgetattr(pty.slave, &before);
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  // Canonical mode, echo, XON/XOFF and CR-to-NL translation are switched on so the test can see
  // the stream turn them off.
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= IXON | ICRNL;
  before.c_cc[VMIN] = 1;
  before.c_cc[VTIME] = 5;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
  // Read back so the later comparison uses what the pseudo-terminal kept, not what was asked.
  tcgetattr(pty.slave, &before);

  StreamHolder h;
  ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 7, 0, 0, 0, &h.s), aErrNone);
  termios during;
  tcgetattr(pty.slave, &during);
  // Rate code 7 gives 230400 baud.
  EXPECT_EQ(cfgetospeed(&during), speed_t(B230400));
  // VMIN and VTIME of 0 make a read of the port return at once with whatever is waiting.
  EXPECT_EQ(during.c_cc[VMIN], 0);
  EXPECT_EQ(during.c_cc[VTIME], 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(during.c_iflag & (IXON | ICRNL), 0u);

  EXPECT_EQ(aStream_Destroy(&h.s), aErrNone);
  termios after;
  tcgetattr(pty.slave, &after);
  // Destroy must restore the speeds, the blocking settings and every flag word to what was there
  // before.
  EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
  EXPECT_EQ(cfgetispeed(&after), speed_t(B9600));
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(after.c_cc[VTIME], 5);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

struct LineCase {
  const char* name;
  int32_t baud, parity, seven, two;
  speed_t speed;
  // Every bit in a Set mask must be set and every bit in a Clear mask must be clear; a zero mask
  // checks nothing.
  tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
};

// Table rows print as their names in test listings.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SerialLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialLine, Settings) {
  const LineCase& c = GetParam();
  Pty pty;
  StreamHolder h;
  ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), c.baud, c.parity, c.seven, c.two, &h.s), aErrNone);
  termios t;
  tcgetattr(pty.slave, &t);
  // Rate codes in the table: 0 gives 2400, 2 gives 9600, 3 gives 19200, 4 gives 38400, 5 gives
  // 57600 and 6 gives 115200.
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
  EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
  EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
  EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
}

// A pseudo-terminal forces 8 bits and clears the parity enable whatever is
// asked; the speed, stop bits, odd parity and parity checking still show.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialLine,
    ::testing::Values(LineCase{"EightNoneOne", 6, 0, 0, 0, B115200, CS8, CSTOPB | PARODD, 0, INPCK},
                      LineCase{"Slowest", 0, 0, 0, 0, B2400, 0, 0, 0, 0},
                      LineCase{"SevenBits", 2, 0, 1, 0, B9600, 0, CSTOPB, 0, 0},
                      LineCase{"TwoStopBits", 3, 0, 0, 1, B19200, CSTOPB, 0, 0, 0},
                      LineCase{"OddChecked", 4, 1, 0, 0, B38400, PARODD, CSTOPB, INPCK, 0},
                      LineCase{"OddUnchecked", 5, 2, 0, 0, B57600, PARODD, CSTOPB, 0, INPCK}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// Packetized stream

struct FramedPort : Pty {
  // The Pty base is built first, so path names the slave before the packetized stream opens it.
  FramedPort() { EXPECT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &h.s), aErrNone); }
  StreamHolder h;
};

struct FrameCase {
  const char* name;
  Bytes packet;
  Bytes frame;
};

// Table rows print as their names in test listings.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, GoBothWays) {
  const FrameCase& c = GetParam();
  FramedPort port;
  // The packet must leave as exactly this frame, with nothing after it.
  EXPECT_EQ(aStream_Write(port.h.s, c.packet.data(), static_cast<uint32_t>(c.packet.size())), aErrNone);
  EXPECT_EQ(port.receive(c.frame.size()), c.frame);
  EXPECT_EQ(port.pending(), Bytes{});
  // The same frame fed back decodes to the original packet and leaves nothing behind.
  port.send(c.frame);
  EXPECT_EQ(readBytes(port.h.s, c.packet.size()), c.packet);
  uint8_t b;
  EXPECT_EQ(aStream_Read(port.h.s, &b, 1), aErrNotReady);
}

Bytes largest() {
  // First byte 0x06, length 28, then 28 bytes where every third one from index 0 is zero: ten
  // zeros to stuff.
  Bytes p{0x06, 28};
  for (int i = 0; i < 28; i++)
    p.push_back(static_cast<uint8_t>(i % 3 == 0 ? 0 : i));  // zeros inside to be stuffed
  return p;
}

Bytes largestFrame() {
  // COBS by hand: each zero closes a block.
  Bytes plain = largest();
  // CRC over the plain packet: start at 0, xor each byte in, then make eight right shifts with
  // 0x8C xored in whenever the low bit was 1.
  uint8_t crc = 0;
  for (uint8_t x : plain) {
    crc ^= x;
    for (int b = 0; b < 8; b++)
      crc = static_cast<uint8_t>((crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1);
  }
  plain.push_back(crc);
  // out[code] is the pending code byte; each zero sets it to its distance from there and opens a
  // new one. Heartbeat: 06 02 00 01 18 becomes 3 06 02 3 01 18 plus the final zero.
  Bytes out{0};
  size_t code = 0;
  for (uint8_t x : plain) {
    if (x == 0) {
      out[code] = static_cast<uint8_t>(out.size() - code);
      code = out.size();
      out.push_back(0);
    } else {
      out.push_back(x);
    }
  }
  // The last block's code counts to the end of the data, then the zero delimiter ends the frame.
  out[code] = static_cast<uint8_t>(out.size() - code);
  out.push_back(0);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Serial, Frames,
                         ::testing::Values(FrameCase{"Heartbeat", {0x06, 0x02, 0x00, 0x01}, {3, 6, 2, 3, 1, 0x18, 0}},
                                           FrameCase{"Sync", {0xAD, 0x00}, {2, 0xAD, 2, 0x67, 0}},
                                           FrameCase{"Largest", largest(), largestFrame()}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// Two header bytes, 28 payload bytes and the CRC make 31; each zero is replaced by a code and one
// leading code is added, making 32; the delimiter makes 33.
TEST(Framed, LargestFrameIsThirtyThreeBytes) { EXPECT_EQ(largestFrame().size(), 33u); }

TEST(Framed, SeveralPacketsInOneWriteMakeOneFrameEach) {
  FramedPort port;
  // A sync packet whose length byte is 0, followed by a heartbeat with two payload bytes.
  const Bytes two{0xAD, 0x00, 0x06, 0x02, 0x00, 0x01};
  EXPECT_EQ(aStream_Write(port.h.s, two.data(), 6), aErrNone);
  // Five bytes for the sync frame, then seven for the heartbeat frame.
  EXPECT_EQ(port.receive(12), (Bytes{2, 0xAD, 2, 0x67, 0, 3, 6, 2, 3, 1, 0x18, 0}));
  // A packet split over two writes is sent once it is complete.
  EXPECT_EQ(aStream_Write(port.h.s, two.data() + 2, 2), aErrNone);
  EXPECT_EQ(port.pending(), Bytes{});
  EXPECT_EQ(aStream_Write(port.h.s, two.data() + 4, 2), aErrNone);
  EXPECT_EQ(port.receive(7), (Bytes{3, 6, 2, 3, 1, 0x18, 0}));
}

TEST(Framed, MalformedPacketDoesNotWedgeTheWriter) {
  FramedPort port;
  const Bytes bad{0x06, 0x1D};  // size 29: can never complete
  // The header is refused at once with aErrPacket; the next write shows that it was not kept
  // buffered.
  EXPECT_EQ(aStream_Write(port.h.s, bad.data(), 2), aErrPacket);
  const Bytes sync{0xAD, 0x00};
  EXPECT_EQ(aStream_Write(port.h.s, sync.data(), 2), aErrNone);
  EXPECT_EQ(port.receive(5), (Bytes{2, 0xAD, 2, 0x67, 0}));
  EXPECT_EQ(port.pending(), Bytes{});
}

TEST(Framed, SingleByteGoesOutUnframed) {
  FramedPort port;
  const uint8_t b = 0x55;
  // A single byte, shorter than a packet header, goes to the line as it is.
  EXPECT_EQ(aStream_Write(port.h.s, &b, 1), aErrNone);
  EXPECT_EQ(port.receive(1), Bytes{0x55});
  EXPECT_EQ(port.pending(), Bytes{});
}

struct BadFrameCase {
  const char* name;
  Bytes frame;
};

// Table rows print as their names in test listings.
void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }

class BadFrames : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrames, AreDroppedOnceAndTheNextFrameArrives) {
  FramedPort port;
  Bytes wire{0x00};  // a lone delimiter first: ignored
  wire.insert(wire.end(), GetParam().frame.begin(), GetParam().frame.end());
  const Bytes good{3, 6, 2, 3, 1, 0x18, 0};
  wire.insert(wire.end(), good.begin(), good.end());
  port.send(wire);
  uint8_t b;
  // The bad frame costs exactly one aErrPacket, and the heartbeat after it still decodes.
  EXPECT_EQ(readOne(port.h.s, &b), aErrPacket);
  EXPECT_EQ(readBytes(port.h.s, 4), (Bytes{6, 2, 0, 1}));
  EXPECT_EQ(aStream_Read(port.h.s, &b, 1), aErrNotReady);
}

Bytes overlong() {
  // 42 bytes with a first code of 40 and a length byte of 28, more than the 33 a valid frame can
  // take.
  Bytes f{0x28, 0x06, 0x1C};
  f.insert(f.end(), 38, 0x11);
  f.push_back(0);
  return f;
}

// WrongCrc changes only the CRC byte from 0x18 to 0x19; SizeMismatch claims three payload bytes
// but carries two; in BadStuffing, code 9 promises eight bytes, but the zero comes after two.
INSTANTIATE_TEST_SUITE_P(Serial, BadFrames,
                         ::testing::Values(BadFrameCase{"WrongCrc", {3, 6, 2, 3, 1, 0x19, 0}},
                                           BadFrameCase{"SizeMismatch", {3, 6, 3, 3, 1, 0x18, 0}},
                                           BadFrameCase{"TooShort", {2, 6, 2, 0}},
                                           BadFrameCase{"BadStuffing", {9, 6, 2, 0}},
                                           BadFrameCase{"Overlong", overlong()}),
                         [](const ::testing::TestParamInfo<BadFrameCase>& info) { return info.param.name; });

TEST(Framed, LoneDelimitersBetweenFramesAreIgnored) {
  FramedPort port;
  // Two zeros before and two after the one sync frame.
  port.send({0, 0, 2, 0xAD, 2, 0x67, 0, 0, 0});
  EXPECT_EQ(readBytes(port.h.s, 2), (Bytes{0xAD, 0x00}));
  // A read takes everything the port holds, and waits a little on a quiet one.
  uint8_t b;
  // The extra zeros give neither a packet nor an error: each read answers aErrNotReady.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(aStream_Read(port.h.s, &b, 1), aErrNotReady);
}

// A frame that arrives in pieces, with the port quiet in between, is put
// together across reads; bytes read past the end of one frame start the next.
TEST(Framed, FramesArrivingInPiecesAreJoinedAcrossReads) {
  FramedPort port;
  const Bytes heartbeat{3, 6, 2, 3, 1, 0x18, 0};
  const Bytes sync{2, 0xAD, 2, 0x67, 0};
  // Only the first three heartbeat bytes arrive; with no delimiter yet, the read has nothing to
  // hand back.
  port.send(Bytes(heartbeat.begin(), heartbeat.begin() + 3));
  uint8_t b;
  EXPECT_EQ(aStream_Read(port.h.s, &b, 1), aErrNotReady);
  Bytes rest(heartbeat.begin() + 3, heartbeat.end());
  // The rest of the heartbeat plus the first two sync bytes: the heartbeat completes and the start
  // of the sync frame is kept.
  rest.insert(rest.end(), sync.begin(), sync.begin() + 2);
  port.send(rest);
  EXPECT_EQ(readBytes(port.h.s, 4), (Bytes{6, 2, 0, 1}));
  // The last two sync bytes finish the frame begun in the previous piece.
  port.send(Bytes(sync.begin() + 2, sync.end()));
  EXPECT_EQ(readBytes(port.h.s, 2), (Bytes{0xAD, 0x00}));
  EXPECT_EQ(aStream_Read(port.h.s, &b, 1), aErrNotReady);
}

}  // namespace
