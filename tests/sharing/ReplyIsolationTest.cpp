// Every reply answers the request it was sent for, and no client of a shared
// device can cost another its values: two programs (client links of this
// process) on a device that corelatch-serve serves, and one program whose
// Module shares its own device.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "CoreLatch.h"
#include "SharingSupport.h"

using namespace sharingtest;
using CoreLatch::AnalogClass;
using CoreLatch::AppClass;
using CoreLatch::EntityClass;
using CoreLatch::Module;

namespace {

constexpr uint8_t kSampleRate = 4;       // AnalogClass option the silent cases leave unanswered
constexpr uint16_t kDescribedValue = 2;  // every analog value of the device description
// Entity class that EntityClass::init is given in the in-process bytes cases.
constexpr uint8_t kEthernet = 39;
constexpr uint8_t kStaticAddress = 3;  // EthernetClass bytes option

// The shared device description with heartbeat 0 comes first, and a case's own arguments are
// appended after it.
std::vector<std::string> deviceArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"--device", cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json"),
                                   "--heartbeat", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A loopback link spec with a fixed serial number; the type picks whether a program goes through
// the server (AETHER) or straight to the simulator (TCPIP).
linkSpec specOf(int32_t type, uint16_t port) {
  linkSpec spec{};
  spec.type = type;
  spec.serial_num = 0x40F5849A;
  spec.ip_address = loopback();
  spec.ip_port = port;
  return spec;
}

// One program's view of the device.
struct Program {
  Module module{kModule, static_cast<unsigned char>(0)};
  AnalogClass analog;
  AppClass app;
  aErr connected;
  // connected is declared after module, so the module already exists when connectFromSpec runs in
  // the initializer list; the analog and app entities at index 0 are bound to it afterwards.
  explicit Program(linkSpec spec) : connected(module.connectFromSpec(spec)) {
    analog.init(&module, 0);
    app.init(&module, 0);
  }
};

// Counts of round trips that answered the value set, answered another value, or failed at either
// step.
struct Tally {
  int exact = 0, wrong = 0, failed = 0;
};

// Sets and reads back the analog value n times; a read that succeeds must
// answer the value just set.
Tally roundTrips(AnalogClass& analog, int n, unsigned short base) {
  // A failed set skips the get because of ||, and either failure counts once; values are base + i
  // as unsigned short, so base 4000 with n 10 sets 4000 through 4009.
  Tally t;
  for (int i = 0; i < n; ++i) {
    const unsigned short v = static_cast<unsigned short>(base + i);
    unsigned short got = 0;
    if (analog.setValue(v) != aErrNone || analog.getValue(&got) != aErrNone)
      ++t.failed;
    else if (got == v)
      ++t.exact;
    else
      ++t.wrong;
  }
  return t;
}

Tally roundTrips(Program& p, int n, unsigned short base) { return roundTrips(p.analog, n, base); }

// The three counts add up to n, so exact == n also rules out failures; the failed count is printed
// to explain a shortfall.
void expectAllExact(const Tally& t, int n) {
  EXPECT_EQ(t.wrong, 0) << "a read answered a value it was not given";
  EXPECT_EQ(t.exact, n) << t.failed << " round trips failed";
}

// Program a reads analog 1 once, and the device answers that first read late;
// meanwhile b sets and reads analog 1 without a pause, answered at once, until
// well after the late answer went out. Only the server's bookkeeping can tell
// whose the late answer is: b's reads, which ask exactly what a asked, wait
// for it, and fail when it comes after b's own wait (bReadsMayFail). Answers
// whether a's read was answered.
bool slowBesideFast(Sim& sim, Program& a, Program& b, bool bReadsMayFail) {
  AnalogClass slow, fast;
  slow.init(&a.module, 1);
  fast.init(&b.module, 1);
  // Marks the simulator log here so the waits and counts below see only lines written from now on.
  const size_t mark = sim.proc().lineCount();
  aErr slowErr = aErrUnknown;
  unsigned short slowValue = 0;
  // The slow read blocks in its own thread so this thread can keep b busy meanwhile; its results
  // are read only after join.
  std::thread reader([&] { slowErr = slow.getValue(&slowValue); });
  EXPECT_GE(sim.proc().waitForLine("rx 06 03 1E 42 21", 5000, mark), 0) << "the slow read never reached the device";
  // The device's answer to that read: analog 1's value as described.
  const std::string lateAnswer = "tx 06 05 1E 02 01 00 02";
  Tally during;
  // One round trip per pass, with values from 50 upward, for at most 3000 passes, stopping once
  // the log shows the late answer went out.
  for (int i = 0; i < 3000 && sim.proc().countLines(lateAnswer, mark) == 0; ++i) {
    const Tally one = roundTrips(fast, 1, static_cast<unsigned short>(50 + i));
    during.exact += one.exact;
    during.wrong += one.wrong;
    during.failed += one.failed;
  }
  reader.join();
  EXPECT_GT(sim.proc().countLines(lateAnswer, mark), 0u) << "the device never answered the slow read";
  EXPECT_EQ(during.wrong, 0) << "a late answer was taken for another program's request";
  if (!bReadsMayFail) {
    EXPECT_EQ(during.failed, 0) << "the slow read cost the other program its requests";
  }
  // After the late answer, b must again get all ten answers exact.
  expectAllExact(roundTrips(fast, 10, 4000), 10);
  // A failed slow read is allowed here; only a read that succeeds must carry the described value.
  if (slowErr == aErrNone) {
    EXPECT_EQ(slowValue, kDescribedValue) << "the slow program was answered another's value";
  }
  return slowErr == aErrNone;
}

// VmRSS is in kB; stol parses the text after the colon and skips its leading spaces, and -1 is
// returned when the file or line is missing.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A ZeroMQ peer speaking the wire protocol by hand: greeting, READY as a
// DEALER, then a frame header announcing 4 GiB and up to 64 MiB of its body.
// Answers whether the other side hung up (within ten seconds).
bool announceHugeFrame(int fd) {
  std::vector<uint8_t> out(64, 0);
  out[0] = 0xFF;
  out[9] = 0x7F;
  out[10] = 3;
  memcpy(out.data() + 12, "NULL", 4);
  const uint8_t ready[] = {0x04, 28,  5,   'R', 'E', 'A', 'D', 'Y', 11, 'S', 'o', 'c', 'k', 'e', 't',
                           '-',  'T', 'y', 'p', 'e', 0,   0,   0,   6,  'D', 'E', 'A', 'L', 'E', 'R'};
  out.insert(out.end(), ready, ready + sizeof ready);
  const uint8_t huge[] = {0x02, 0, 0, 0, 1, 0, 0, 0, 0};
  out.insert(out.end(), huge, huge + sizeof huge);
  // A failed first send already means the other side is gone, which counts as a hang-up.
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return true;
  // The body goes out in 1 MiB chunks until 64 MiB have been sent; POLLIN is always watched, so a
  // close is still seen after sending stops.
  const std::vector<uint8_t> body(1 << 20, 0x55);
  size_t sent = 0;
  // Only polls that time out add their 100 ms to the ten-second budget, so time spent sending does
  // not count toward it.
  for (int waited = 0; waited < 10000;) {
    pollfd p{fd, short(POLLIN | (sent < (64u << 20) ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char sink[4096];
      const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      // recv returning 0 is an orderly close, and any error other than EAGAIN is also taken as a
      // hang-up.
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    if (p.revents & POLLOUT) {
      const ssize_t n = send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // EAGAIN only means the send buffer is full; a partial send adds what went.
      if (n < 0 && errno != EAGAIN) return true;
      if (n > 0) sent += size_t(n);
    }
  }
  // The budget ran out and the other side never hung up.
  return false;
}

// One scenario against the server: name labels failures, simArgs go to the simulator, and run
// drives the two programs.
struct ServeCase {
  const char* name;
  std::vector<std::string> simArgs;
  std::function<void(Sim&, Serve&, Program& a, Program& b)> run;
};

TEST(ReplyIsolation, TwoProgramsThroughCorelatchServe) {
  const ServeCase cases[] = {
      {"a call answers its acknowledgement, then its result",
       {},
       [](Sim&, Serve&, Program& a, Program& b) {
         // The test expects execute to return the parameter as its result, so each result shows
         // which call it answered.
         for (unsigned int parameter : {1234u, 99u, 7u}) {
           unsigned int result = 0;
           EXPECT_EQ(a.app.execute(parameter, &result, 0), aErrNone);
           EXPECT_EQ(result, parameter);
         }
         expectAllExact(roundTrips(a, 10, 100), 10);
         expectAllExact(roundTrips(b, 10, 200), 10);
       }},
      {"a program asking an option the device never answers",
       {"--uei-silent", "30.0.4"},
       [](Sim&, Serve&, Program& a, Program& b) {
         // done stops the silent thread; answered counts sample-rate reads that succeed, which
         // must stay zero.
         std::atomic<bool> done{false};
         std::atomic<int> answered{0};
         std::thread silent([&] {
           while (!done.load()) {
             unsigned int rate = 0;
             if (a.analog.getBulkCaptureSampleRate(&rate) == aErrNone) ++answered;
           }
         });
         // b's round trips run while a keeps a silent request outstanding; join then waits for a's
         // last read to give up.
         const Tally during = roundTrips(b, 20, 50);
         done = true;
         silent.join();
         EXPECT_EQ(answered.load(), 0);
         EXPECT_EQ(during.wrong, 0) << "a read answered a value it was not given";
         EXPECT_EQ(during.failed, 0) << "the other program's silence cost this one its requests";
         expectAllExact(roundTrips(a, 10, 300), 10);
       }},
      {"one program stops its stream, the other keeps it",
       {"--stream-rate", "100", "--heartbeat", "100"},  // batches go out at heartbeats
       [](Sim& sim, Serve&, Program& a, Program& b) {
         std::atomic<int> samplesB{0};
         auto count = [](const aPacket*, void* ref) -> uint8_t {
           ++*static_cast<std::atomic<int>*>(ref);
           return 0;
         };
         // a asks for the stream, b only registers a counting callback for the same option, and
         // then a turns its stream off.
         ASSERT_EQ(a.module.getLink()->enableStream(kModule, kAnalog, 2, 0, true), aErrNone);
         ASSERT_EQ(b.module.getLink()->registerStreamCallback(kModule, kAnalog, 2, 0, true, count, &samplesB),
                   aErrNone);
         const size_t mark = sim.proc().lineCount();
         ASSERT_EQ(a.module.getLink()->enableStream(kModule, kAnalog, 2, 0, false), aErrNone);
         // before is taken after a's disable; over the next 1.5 s b must receive more than 20
         // further samples, and the device must not yet have seen the stop line.
         const int before = samplesB.load();
         aTime_MSSleep(1500);
         EXPECT_GT(samplesB.load(), before + 20) << "the device stopped streaming to the program still asking";
         EXPECT_EQ(sim.proc().countLines("rx 06 07 5D 82", mark), 0u);
         ASSERT_EQ(b.module.getLink()->registerStreamCallback(kModule, kAnalog, 2, 0, false, count, &samplesB),
                   aErrNone);
         // Only b's unregistering, as the last user of the stream, must bring the stop line to the
         // device.
         EXPECT_GE(sim.proc().waitForLine("rx 06 07 5D 82", 5000, mark), 0) << "the last one out stops the stream";
       }},
      {"a program whose stream enable the device refuses",
       {"--stream-refuse", "30.0.5=5", "--stream-rate", "100", "--heartbeat", "100"},
       [](Sim& sim, Serve&, Program& a, Program& b) {
         // Every option of analog 0 includes the refused one.
         ASSERT_NE(a.module.getLink()->enableStream(kModule, kAnalog, 0xFF, 0, true), aErrNone);
         // b enables and then disables the same stream after a's refused enable; the stop must
         // reach the device, so the refusal left a no hold on the stream.
         ASSERT_EQ(b.module.getLink()->enableStream(kModule, kAnalog, 2, 0, true), aErrNone);
         const size_t mark = sim.proc().lineCount();
         ASSERT_EQ(b.module.getLink()->enableStream(kModule, kAnalog, 2, 0, false), aErrNone);
         EXPECT_GE(sim.proc().waitForLine("rx 06 07 5D 82", 5000, mark), 0)
             << "the refused enable kept the stream on for the program the device refused";
       }},
      {"a slow entity answering while its program still waits",
       {"--reply-delay", "30.1.2=700x1"},
       [](Sim& sim, Serve&, Program& a, Program& b) {
         // The 700 ms delay ends within a's wait, so a's read must succeed and b's reads must not
         // fail.
         EXPECT_TRUE(slowBesideFast(sim, a, b, false)) << "a late answer within the wait did not reach its program";
       }},
      {"a slow entity answering after its program stopped waiting",
       {"--reply-delay", "30.1.2=1500x1"},
       [](Sim& sim, Serve&, Program& a, Program& b) { EXPECT_FALSE(slowBesideFast(sim, a, b, true)); }},
      {"a program flooding the server with requests",
       {},
       [](Sim&, Serve& serve, Program&, Program& b) {
         // A third client link writes 100000 echo requests from a thread without reading any
         // replies, while b's round trips must all stay exact.
         LinkHold flood(aLink_CreateClient(loopback(), serve.port(), 0));
         ASSERT_NE(flood, 0);
         std::thread writer([&] {
           // i and i >> 8 give each request its own two-byte payload; for example, i 300 sends
           // 0x2C, 0x01.
           for (int i = 0; i < 100000; ++i) put(flood, kModule, {0x17, uint8_t(i), uint8_t(i >> 8)});
         });
         const Tally during = roundTrips(b, 30, 400);
         writer.join();
         expectAllExact(during, 30);
         expectAllExact(roundTrips(b, 10, 500), 10);
       }},
      {"a program that vanishes with requests outstanding",
       {"--uei-silent", "30.0.4"},
       [](Sim&, Serve& serve, Program&, Program& b) {
         {
           LinkHold gone(aLink_CreateClient(loopback(), serve.port(), 0));
           ASSERT_NE(gone, 0);
           // Forty requests, the first twenty for the option the simulator keeps silent; the block
           // ends gone's scope with them still unanswered.
           for (int i = 0; i < 20; ++i) put(gone, kModule, {kAnalog, 0x40 | kSampleRate, 0x20});
           for (int i = 0; i < 20; ++i) put(gone, kModule, {kAnalog, 0x42, 0x20});
         }
         // b, still sharing the server, must get all thirty answers exact.
         expectAllExact(roundTrips(b, 30, 600), 30);
       }},
      {"a peer announcing a frame of 4 GiB",
       {},
       [](Sim&, Serve& serve, Program&, Program& b) {
         // RSS is in KiB; the server may grow by less than 16 MiB while up to 64 MiB are sent to
         // it.
         const long before = rssKiB(serve.proc().pid());
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(serve.port());
         to.sin_addr.s_addr = loopback();
         // A raw TCP socket rather than a client link, so the test speaks the wire protocol
         // itself.
         ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
         EXPECT_TRUE(announceHugeFrame(fd)) << "the server kept reading a frame larger than any message";
         close(fd);
         EXPECT_LT(rssKiB(serve.proc().pid()) - before, 16 * 1024);
         expectAllExact(roundTrips(b, 10, 700), 10);
       }},
  };
  // Each case gets a fresh simulator, server and pair of programs; an ASSERT failing inside run
  // returns only from that lambda, so later cases still run.
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(deviceArgs(c.simArgs));
    Serve serve(sim, "40F5849A");
    Program a(specOf(AETHER, serve.port()));
    Program b(specOf(AETHER, serve.port()));
    ASSERT_EQ(a.connected, aErrNone);
    ASSERT_EQ(b.connected, aErrNone);
    c.run(sim, serve, a, b);
  }
}

// A server that greets a client link and then announces a 4 GiB message.
TEST(ReplyIsolation, ClientHangsUpOnAServerAnnouncingAHugeFrame) {
  // Here the test plays the server: a listener on an ephemeral loopback port, whose number
  // getsockname reads back for the client link.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = loopback();
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  const long before = rssKiB(getpid());
  LinkHold client(aLink_CreateClient(loopback(), ntohs(at.sin_port), 0));
  ASSERT_NE(client, 0);
  pollfd p{listener, POLLIN, 0};
  // Waits up to five seconds for the client link to connect before accepting it.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const int fd = accept(listener, nullptr, nullptr);
  EXPECT_TRUE(announceHugeFrame(fd)) << "the client kept reading a frame larger than any message";
  // This process holds the client link, so its own RSS must grow by less than 16 MiB.
  EXPECT_LT(rssKiB(getpid()) - before, 16 * 1024);
  close(fd);
  close(listener);
}

// One scenario for a single program linked straight to the simulator.
struct InProcessCase {
  const char* name;
  std::function<void(Program&)> run;
};

TEST(ReplyIsolation, OneProgramSharingItsOwnDevice) {
  const InProcessCase cases[] = {
      {"a call answers its acknowledgement, then its result",
       [](Program& p) {
         for (unsigned int parameter : {5u, 60000u}) {
           unsigned int result = 0;
           EXPECT_EQ(p.app.execute(parameter, &result, 0), aErrNone);
           EXPECT_EQ(result, parameter);
         }
         expectAllExact(roundTrips(p, 10, 100), 10);
       }},
      {"two threads setting bytes values on one module",
       [](Program& p) {
         // Shared by both worker threads, hence atomic.
         std::atomic<int> exact{0}, wrong{0}, failed{0};
         auto worker = [&](uint8_t index) {
           EntityClass e;
           e.init(&p.module, kEthernet, index);
           for (int i = 0; i < 15; ++i) {
             // Seventy bytes, each equal to index * 100 + i (thread 1's last run uses 114), so the
             // two threads' values never coincide.
             std::vector<uint8_t> value(70, uint8_t(index * 100 + i));
             // A loaded machine may let one exchange run out of time; that is
             // tried again. Runs that mix fail every time, or answer wrong.
             for (int attempt = 0; attempt < 3; ++attempt) {
               uint8_t got[128];
               unsigned int count = 0;
               if (e.setUEIBytes(kStaticAddress, value.data(), unsigned(value.size())) != aErrNone ||
                   e.getUEIBytes(kStaticAddress, got, sizeof got, &count) != aErrNone) {
                 ++failed;
                 continue;
               }
               if (std::vector<uint8_t>(got, got + count) == value)
                 ++exact;
               else
                 ++wrong;
               // A completed exchange ends the attempts, whether its answer matched or not.
               break;
             }
           }
         };
         std::thread t0(worker, 0), t1(worker, 1);
         t0.join();
         t1.join();
         EXPECT_EQ(wrong.load(), 0);
         // Two threads of fifteen values each make 30 exact answers.
         EXPECT_EQ(exact.load(), 30) << failed.load() << " failed";
       }},
      {"pooled writes",
       [](Program& p) {
         // Pooled packets are switched on first, so the bytes write and read below run with them
         // enabled.
         ASSERT_EQ(p.module.getLink()->enablePooledPackets(true), aErrNone);
         EntityClass e;
         e.init(&p.module, kEthernet, 2);
         std::vector<uint8_t> value(100);
         // i * 7 keeps only its low byte; for example, i 40 gives 280, stored as 24.
         for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7);
         ASSERT_EQ(e.setUEIBytes(kStaticAddress, value.data(), unsigned(value.size())), aErrNone);
         // 128 bytes leave room for the 100-byte value.
         uint8_t got[128];
         unsigned int count = 0;
         ASSERT_EQ(e.getUEIBytes(kStaticAddress, got, sizeof got, &count), aErrNone);
         EXPECT_EQ(std::vector<uint8_t>(got, got + count), value);
         expectAllExact(roundTrips(p, 10, 800), 10);
       }},
  };
  // Each case gets a fresh simulator, with the program linked to it directly rather than through a
  // server.
  for (const InProcessCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(deviceArgs({}));
    Program p(specOf(TCPIP, sim.port()));
    ASSERT_EQ(p.connected, aErrNone);
    c.run(p);
  }
}

}  // namespace
