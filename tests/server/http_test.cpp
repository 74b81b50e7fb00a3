// HttpGet against the reference server on loopback: URLs, statuses, the
// transport failures, the time and size limits, and certificate checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../firmware/TraceCapture.h"
#include "ReferenceServer.h"
#include "TestSupport.h"
#include "server/HttpGet.h"
#include "server/ServerCommClass.h"

namespace {

using cltest::ReferenceServer;
using cltest::TempDir;

// One row of the URL test: the base URL, the parameters, and the exact string buildRequestUrl must
// produce from them.
struct UrlCase {
  std::string base;
  HttpParams params;
  std::string expected;
};

// The rows show the parameters coming out sorted by key bytes, whatever their order in the braces:
// "bld, fw, no_cal, op, sn", and "Z" before "a" because upper case sorts first. Every pair ends
// with "&", values go in as given (the "%20" is not encoded again), the base is not checked as a
// URL, and with no parameters no "?" is added.
TEST(HttpUrl, QueryIsKeysInByteOrderEachFollowedByAmpersand) {
  const UrlCase cases[] = {
      {"http://host/cgi/u", {{"op", "hi"}, {"rv", "2"}}, "http://host/cgi/u?op=hi&rv=2&"},
      {"http://host/cgi/u",
       {{"sn", "1"}, {"op", "bird"}, {"bld", "2"}, {"fw", "T"}, {"no_cal", "false"}},
       "http://host/cgi/u?bld=2&fw=T&no_cal=false&op=bird&sn=1&"},
      {"http://host/cgi/u", {}, "http://host/cgi/u"},
      {"host:8080", {{"fp", "A%20B"}}, "host:8080?fp=A%20B&"},
      {"h", {{"Z", "1"}, {"a", "2"}}, "h?Z=1&a=2&"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildRequestUrl(c.base, c.params), c.expected);
}

class HttpGetTest : public ::testing::Test {
 protected:
  // With no_proxy set to "*", any proxy named in the test's environment is bypassed, so requests
  // reach the loopback server directly.
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }
  // Members are built in declaration order, so the folder exists before the server is started in
  // it. They are destroyed in reverse order, so the server is stopped before its folder goes.
  TempDir dir;
  ReferenceServer server{{"--repo", dir.path()}, dir / "server.log"};
};

// The url field holds the full request URL with its query, in the same form that buildRequestUrl
// gives.
TEST_F(HttpGetTest, OkAnswerCarriesStatusBodyAndUrl) {
  const HttpResponse r = HttpGet(server.url(), {{"op", "hi"}, {"rv", "2"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok corelatch-update-server\n");
  EXPECT_EQ(r.url, server.url() + "?op=hi&rv=2&");
}

// A non-2xx status comes back as an ordinary response with its body. Swapping the trailing six
// characters "/cgi/u" for "/elsewhere" asks for a path the server does not know.
TEST_F(HttpGetTest, HttpErrorsAreResultsNotFailures) {
  HttpResponse r = HttpGet(server.faultUrl("status500"), {{"op", "hi"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  std::string other = server.url();
  other.replace(other.size() - 6, 6, "/elsewhere");
  r = HttpGet(other, {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found\n");
}

// slow:300 delays the answer by 300 ms, which stays well inside the built-in stall and total
// limits.
TEST_F(HttpGetTest, SlowAnswerWithinTheLimitsArrives) {
  const HttpResponse r = HttpGet(server.faultUrl("slow:300"), {{"op", "hi"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok corelatch-update-server\n");
}

// One transport failure: a label for SCOPED_TRACE, the target URL, the limits to use, and the
// exact what() text that is expected.
struct FailureCase {
  const char* name;
  std::string url;
  HttpSettings settings;
  std::string expectedText;
};

// Each failure must throw std::runtime_error with the one-line text. The body limit of 10 is
// smaller than the 27-byte "ok corelatch-update-server\n" answer.
TEST_F(HttpGetTest, TransportFailuresThrowWithOneLineText) {
  HttpSettings stall;
  stall.stallSeconds = 1;  // the built-in 30 s would only make the test slow
  HttpSettings small;
  small.maxBodyBytes = 10;
  // The inner scope starts a second server only to learn a free port. Its destructor stops that
  // server, so the saved URL then points at a closed port.
  std::string refused = server.url();
  {
    // A port that was free a moment ago and has no listener now.
    TempDir other;
    ReferenceServer gone{{"--repo", other.path()}, other / "log"};
    refused = gone.url();
  }
  const FailureCase cases[] = {
      {"connection refused", refused, {}, "Couldn't connect to server"},
      {"cut mid-body", server.faultUrl("cut"), {}, "Transferred a partial file"},
      {"stalled answer", server.faultUrl("stall:20000"), stall, "Timeout was reached"},
      {"answer too large", server.url(), small, "Answer larger than 10 bytes"},
      {"not http", "file:///etc/hostname", {}, "Unsupported protocol"},
      {"bad url", "http://[nonsense/cgi/u", {}, "URL using bad/illegal format or missing URL"},
  };
  // ADD_FAILURE records a case that returned normally, and the loop goes on to the remaining
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      HttpGet(c.url, {{"op", "hi"}}, c.settings);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expectedText);
    }
  }
}

// The members are built in order, so the certificates are written into the folder before the
// server is started with their paths.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }
  TempDir dir;
  cltest::TestCertificates certs =
      cltest::makeTestCertificates(dir.path(), "IP:127.0.0.1,DNS:localhost");
  ReferenceServer server{{"--repo", dir.path(), "--https", "0", "--cert", certs.serverCert,
                          "--key", certs.serverKey},
                         dir / "server.log"};
};

// caFile names the private CA that signed the server certificate, so the chain verifies.
TEST_F(HttpsTest, TrustedPrivateCaIsAccepted) {
  HttpSettings settings;
  settings.caFile = certs.caCert;
  const HttpResponse r = HttpGet(server.url("https"), {{"op", "hi"}}, settings);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok corelatch-update-server\n");
}

// Without caFile, the private CA is in no trust list that HttpGet uses here, so verification
// fails. A second CA made under another prefix signed nothing this server presents.
TEST_F(HttpsTest, CertificateOutsideTheTrustedAuthoritiesIsRefused) {
  EXPECT_THROW(HttpGet(server.url("https"), {{"op", "hi"}}), std::runtime_error);
  // Another CA file does not vouch for this server either.
  TempDir otherDir;
  const auto other = cltest::makeTestCertificates(otherDir.path(), "IP:127.0.0.1", "other");
  HttpSettings settings;
  settings.caFile = other.caCert;
  EXPECT_THROW(HttpGet(server.url("https"), {{"op", "hi"}}, settings), std::runtime_error);
}

// The certificate names only DNS:updates.example, not the address in the server's URL, so the name
// check fails even though the chain is trusted. Only the word "certificate" in the message is
// checked.
TEST(HttpsHostName, CertificateForAnotherNameIsRefused) {
  setenv("no_proxy", "*", 1);
  TempDir dir;
  const auto certs = cltest::makeTestCertificates(dir.path(), "DNS:updates.example");
  ReferenceServer server{{"--repo", dir.path(), "--https", "0", "--cert", certs.serverCert,
                          "--key", certs.serverKey},
                         dir / "server.log"};
  HttpSettings settings;
  settings.caFile = certs.caCert;
  try {
    HttpGet(server.url("https"), {{"op", "hi"}}, settings);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

}  // namespace

namespace {

// rcv_data(data, size, count, state) takes size×count bytes unless that would pass the limit.
// Traced with a limit of 8: 3 bytes give 3, then 3 more give 6, and the next 3 would make 9 > 8,
// so it returns 0, sets tooLarge and leaves the body as it was. Then 2×1 bytes bring the total to
// exactly 8 and are accepted, even though tooLarge stays set.
TEST(HttpReceive, AppendsChunksAndRefusesTheOneThatPassesTheLimit) {
  HttpResponse response;
  HttpReceiveState state{&response, 8};
  char chunk[] = "abcdef";
  EXPECT_EQ(rcv_data(chunk, 1, 3, &state), 3u);
  EXPECT_EQ(rcv_data(chunk + 3, 1, 3, &state), 3u);
  EXPECT_EQ(response.body, "abcdef");
  EXPECT_FALSE(state.tooLarge);
  EXPECT_EQ(rcv_data(chunk, 1, 3, &state), 0u);  // 9 > 8
  EXPECT_TRUE(state.tooLarge);
  EXPECT_EQ(response.body, "abcdef");
  EXPECT_EQ(rcv_data(chunk, 2, 1, &state), 2u);  // exactly up to the limit
  EXPECT_EQ(response.body, "abcdefab");
}

// Each chunk is traced in a field 100 columns wide. The 3-byte chunk gets 97 spaces in front of
// it, and the 150-byte chunk is shown as 100 characters. The number after the count is the
// response's address as eight upper-case hex digits.
TEST(HttpReceive, TraceShowsTheChunkRightAlignedInAHundredColumns) {
  HttpResponse response;
  HttpReceiveState state{&response, 1000};
  const std::string big(150, 'x');
  char small[] = "abc";
  TraceCapture trace(DEBUG_ServerComm);
  rcv_data(small, 1, 3, &state);
  rcv_data(const_cast<char*>(big.data()), 1, big.size(), &state);
  char id[16];
  // The cast to unsigned keeps only the low 32 bits of the pointer, matching the eight-digit
  // field.
  snprintf(id, sizeof id, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&response)));
  const std::string expected = "rcv_data called (..., 1, 3, " + std::string(id) + ") [" +
                               std::string(97, ' ') + "abc]\nrcv_data returns 3\n" +
                               "rcv_data called (..., 1, 150, " + id + ") [" +
                               std::string(100, 'x') + "]\nrcv_data returns 150\n";
  EXPECT_EQ(trace.text(), expected);
}

}  // namespace

namespace {

// A server that answers a little at a time, always above the stall rate, for
// as long as it is let: only the request's total deadline can end it.
class TricklingServer {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back.
  TricklingServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // The thread serves exactly one connection. The head promises 10,000,000 bytes, so the client
    // keeps waiting for more, and 50 bytes every 100 ms is 500 B/s. MSG_NOSIGNAL turns a closed
    // peer into a failed send instead of SIGPIPE, and that failure ends the loop.
    thread_ = std::thread([this] {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      char request[4096];
      (void)recv(fd, request, sizeof request, 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\nok\n";
      bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      const std::string piece(50, 'A');
      while (open && !stop_) {
        open = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close(fd);
    });
  }
  // shutdown wakes an accept that is still blocked when no client ever came, so join can return.
  // The socket is closed only after join, so the thread never touches a closed descriptor.
  ~TricklingServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

 private:
  int listen_ = -1;
  int port_ = 0;
  // stop_ is atomic because the test thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// At 500 B/s the flow stays above the 100 B/s stall rate, so only the 2-second total limit can end
// the request.
TEST(HttpDeadline, TricklingAnswerEndsAtTheTotalDeadline) {
  setenv("no_proxy", "*", 1);
  TricklingServer server;
  HttpSettings settings;
  settings.stallBytesPerSecond = 100;  // the server sends 500 B/s: never a stall
  settings.totalSeconds = 2;           // the built-in 30 s would only make the test slow
  try {
    HttpGet(server.url(), {{"op", "hi"}}, settings);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout was reached");
  }
}

// The download of a build gets its own, longer deadline; other requests the short one.
TEST(HttpDeadline, BuildDownloadUsesTheDownloadDeadline) {
  // ServerCommClass takes these settings: totalSeconds bounds ordinary requests and
  // downloadSeconds bounds the build download.
  setenv("no_proxy", "*", 1);
  TempDir dir;
  ReferenceServer server{{"--repo", dir.path()}, dir / "server.log"};
  HttpSettings settings;
  settings.totalSeconds = 1;
  settings.downloadSeconds = 3;
  ServerCommClass comm(settings);
  // Every answer comes after 1.5 s: past the short deadline, within the long one.
  const std::string url = server.faultUrl("slow:1500");
  TraceCapture trace(DEBUG_ServerComm);
  BuildList list;
  // The list request waits 1.5 s against the 1 s deadline, so it returns false and traces the
  // timeout.
  EXPECT_FALSE(comm.GetBuildList(0x40F5849A, list, url.c_str()));
  std::string payload;
  comm.GetBuild(0x40F5849A, "T", "1", payload, url.c_str(), false);
  EXPECT_NE(trace.text().find("GetBuildList ==> [Timeout was reached]"), std::string::npos)
      << trace.text();
  // The download was asked for and got its answer, whatever that was.
  EXPECT_NE(trace.text().find("op=bird"), std::string::npos) << trace.text();
  EXPECT_NE(trace.text().find("rcv_data returns"), std::string::npos) << trace.text();
  // The search string cannot match "GetBuildList ==> [Timeout", since the ninth character differs
  // (" " versus "L"). So this checks the download alone.
  EXPECT_EQ(trace.text().find("GetBuild ==> [Timeout"), std::string::npos) << trace.text();
}

}  // namespace
