// The reference server's HTTP service: the access log, the bounds on request
// heads and connections, faults that pause without holding a worker, and
// running as a plain user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ReferenceServer.h"
#include "TestSupport.h"
#include "server/HttpGet.h"

namespace {

using cltest::ReferenceServer;
using cltest::TempDir;

int portOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// A raw connection to the server, for what an HTTP client would not send.
class RawClient {
 public:
  // `from` picks the client's own loopback address, to be another peer.
  explicit RawClient(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind " << from;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() { close(fd_); }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  bool readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Reads until `want` bytes, the end of the stream, or 10 s of silence.
  std::string receive(size_t want = SIZE_MAX) {
    std::string text;
    char buffer[4096];
    while (text.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_ = -1;
};

std::string getHi(int port) {
  return "GET /cgi/u?op=hi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The log is written when a request ends, which may be just after the client
// has its answer.
std::vector<std::string> waitForLines(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines = cltest::lines(cltest::pathExists(path) ? cltest::readFile(path) : "");
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }
  TempDir dir;
};

TEST_F(ServiceTest, AccessLogHasOneLinePerRequestWithStatusSizeAndFault) {
  ReferenceServer server{{"--repo", dir.path(), "--log", dir / "access.log"}, dir / "server.log"};
  EXPECT_EQ(HttpGet(server.url(), {{"op", "hi"}}).status, 200);
  EXPECT_THROW(HttpGet(server.faultUrl("cut"), {{"op", "hi"}}), std::exception);
  std::string other = server.url();
  other.replace(other.size() - 6, 6, "/elsewhere");
  EXPECT_EQ(HttpGet(other, {}).status, 404);

  const auto lines = waitForLines(dir / "access.log", 3);
  ASSERT_EQ(lines.size(), 3u) << cltest::readFile(dir / "access.log");
  const struct {
    std::string request, tail;
  } expected[] = {
      {"\"GET /cgi/u?op=hi& HTTP/1.1\"", "\" 200 27"},
      {"\"GET /fault/cut/cgi/u?op=hi& HTTP/1.1\"", "\" 200 13 fault cut (ended with error)"},
      {"\"GET /elsewhere HTTP/1.1\"", "\" 404 10"},
  };
  // Requests end in any order on the worker pool: match each line by its request.
  for (const auto& e : expected) {
    bool found = false;
    for (const auto& line : lines) {
      if (line.find(e.request) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(line.compare(0, 14, "127.0.0.1 - - "), 0) << line;
      EXPECT_EQ(line.substr(line.size() - e.tail.size()), e.tail) << line;
    }
    EXPECT_TRUE(found) << e.request << " missing from\n" << cltest::readFile(dir / "access.log");
  }
}

TEST_F(ServiceTest, OversizedRequestHeadIsRefusedAndTheServerGoesOn) {
  ReferenceServer server{{"--repo", dir.path()}, dir / "server.log"};
  const int port = portOf(server.url());
  {
    RawClient client(port);
    client.send("GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n");
    const std::string answer = client.receive();
    EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 431 "), 0) << answer.substr(0, 80);
  }
  EXPECT_EQ(HttpGet(server.url(), {{"op", "hi"}}).body, "ok corelatch-update-server\n");
}

TEST_F(ServiceTest, StalledAnswersDoNotHoldTheOnlyWorker) {
  ReferenceServer server{{"--repo", dir.path(), "--threads", "1"}, dir / "server.log"};
  const int port = portOf(server.url());
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port));
    stalled.back()->send("GET /fault/stall:30000/cgi/u?op=hi HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = stalled.back()->receive(1);
    ASSERT_FALSE(head.empty()) << "stalled request " << i << " got no answer at all";
  }
  RawClient fresh(port);
  fresh.send(getHi(port));
  const std::string answer = fresh.receive();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nok corelatch-update-server\n"), std::string::npos) << answer;
}

// A connection over the limit waits, unaccepted, until one of the others ends.
TEST_F(ServiceTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  ReferenceServer server{{"--repo", dir.path(), "--max-connections", "2"}, dir / "server.log"};
  const int port = portOf(server.url());
  auto idle1 = std::make_unique<RawClient>(port);
  RawClient idle2(port), extra(port);
  extra.send(getHi(port));
  EXPECT_FALSE(extra.readable(300)) << "answered beyond the limit: " << extra.receive();
  idle1.reset();
  const std::string answer = extra.receive();
  EXPECT_NE(answer.find("\r\n\r\nok corelatch-update-server\n"), std::string::npos) << answer;
}

// A peer that keeps many half-sent requests alive (a byte now and then, so
// that none is ever idle) holds only its address's share: a request from
// another address is answered while they are held, and the peer's
// connections beyond its share are closed.
TEST_F(ServiceTest, APeerHoldingHalfSentRequestsCrowdsOutNobodyElse) {
  ReferenceServer server{{"--repo", dir.path(), "--max-connections", "32", "--max-per-address", "16"},
                         dir / "server.log"};
  const int port = portOf(server.url());
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 60; ++i) {
    held.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
    held.back()->send("GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : held) c->send("X: y\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  RawClient fresh(port, "127.0.0.1");
  fresh.send("GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = fresh.receive();
  done = true;
  trickle.join();
  EXPECT_NE(answer.find("\r\n\r\nok corelatch-update-server\n"), std::string::npos) << answer;
  int open = 0;
  for (auto& c : held) open += !(c->readable(200) && c->receive().empty());
  EXPECT_LE(open, 16);
}

TEST_F(ServiceTest, DropsRootForThePlainUserAfterBindingAndStillServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  const auto r = cltest::runProgram(cltest::binPath("corelatch-update-server"), {"--make-sample", dir / "repo"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The plain user reads the repository through the test's private folder.
  chmod(dir.path().c_str(), 0755);
  ReferenceServer server{{"--repo", dir / "repo", "--user", "nobody", "--log", dir / "access.log"}, dir / "server.log"};
  const std::string status = cltest::readFile("/proc/" + std::to_string(server.pid()) + "/status");
  const size_t uid = status.find("\nUid:");
  ASSERT_NE(uid, std::string::npos);
  const std::string uids = status.substr(uid + 5, status.find('\n', uid + 1) - uid - 5);
  EXPECT_EQ(uids.find("\t0"), std::string::npos) << "still root: " << uids;
  const HttpResponse list = HttpGet(server.url(), {{"op", "builds"}, {"sn", "40F5849A"}});
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("99528100"), std::string::npos) << list.body;
  EXPECT_EQ(cltest::readFile(dir / "server.log").find("running as root"), std::string::npos);
  EXPECT_EQ(waitForLines(dir / "access.log", 1).size(), 1u);
}

}  // namespace
