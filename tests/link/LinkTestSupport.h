// Helpers of the link tests: the device simulator as a child process, packet
// requests with reply matching, and an in-process transport for engine logic
// that needs exact control over reads and writes.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "LinkHold.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "internal/aLinkInternal.h"
#include "internal/aStreamInternal.h"
#include "aMulticast.h"
#include "aTime.h"

namespace linktest {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModule = 6;

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// corelatch-sim with --trace and the given options; knows its TCP port and pty.
class Sim : public cltest::SimProcess {
 public:
  explicit Sim(std::vector<std::string> args) : SimProcess(traced(std::move(args))) {}

 private:
  static std::vector<std::string> traced(std::vector<std::string> args) {
    args.push_back("--trace");
    return args;
  }
};

struct Match {
  uint8_t address;
  std::vector<uint8_t> prefix;
  int size = -1;  // data size required, -1 any
};

inline uint8_t matchFilter(const aPacket* p, void* ref) {
  const Match* m = static_cast<const Match*>(ref);
  if (p->address != m->address || p->dataSize < m->prefix.size()) return 0;
  if (m->size >= 0 && p->dataSize != m->size) return 0;
  for (size_t i = 0; i < m->prefix.size(); ++i)
    if (p->data[i] != m->prefix[i]) return 0;
  return 1;
}

inline aErr put(int32_t id, uint8_t address, const std::vector<uint8_t>& data) {
  aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

using PacketPtr = std::unique_ptr<aPacket, void (*)(aPacket*)>;
inline PacketPtr own(aPacket* p) {
  return PacketPtr(p, [](aPacket* q) { aPacket_Destroy(&q); });
}

// Sends the request to the module of the match and waits for the matching
// reply. A link that is resyncing answers nothing for a while, so the request
// is repeated (bounded) until one reply arrives.
inline PacketPtr request(int32_t id, const std::vector<uint8_t>& data, Match match, int attempts = 50) {
  for (int i = 0; i < attempts; ++i) {
    put(id, match.address, data);
    aPacket* reply = aLink_AwaitFirst(id, matchFilter, &match, 500);
    if (reply) return own(reply);
    aTime_MSSleep(100);
  }
  return own(nullptr);
}

// The system entity's serial-number option: the simplest full exchange.
inline uint32_t readSerialNumber(int32_t id, int attempts = 50, uint8_t module = kModule) {
  PacketPtr reply = request(id, {0x03, 0x49, 0x20}, Match{module, {0x03, 0x09, 0x00}, 7}, attempts);
  if (!reply) return 0;
  return (uint32_t(reply->data[3]) << 24) | (uint32_t(reply->data[4]) << 16) | (uint32_t(reply->data[5]) << 8) |
         reply->data[6];
}

inline uint8_t zeroLengthFromAModule(const aPacket* p, void*) {
  return p->dataSize == 0 && p->address != 0 && !(p->address & 1);
}

// The device's module address, from its answer to a sync request (a zero-length
// packet from its own address); 0 when it never answers.
inline uint8_t learnModule(int32_t id) {
  const uint8_t none = 0;
  for (int i = 0; i < 50; ++i) {
    aPacket* sync = aPacket_CreateWithData(cmdSYNC, 0, &none);
    aLink_PutPacket(id, sync);
    aPacket_Destroy(&sync);
    PacketPtr reply = own(aLink_AwaitFirst(id, zeroLengthFromAModule, nullptr, 500));
    if (reply) return reply->address;
    aTime_MSSleep(100);
  }
  return 0;
}

// The device a link test talks to: a real one when the tester names it in the
// environment, otherwise a simulator started for the test with the given options.
//   CORELATCH_TEST_TCP=ADDRESS:PORT      a device on the network
//   CORELATCH_TEST_SERIAL=PATH           a device on a serial port
//   CORELATCH_TEST_SERIAL_BAUD=N         its rate (default 115200)
//   CORELATCH_TEST_SERIAL_NUMBER=HEX     its serial number (compared where a test reads it)
// Checks that need the simulator's trace run only when sim() is set.
class Device {
 public:
  enum Kind { Tcp, Serial };

  Device(Kind kind, std::vector<std::string> simArgs) : kind_(kind) {
    const char* named = std::getenv(kind == Tcp ? "CORELATCH_TEST_TCP" : "CORELATCH_TEST_SERIAL");
    if (named && *named) {
      if (kind == Tcp)
        parseAddress(named);
      else
        path_ = named;
      if (const char* baud = std::getenv("CORELATCH_TEST_SERIAL_BAUD")) baud_ = static_cast<uint32_t>(std::stoul(baud));
      if (const char* number = std::getenv("CORELATCH_TEST_SERIAL_NUMBER"))
        serial_ = static_cast<uint32_t>(std::stoul(number, nullptr, 16));
      return;
    }
    serial_ = kSerial;
    for (size_t i = 0; i + 1 < simArgs.size(); ++i)
      if (simArgs[i] == "--serial") serial_ = static_cast<uint32_t>(std::stoul(simArgs[i + 1], nullptr, 16));
    std::vector<std::string> where =
        kind == Tcp ? std::vector<std::string>{"--tcp", "0"} : std::vector<std::string>{"--pty"};
    simArgs.insert(simArgs.begin(), where.begin(), where.end());
    sim_ = std::make_unique<Sim>(simArgs);
    address_ = loopback();
    port_ = sim_->port();
    path_ = sim_->pty();
  }

  // Null for a real device.
  Sim* sim() { return sim_.get(); }
  uint32_t address() const { return address_; }  // network byte order
  uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }
  uint32_t baud() const { return baud_; }
  // 0 when a real device's number was not given.
  uint32_t serialNumber() const { return serial_; }

  // A link to the device; identifier names it in the link table.
  int32_t open(uint32_t identifier) const {
    return kind_ == Tcp ? aLink_CreateTCPIP(identifier, address_, port_)
                        : aLink_CreateSerial(identifier, path_.c_str(), baud_);
  }

  // The serial number read over the link is the device's (any answer at all
  // when a real device's number was not given).
  void expectSerialNumber(int32_t id, uint8_t module, int attempts = 50) const {
    uint32_t read = readSerialNumber(id, attempts, module);
    if (serial_)
      EXPECT_EQ(read, serial_);
    else
      EXPECT_NE(read, 0u) << "no answer to the serial-number request";
  }

 private:
  void parseAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    in_addr a{};
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1)
      throw std::runtime_error("CORELATCH_TEST_TCP must be ADDRESS:PORT, not " + text);
    unsigned long port = std::stoul(text.substr(colon + 1));
    if (port == 0 || port > 65535) throw std::runtime_error("CORELATCH_TEST_TCP has a bad port: " + text);
    address_ = a.s_addr;
    port_ = static_cast<uint16_t>(port);
  }

  Kind kind_;
  std::unique_ptr<Sim> sim_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  std::string path_;
  uint32_t baud_ = 115200;
  uint32_t serial_ = 0;
};

// Waits (bounded) for the link to reach a status.
inline bool waitForStatus(int32_t id, linkStatus wanted, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (aLink_GetStatus(id) == wanted) return true;
    aTime_MSSleep(10);
  }
  return aLink_GetStatus(id) == wanted;
}

// An in-process transport: reads come from a queue the test fills, writes are
// recorded, and writes can be held back to let packets pile up in the link.
struct FakeTransport {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> input;
  aErr emptyRead = aErrNotReady;  // answer of a read with nothing queued
  std::vector<std::vector<uint8_t>> writes;
  bool hold = false;
  bool writerWaiting = false;
  bool stall = false;  // a read blocks until released, as a transport that hangs
  bool readerStalled = false;
  std::vector<std::thread::id> writers;  // the thread of each write
  std::vector<std::thread::id> readers;  // the thread of each byte read
  int slowEvery = 0;                     // every n-th write takes a millisecond

  void feed(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m);
    input.insert(input.end(), bytes.begin(), bytes.end());
    cv.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    stall = false;
    cv.notify_all();
  }
  bool stallReader(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(m);
    stall = true;
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return readerStalled; });
  }
  bool waitForWriter(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return writerWaiting; });
  }
  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard<std::mutex> g(m);
    return writes;
  }

  static aErr get(uint8_t* byte, void* ref) {
    auto* t = static_cast<FakeTransport*>(ref);
    std::unique_lock<std::mutex> g(t->m);
    if (t->stall) {
      t->readerStalled = true;
      t->cv.notify_all();
      t->cv.wait(g, [t] { return !t->stall; });
      t->readerStalled = false;
    }
    t->cv.wait_for(g, std::chrono::milliseconds(20), [t] { return !t->input.empty(); });
    if (t->input.empty()) return t->emptyRead;
    *byte = t->input.front();
    t->input.pop_front();
    t->readers.push_back(std::this_thread::get_id());
    t->cv.notify_all();
    return aErrNone;
  }
  // As the library's own transports: a wait for bytes lets callers read and
  // write the link's stream themselves.
  static aErr wait(uint32_t milliseconds, void* ref) {
    auto* t = static_cast<FakeTransport*>(ref);
    std::unique_lock<std::mutex> g(t->m);
    return t->cv.wait_for(g, std::chrono::milliseconds(milliseconds), [t] { return !t->input.empty(); }) ? aErrNone
                                                                                                         : aErrNotReady;
  }
  // Waits (bounded) until the thread has read a byte.
  bool waitForReader(std::thread::id who, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                       [&] { return std::find(readers.begin(), readers.end(), who) != readers.end(); });
  }
  static aErr write(const uint8_t* bytes, uint32_t count, void* ref) {
    auto* t = static_cast<FakeTransport*>(ref);
    std::unique_lock<std::mutex> g(t->m);
    t->writerWaiting = t->hold;
    t->cv.notify_all();
    t->cv.wait(g, [t] { return !t->hold; });
    t->writerWaiting = false;
    t->writes.emplace_back(bytes, bytes + count);
    t->writers.push_back(std::this_thread::get_id());
    const bool slow = t->slowEvery > 0 && t->writes.size() % t->slowEvery == 0;
    t->cv.notify_all();
    g.unlock();
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aErrNone;
  }
  static aErr putByte(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }

  // The stream does not own the transport: the test does, and it outlives the link.
  aStream* stream() { return aStream_Create(get, putByte, write, nullptr, this); }
  aStream* streamThatWaits() {
    aStream* s = stream();
    aStream_SetWaitProc(s, wait);
    return s;
  }
};

// A transport over one end of a socket pair, the test being the device at the
// other end. As the library's own transports it can wait for bytes and be
// watched by descriptor (the receive thread then waits for an idle stream
// without holding it). Records the thread of every byte read and every write.
struct PairTransport {
  int host = -1;
  int device = -1;
  std::mutex m;
  std::vector<std::thread::id> readers;
  std::vector<std::vector<uint8_t>> writes;

  PairTransport() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    host = fds[0];
    device = fds[1];
  }
  ~PairTransport() {
    close(host);
    close(device);
  }
  PairTransport(const PairTransport&) = delete;
  PairTransport& operator=(const PairTransport&) = delete;

  void feed(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(device, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard<std::mutex> g(m);
    return writes;
  }
  size_t countWritten(const std::vector<uint8_t>& bytes) {
    auto w = written();
    return static_cast<size_t>(std::count(w.begin(), w.end(), bytes));
  }
  std::vector<std::thread::id> readThreads() {
    std::lock_guard<std::mutex> g(m);
    return readers;
  }

  static aErr get(uint8_t* byte, void* ref) {
    auto* t = static_cast<PairTransport*>(ref);
    ssize_t n = recv(t->host, byte, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{t->host, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) n = recv(t->host, byte, 1, MSG_DONTWAIT);
    }
    if (n == 1) {
      std::lock_guard<std::mutex> g(t->m);
      t->readers.push_back(std::this_thread::get_id());
      return aErrNone;
    }
    return n == 0 ? aErrIO : aErrNotReady;
  }
  static aErr wait(uint32_t milliseconds, void* ref) {
    pollfd p{static_cast<PairTransport*>(ref)->host, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(milliseconds)) > 0 ? aErrNone : aErrNotReady;
  }
  static aErr watch(uint32_t milliseconds, int wakeFd, void* ref) {
    pollfd p[2] = {{static_cast<PairTransport*>(ref)->host, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(milliseconds));
    if (r <= 0) return aErrNotReady;
    return p[0].revents ? aErrNone : aErrCancel;
  }
  static aErr write(const uint8_t* bytes, uint32_t count, void* ref) {
    auto* t = static_cast<PairTransport*>(ref);
    std::lock_guard<std::mutex> g(t->m);
    t->writes.emplace_back(bytes, bytes + count);
    return aErrNone;
  }
  static aErr putByte(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }

  // The stream does not own the transport: the test does, and it outlives the link.
  aStream* stream() {
    aStream* s = aStream_Create(get, putByte, write, nullptr, this);
    aStream_SetWaitProc(s, wait);
    aStream_SetWatchProc(s, watch);
    return s;
  }
};

using cltest::LinkHold;

// A user packet filter that records what it sees and passes every packet on:
// each packet's data and, for a link's incoming queue given in inFifo, the
// queue's length as the packet reached the filter.
struct FilterLog {
  std::mutex m;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint32_t> queuedAtFilter;
  uint64_t inFifo = 0;

  static uint8_t recordAndPass(const aPacket* p, void* ref) {
    auto* s = static_cast<FilterLog*>(ref);
    std::lock_guard<std::mutex> g(s->m);
    s->packets.emplace_back(p->data, p->data + p->dataSize);
    if (s->inFifo) s->queuedAtFilter.push_back(aPacketFifo_GetLength(s->inFifo));
    return 0;
  }
};

}  // namespace linktest
