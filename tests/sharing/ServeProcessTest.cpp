// Several processes on one device: corelatch-sim is the device, corelatch-serve
// owns its link and serves it, and this test process connects as clients.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "SharingSupport.h"

using namespace sharingtest;

namespace {

std::vector<uint8_t> echoRequest(uint8_t tag, uint8_t n) { return {0x17, tag, n, uint8_t(tag ^ n)}; }

TEST(ServeProcess, TwoClientsConcurrentRequestsEachGetTheirOwnReply) {
  Sim sim({"--heartbeat", "0"});
  Serve serve(sim, "40F5849A");
  LinkHold a(aLink_CreateClient(loopback(), serve.port(), 0));
  LinkHold b(aLink_CreateClient(loopback(), serve.port(), 0));
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_NE(int32_t(a), int32_t(b));

  std::atomic<int> wrong{0}, missing{0};
  auto client = [&](int32_t id, uint8_t tag) {
    for (uint8_t i = 0; i < 40; ++i) {
      const std::vector<uint8_t> request = echoRequest(tag, i);
      put(id, kModule, request);
      PacketPtr reply = next(id);
      if (!reply)
        ++missing;
      else if (dataOf(reply.get()) != request)
        ++wrong;
    }
  };
  std::thread ta(client, int32_t(a), 0xA0);
  std::thread tb(client, int32_t(b), 0xB0);
  ta.join();
  tb.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "a client received a reply meant for the other";
}

TEST(ServeProcess, ClientRoutePacketsNeverReachTheDevice) {
  Sim sim({"--heartbeat", "0"});
  Serve serve(sim, "40F5849A");
  // The owner's own link routed the device once.
  ASSERT_GE(sim.proc().waitForLine("rx AF 01 01", 10000), 0);
  const size_t mark = sim.proc().lineCount();

  // A client link's start sends a route packet of its own; so does this put.
  LinkHold client(aLink_CreateClient(loopback(), serve.port(), 0));
  ASSERT_NE(client, 0);
  put(client, cmdFORCEROUTE, {0x00});
  put(client, cmdFORCEROUTE, {0x01});
  // A request behind them is answered: the route packets were handled first.
  const std::vector<uint8_t> request = echoRequest(0xC0, 1);
  put(client, kModule, request);
  PacketPtr reply = next(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), request);
  ASSERT_GE(sim.proc().waitForLine("rx 06 04 17 C0", 5000, mark), 0);
  EXPECT_EQ(sim.proc().countLines("rx AF", mark), 0u);
  // Nothing came back to the client for its route packets.
  EXPECT_FALSE(next(client, 300));
}

TEST(ServeProcess, UnansweredRequestDoesNotDisturbTheNextOnesRouting) {
  // The serial-number option answers nothing.
  Sim sim({"--heartbeat", "0", "--uei-silent", "3.0.9"});
  Serve serve(sim, "40F5849A");
  LinkHold a(aLink_CreateClient(loopback(), serve.port(), 0));
  LinkHold b(aLink_CreateClient(loopback(), serve.port(), 0));
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);

  put(a, kModule, {0x03, 0x49, 0x20});
  ASSERT_GE(sim.proc().waitForLine("rx 06 03 03 49 20", 5000), 0);
  const std::vector<uint8_t> request = echoRequest(0xB0, 7);
  put(b, kModule, request);
  // B waits behind A's request until the server gives up on it.
  PacketPtr replyB = next(b, 6000);
  ASSERT_TRUE(replyB);
  EXPECT_EQ(dataOf(replyB.get()), request);
  EXPECT_FALSE(next(a, 300)) << "the unanswered requester received something";

  // And A's next request is routed to A again.
  const std::vector<uint8_t> again = echoRequest(0xA0, 8);
  put(a, kModule, again);
  PacketPtr replyA = next(a);
  ASSERT_TRUE(replyA);
  EXPECT_EQ(dataOf(replyA.get()), again);
  EXPECT_FALSE(next(b, 300));
}

// The listening sockets of /proc/net/tcp on the port, as "ADDRESS:PORT" hex texts.
std::vector<std::string> listeners(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::vector<std::string> found;
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) found.push_back(local);
  }
  return found;
}

TEST(ServeProcess, ServesOnLoopbackOnlyByDefault) {
  Sim sim({"--heartbeat", "0"});
  Serve serve(sim, "40F5849A");
  EXPECT_NE(serve.line().find("on 127.0.0.1 port"), std::string::npos) << serve.line();
  EXPECT_EQ(listeners(serve.port()), std::vector<std::string>{"0100007F:" + [&] {
              char p[8];
              snprintf(p, sizeof p, "%04X", serve.port());
              return std::string(p);
            }()});
}

TEST(ServeProcess, CtrlCEndsTheServerAndClosesTheDevice) {
  Sim sim({"--heartbeat", "0"});
  Serve serve(sim, "40F5849A");
  LinkHold client(aLink_CreateClient(loopback(), serve.port(), 0));
  ASSERT_NE(client, 0);
  const std::vector<uint8_t> request = echoRequest(0xD0, 1);
  put(client, kModule, request);
  ASSERT_TRUE(next(client));

  const size_t mark = sim.proc().lineCount();
  kill(serve.proc().pid(), SIGINT);
  ASSERT_GE(serve.proc().waitForLine("stopped", 10000), 0);
  EXPECT_EQ(serve.proc().stop(), 0);
  // The device saw the route switched off and the connection closed.
  EXPECT_GE(sim.proc().waitForLine("rx AF 01 00", 5000, mark), 0);
  EXPECT_GE(sim.proc().waitForLine("close tcp", 5000, mark), 0);
  // The client is left without a server: its requests no longer reach the
  // device. Whether anything answers them is not this server's doing: once its
  // port is free, another program's server may be given it, and the client's
  // socket, which keeps reconnecting, then reaches that one.
  const size_t stopped = sim.proc().lineCount();
  put(client, kModule, echoRequest(0xD0, 2));
  EXPECT_LT(sim.proc().waitForLine("rx 06 04 17 D0 02", 1500, stopped), 0);
}

TEST(ServeProcess, BadCommandLinesAreOneLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "name the device"},
      {{"--serial", "XYZ", "--usb"}, "not a hexadecimal serial number"},
      {{"--serial", "1", "--tcp", "localhost"}, "--tcp needs ADDRESS:PORT"},
      {{"--serial", "1", "--tcp", "127.0.0.1:1", "--listen", "nowhere"}, "cannot open device 00000001"},
      {{"--bogus"}, "unknown or incomplete option --bogus"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cmd = c.args;
    cmd.insert(cmd.begin(), cltest::binPath("corelatch-serve"));
    cmd = cltest::withZeroMqSuppressions(cmd);
    const std::string path = cmd.front();
    cmd.erase(cmd.begin());
    cltest::RunResult r = cltest::runProgram(path, cmd, {{}, {}, "", 20, ""});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find("corelatch-serve: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ServeProcess, HelpSaysWhoCanDriveTheDevice) {
  cltest::RunResult r = cltest::runProgram(cltest::binPath("corelatch-serve"), {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("127.0.0.1 only"), std::string::npos);
  EXPECT_NE(r.out.find("ANYONE WHO CAN REACH THE PORT CAN DRIVE THE DEVICE"), std::string::npos);
}

}  // namespace
