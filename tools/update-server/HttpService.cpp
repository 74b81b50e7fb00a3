/*
 * Serves the update server's HTTP side on a libmicrohttpd daemon and decides, logs and sends each
 * request's answer. onRequestLine allocates a Request as soon as the request line arrives.
 * onRequest records the method and version and calls prepare, which asks the Repository and
 * applies any fault, and queueAnswer then sends the result. onRequestEnd writes the access-log
 * line and frees the Request. Slow and stall faults suspend the connection and hand it to the
 * Waker thread, which resumes it when it is due, so no worker blocks during the pause.
 */
#include "HttpService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

using Clock = std::chrono::steady_clock;

// A clock thread that resumes suspended connections at their time. Resuming
// is the only thing done here; the connection's own worker does the rest.
class Waker {
 public:
  // thread_ is declared last, so the mutex, condition variable and map that run() uses are
  // constructed before the thread starts.
  Waker() : thread_([this] { run(); }) {}
  ~Waker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The connection must already be suspended.
  void resumeAfter(long ms, MHD_Connection* connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A multimap, so several connections due at the same instant are all kept.
      due_.emplace(Clock::now() + std::chrono::milliseconds(ms), connection);
    }
    // Waking run() lets it shorten its wait when this deadline is earlier than the one it is
    // sleeping for.
    wake_.notify_all();
  }

 private:
  // Holds the lock except while waiting, resumes at most one due connection per turn, earliest
  // first, and otherwise sleeps until the next deadline; the loop ends at stop_ even if entries
  // are still queued.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (due_.empty()) {
        wake_.wait(lock);
      } else if (due_.begin()->first <= Clock::now()) {
        MHD_Connection* connection = due_.begin()->second;
        due_.erase(due_.begin());
        MHD_resume_connection(connection);
      } else {
        wake_.wait_until(lock, due_.begin()->first);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, MHD_Connection*> due_;
  bool stop_ = false;
  std::thread thread_;
};

// The mutex keeps lines from different worker threads whole, and fflush makes each line visible at
// once.
void AccessLog::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  fputs(line.c_str(), file_);
  fputc('\n', file_);
  fflush(file_);
}

// One request from its request line to the end of its answer.
struct HttpService::Request {
  HttpService* service = nullptr;
  MHD_Connection* connection = nullptr;
  std::string client = "-", target, method = "-", version = "-";
  Answer answer;
  std::optional<Fault> fault;
  bool prepared = false;  // answer decided
  bool paused = false;    // slow: the pause is over once resumed
  bool stalled = false;   // stall: the pause is over once resumed
  // Set once an answer is handed to libmicrohttpd; later calls for the same request only drain any
  // upload.
  bool queued = false;
};

namespace {

using Request = HttpService::Request;

// Decides the answer the way the repository and the faults say.
void prepare(Request& r) {
  const HttpService& service = *r.service;
  Answer answer;
  std::optional<Fault> fault = service.fault();
  const size_t q = r.target.find('?');
  std::string path = r.target.substr(0, q);
  const auto query = parseQuery(q == std::string::npos ? "" : r.target.substr(q + 1));
  const std::string suffix = "/cgi/u";
  // The suffix is dropped first, so "/cgi/u" becomes "" and "/fault/slow/cgi/u" becomes
  // "/fault/slow"; any other path left over except "/" gets a 404.
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    path.resize(path.size() - suffix.size());
  // A fault spec in the path replaces the server-wide one; "/fault/cut:0/bird" is parsed as
  // "cut:0/bird".
  if (path.compare(0, 7, "/fault/") == 0) {
    fault = parseFault(path.substr(7));
    if (!fault) answer = {404, "unknown fault [" + path.substr(7) + "]\n"};
  } else if (!path.empty() && path != "/") {
    answer = {404, "not found\n"};
  }
  // Checked after the path, so a wrong method wins over a 404.
  if (r.method != "GET") answer = {405, "only GET\n"};
  // Every error answer above has a non-empty body, so an empty body means none was chosen yet.
  if (answer.body.empty()) {
    answer = service.repository().answer(query);
    const auto op = query.find("op");
    // A fault limited to one op is dropped for requests with another op or with none.
    if (fault && !fault->op.empty() && (op == query.end() || op->second != fault->op)) fault.reset();
    if (fault) applyFault(*fault, query, answer);
  } else {
    // Error answers carry no fault, so they are sent whole and logged without one.
    fault.reset();
  }
  fprintf(stderr, "corelatch-update-server: GET %s -> %d%s%s\n", r.target.c_str(), answer.status,
          fault ? " fault " : "", fault ? fault->mode.c_str() : "");
  r.answer = std::move(answer);
  r.fault = std::move(fault);
  r.prepared = true;
}

// Half the body, then (stall) a pause, then the connection ends mid-body.
ssize_t readTruncated(void* cls, uint64_t pos, char* buffer, size_t max) {
  Request& r = *static_cast<Request*>(cls);
  // With a 101-byte body, half is 50: bytes 0 to 49 are served, stall then returns 0 once after
  // suspending, and the next call ends the response with an error. The response was created with
  // the full size, so the client receives a short body.
  const size_t half = r.answer.body.size() / 2;
  if (pos < half) {
    const size_t n = std::min(max, half - static_cast<size_t>(pos));
    memcpy(buffer, r.answer.body.data() + pos, n);
    return static_cast<ssize_t>(n);
  }
  if (r.fault->mode == "stall" && !r.stalled) {
    r.stalled = true;
    MHD_suspend_connection(r.connection);
    r.service->waker().resumeAfter(r.fault->delay(60000), r.connection);
    // After resume the callback runs again, finds stalled set and ends the response.
    return 0;
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

MHD_Result queueAnswer(Request& r) {
  MHD_Response* response =
      r.fault && r.fault->truncates()
          ? MHD_create_response_from_callback(r.answer.body.size(), 4096, readTruncated, &r, nullptr)
          : MHD_create_response_from_buffer(r.answer.body.size(), r.answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  // Each connection closes after its one answer.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result result = MHD_queue_response(r.connection, static_cast<unsigned>(r.answer.status), response);
  // Only this reference is dropped; the queued response stays alive until it is sent.
  MHD_destroy_response(response);
  r.queued = true;
  return result;
}

MHD_Result onRequest(void*, MHD_Connection* connection, const char*, const char* method, const char* version,
                     const char*, size_t* uploadSize, void** state) {
  // *state is set by onRequestLine for every request.
  if (!*state) return MHD_NO;  // no request line was logged: cannot happen
  Request& r = *static_cast<Request*>(*state);
  if (r.queued) {
    *uploadSize = 0;  // a body nobody asked for is dropped
    return MHD_YES;
  }
  // After a slow pause the request is already prepared, so it goes straight to queueAnswer without
  // a second repository call or stderr line.
  if (!r.prepared) {
    r.method = method;
    r.version = version;
    r.connection = connection;
    prepare(r);
    if (r.fault && r.fault->mode == "slow") {
      r.paused = true;
      MHD_suspend_connection(connection);
      r.service->waker().resumeAfter(r.fault->delay(1000), connection);
      // Returning MHD_YES without a response keeps the request open until the Waker resumes it.
      return MHD_YES;
    }
  }
  return queueAnswer(r);
}

// Called with the raw request target as soon as the request line is read: the
// request's state starts here so that even requests refused early get a log line.
void* onRequestLine(void* cls, const char* uri, MHD_Connection* connection) {
  auto* r = new Request;
  r->service = static_cast<HttpService*>(cls);
  r->connection = connection;
  r->target = uri;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // Only IPv4 addresses are rendered; any other client stays "-".
  if (info && info->client_addr && info->client_addr->sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) r->client = text;
  }
  return r;
}

// A normal completion maps to nullptr, so its log line gets no suffix.
const char* endingText(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK:
      return nullptr;
    case MHD_REQUEST_TERMINATED_WITH_ERROR:
      return "ended with error";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "timed out";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "server shut down";
    case MHD_REQUEST_TERMINATED_READ_ERROR:
      return "client went away";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
      return "client closed";
    default:
      return "ended";
  }
}

// Also runs for requests that never reached onRequest, whose method and version stay "-"; status
// and size show "-" whenever nothing was queued.
void onRequestEnd(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode code) {
  auto* r = static_cast<Request*>(*state);
  if (!r) return;
  *state = nullptr;
  if (AccessLog* log = static_cast<HttpService*>(cls)->log()) {
    char when[64] = "-";
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
    const bool truncated = r->fault && r->fault->truncates();
    std::string bytes = "-";
    // For cut and stall the logged size is half the body, the part that was sent.
    if (r->queued) bytes = std::to_string(truncated ? r->answer.body.size() / 2 : r->answer.body.size());
    std::string line = r->client + " - - [" + when + "] \"" + r->method + " " + r->target + " " + r->version + "\" " +
                       (r->queued ? std::to_string(r->answer.status) : "-") + " " + bytes;
    if (r->fault) line += " fault " + r->fault->mode;
    if (const char* ending = endingText(code)) line += std::string(" (") + ending + ")";
    log->write(line);
  }
  delete r;
}

void logError(void*, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  // Trailing newlines are stripped because the fprintf below adds its own.
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  fprintf(stderr, "corelatch-update-server: %s\n", text);
}

}  // namespace

HttpService::HttpService(const Repository& repository, std::optional<Fault> fault, AccessLog* log)
    : repository_(repository), fault_(std::move(fault)), log_(log), waker_(std::make_unique<Waker>()) {}

HttpService::~HttpService() {
  // Runs before the members are destroyed, so the daemon stops before the Waker's thread is
  // joined.
  if (daemon_) MHD_stop_daemon(daemon_);
}

bool HttpService::start(int listenFd, const std::string& certPem, const std::string& keyPem,
                        const ServiceLimits& limits, std::string& error) {
  // Workers share the listening socket; one that loses the race to accept must not block.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  // epoll, so that thousands of connections cost no more than their sockets.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  // TLS is chosen by certPem alone; keyPem is only read when certPem is set.
  const bool tls = !certPem.empty();
  if (tls) flags |= MHD_USE_TLS;
  using LogFn = void (*)(void*, const char*, va_list);
  using UriFn = void* (*)(void*, const char*, MHD_Connection*);
  // With threads at 1 the third entry becomes a second idle timeout instead of a pool size of one.
  // Without TLS the certificate entry becomes MHD_OPTION_END, so the key and priority entries
  // after it are never read.
  MHD_OptionItem options[] = {
      // The logger first, so that complaints about later options go through it too.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(static_cast<LogFn>(logError)), nullptr},
      {MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr},
      // One worker is the polling thread itself, not a pool of one.
      {limits.threads > 1 ? MHD_OPTION_THREAD_POOL_SIZE : MHD_OPTION_CONNECTION_TIMEOUT,
       limits.threads > 1 ? limits.threads : limits.idleSeconds, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limits.connections, nullptr},
      // A peer that opens many connections and sends little fills only its own share.
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.requestBytes), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(static_cast<UriFn>(onRequestLine)), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onRequestEnd), this},
      {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(certPem.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(keyPem.c_str())},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")},
      {MHD_OPTION_END, 0, nullptr},
  };
  // onRequest receives this as its context, and the option table is passed through
  // MHD_OPTION_ARRAY.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
  if (!daemon_) {
    error =
        tls ? "cannot start the HTTPS service (is the certificate or key unusable?)" : "cannot start the HTTP service";
    return false;
  }
  return true;
}
