// The server's HTTP side on libmicrohttpd: one daemon per listener (plain or
// TLS), a pool of worker threads, bounded connections, request sizes and idle
// times. Slow and stalled answers park their connection instead of a thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Fault.h"
#include "Repository.h"

struct ServiceLimits {
  unsigned threads = 4;             // worker threads per listener
  unsigned connections = 4096;      // open connections per listener (epoll: no 1024 ceiling)
  unsigned perAddress = 16;         // of those, from one client address
  unsigned idleSeconds = 10;        // a client that says nothing for this long is dropped
  size_t requestBytes = 16 * 1024;  // request line and headers together
};

// One line per finished request, in the common log format plus how it ended.
class AccessLog {
 public:
  explicit AccessLog(FILE* file) : file_(file) {}
  void write(const std::string& line);

 private:
  std::mutex mutex_;
  FILE* file_;
};

class Waker;  // resumes parked connections when their pause is over

class HttpService {
 public:
  HttpService(const Repository& repository, std::optional<Fault> fault, AccessLog* log);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Serves on a bound, listening socket, over TLS when certPem is not empty.
  // On failure returns false with the reason in error.
  bool start(int listenFd, const std::string& certPem, const std::string& keyPem, const ServiceLimits& limits,
             std::string& error);

  // For the libmicrohttpd callbacks.
  struct Request;
  const Repository& repository() const { return repository_; }
  const std::optional<Fault>& fault() const { return fault_; }
  AccessLog* log() const { return log_; }
  Waker& waker() { return *waker_; }

 private:
  const Repository& repository_;
  std::optional<Fault> fault_;
  AccessLog* log_;
  std::unique_ptr<Waker> waker_;
  struct MHD_Daemon* daemon_ = nullptr;
};
