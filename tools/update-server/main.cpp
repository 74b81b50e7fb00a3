// corelatch-update-server: serves a firmware repository to Updater over HTTP
// and/or HTTPS, with fault modes for tests. The options and the repository
// live here; the HTTP side is HttpService.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Fault.h"
#include "HttpService.h"
#include "Repository.h"
#include "Sample.h"

namespace {

// Printed unchanged by -h or --help, which then exits with status 0; the --listen default it names
// is the initial value of address in main.
const char kUsage[] =
    "Usage: corelatch-update-server --repo <dir> [options]\n"
    "\n"
    "Serves the firmware builds of <dir> to Updater (-B, -L, -G, -u <url>).\n"
    "<dir> holds one folder per device serial number (8 uppercase hex digits),\n"
    "each holding BIRD files named <build>.bird; the build list shows the version\n"
    "of each file's descriptor and the newest version is the recommended build.\n"
    "Files are read on every request, so builds can be added while it runs.\n"
    "\n"
    "Options:\n"
    "  --repo <dir>          the repository (required)\n"
    "  --listen <address>    IPv4 address to listen on [127.0.0.1]\n"
    "  --http <port>         serve plain HTTP on <port>; 0 picks a free port\n"
    "  --https <port>        serve HTTPS on <port>; 0 picks a free port\n"
    "  --cert <file>         PEM certificate chain for HTTPS\n"
    "  --key <file>          PEM private key for HTTPS\n"
    "  --fixes <file>        chip fingerprints for op=fix, one per line:\n"
    "                        <word> <word> <word> <word> <serial> <build> (hex words)\n"
    "  --fault <spec>        answer every request with a fault (see below)\n"
    "  --log <file>          append one access-log line per request to <file>\n"
    "  --user <name>         after binding, run as this user (when started as root)\n"
    "  --threads <n>         worker threads per listener [4]\n"
    "  --max-connections <n> open connections per listener [4096]\n"
    "  --max-per-address <n> open connections from one client address [16]\n"
    "  --make-sample <dir>   write a small sample repository into <dir> and exit\n"
    "                        (its fingerprints are in <dir>/fixes.txt)\n"
    "  -h, --help            this text\n"
    "\n"
    "Without --http or --https it serves HTTP on a free port. For each listener it\n"
    "prints one line to standard output, e.g.\n"
    "  serving http://127.0.0.1:41234/cgi/u\n"
    "and then one line per request to standard error. Give Updater that URL\n"
    "with -u (for HTTPS with a private CA, also --cacert <ca file>).\n"
    "A request's line and headers may hold 16 KiB; a client silent for 10 s is\n"
    "dropped, and one address holding its share of connections waits for them,\n"
    "so a peer that opens many and sends little cannot crowd out others.\n"
    "It needs no privileges beyond reading <dir>: run it as a plain\n"
    "user, or start it as root with --user to bind a low port and then drop root.\n"
    "\n"
    "Faults, for testing clients: <spec> is <mode>[:<ms>][/<op>]; with /<op> only\n"
    "requests of that op (hi, qu, builds, bird, fix) get the fault. A request can\n"
    "also pick its own fault with the path /fault/<spec>/cgi/u, e.g.\n"
    "  -u http://127.0.0.1:41234/fault/cut/bird/cgi/u\n"
    "Modes:\n"
    "  status500   HTTP 500 with a short body\n"
    "  notok       HTTP 200 whose first line is not \"ok\"\n"
    "  slow[:ms]   the normal answer after a pause [1000 ms]\n"
    "  stall[:ms]  half the answer, then silence for <ms> [60000 ms], then close\n"
    "  cut         half the answer, then the connection is closed\n"
    "  badbase64   (bird) a payload with a character outside the base64 alphabet\n"
    "  badlength   (bird) a payload whose length is not a multiple of 4\n"
    "  nopayload   (bird) an \"ok\" answer without a payload line\n"
    "  notbird     (bird) valid base64 of a file that is not a BIRD file\n";

// Returns a bound, listening IPv4 TCP socket, or -1 with errno set; boundPort receives the port
// actually bound, which differs from port only when port is 0.
int listenOn(const std::string& address, int port, int& boundPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets a restarted server bind the same port while old connections linger; a failure here is
  // ignored because binding may still succeed.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton answers 0 for text that is not dotted IPv4 without setting errno, so EINVAL is set
  // for the caller's strerror message.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    close(fd);
    errno = EINVAL;  // not an IPv4 address
    return -1;
  }
  // The backlog of 128 bounds how many connections the kernel queues before the workers take them.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  // Reading the address back is what reveals the port the kernel chose for port 0; the printed URL
  // depends on it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(addr.sin_port);
  return fd;
}

// Reads a whole file as bytes, or nothing when it cannot be opened; used for the PEM cert and key
// before --user takes effect.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Leaves root for a plain user for good; the sockets stay bound.
bool becomeUser(const std::string& name) {
  // An unknown name fails before any identity change.
  const passwd* pw = getpwnam(name.c_str());
  if (!pw) {
    fprintf(stderr, "corelatch-update-server: no such user: %s\n", name.c_str());
    return false;
  }
  // A non-root process already running as the named user has nothing to drop; any other case goes
  // on to change identity.
  if (geteuid() != 0 && pw->pw_uid == geteuid()) return true;
  // Groups and gid are changed first, while still root, since after setuid to a plain user they
  // could no longer be changed.
  if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
    fprintf(stderr, "corelatch-update-server: cannot become %s: %s\n", name.c_str(), strerror(errno));
    return false;
  }
  // A setuid(0) that succeeds means root was not fully given up, so the process refuses to serve;
  // skipped when the target user is root.
  if (pw->pw_uid != 0 && setuid(0) == 0) {  // root must be gone for good
    fprintf(stderr, "corelatch-update-server: root could be regained after becoming %s\n", name.c_str());
    return false;
  }
  return true;
}

// Every command-line error exits with 2, against 1 for failures at run time.
int usageError(const char* text) {
  fprintf(stderr, "corelatch-update-server: %s\n(--help for usage)\n", text);
  return 2;
}

// The connection limit is worth nothing if the process runs out of file
// descriptors first (the usual soft limit is 1024): take what the hard limit allows.
void raiseFileLimit(rlim_t wanted) {
  // Only the soft limit is raised, never past a finite hard limit; e.g. soft 1024, hard 4096,
  // wanted 8256 gives 4096. A failure is reported but not fatal.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    fprintf(stderr, "corelatch-update-server: cannot raise the open file limit: %s\n", strerror(errno));
}

}  // namespace

// Parses options, does everything that may need root (reading cert and key, opening the log,
// binding ports), drops to --user, then starts one HttpService per listener over the shared
// repository, fault and log.
int main(int argc, char** argv) {
  std::string repo, address = "127.0.0.1", cert, key, fixes, logFile, user;
  // -1 means the listener is not wanted; 0 asks the kernel for a free port.
  int httpPort = -1, httpsPort = -1;
  ServiceLimits limits;
  std::optional<Fault> fault;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // Every option other than -h takes a value, so an option in last place is an error whether or
    // not it is known.
    if (i + 1 >= argc) return usageError(("unknown option or missing value: " + arg).c_str());
    const std::string value = argv[++i];
    // Accepts 1 to 5 plain decimal digits within [min, max], so signs, spaces and values too big
    // for long never reach stol; e.g. --threads 65 fails against max 64, --http 070 gives 70. out
    // keeps the type of the target field.
    auto number = [&](long max, auto& out, long min) {
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(value) > max || std::stol(value) < min)
        return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(std::stol(value));
      return true;
    };
    // --make-sample acts at once and exits, so options after it are never parsed.
    if (arg == "--make-sample") return makeSampleRepository(value) ? 0 : 1;
    if (arg == "--repo")
      repo = value;
    else if (arg == "--listen")
      address = value;
    else if (arg == "--cert")
      cert = value;
    else if (arg == "--key")
      key = value;
    else if (arg == "--fixes")
      fixes = value;
    else if (arg == "--log")
      logFile = value;
    else if (arg == "--user")
      user = value;
    else if (arg == "--http") {
      if (!number(65535, httpPort, 0)) return usageError("bad port for --http");
    } else if (arg == "--https") {
      if (!number(65535, httpsPort, 0)) return usageError("bad port for --https");
    } else if (arg == "--threads") {
      if (!number(64, limits.threads, 1)) return usageError("--threads takes 1 to 64");
    } else if (arg == "--max-connections") {
      if (!number(10000, limits.connections, 1)) return usageError("--max-connections takes 1 to 10000");
    } else if (arg == "--max-per-address") {
      if (!number(10000, limits.perAddress, 1)) return usageError("--max-per-address takes 1 to 10000");
    } else if (arg == "--fault") {
      fault = parseFault(value);
      if (!fault) return usageError(("unknown fault: " + value).c_str());
    } else {
      return usageError(("unknown option: " + arg).c_str());
    }
  }
  // Checks that need the whole command line come after the loop, so option order does not matter.
  if (repo.empty()) return usageError("--repo <dir> is required");
  if (httpsPort >= 0 && (cert.empty() || key.empty())) return usageError("--https needs --cert and --key");
  // With neither --http nor --https, plain HTTP is served on a free port.
  if (httpPort < 0 && httpsPort < 0) httpPort = 0;
  // A client closing mid-answer would otherwise raise SIGPIPE and end the whole process; ignored,
  // the write just fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  // Twice the connection limit plus 64; e.g. --max-connections 4096 asks for 8256 open files.
  raiseFileLimit(limits.connections * 2u + 64u);

  // Everything that may need root happens first: the files named on the
  // command line are read and the ports bound before --user takes effect.
  std::string certPem, keyPem;
  // Cert and key are read only when HTTPS is wanted, and kept as text for the HTTPS service.
  if (httpsPort >= 0) {
    const auto c = readText(cert), k = readText(key);
    if (!c || !k) {
      fprintf(stderr, "corelatch-update-server: cannot read %s: %s\n", (!c ? cert : key).c_str(), strerror(errno));
      return 1;
    }
    certPem = *c;
    keyPem = *k;
  }
  std::unique_ptr<AccessLog> log;
  if (!logFile.empty()) {
    // "a" appends and "e" sets close-on-exec; opened before --user, so a log only root may write
    // still works.
    FILE* file = fopen(logFile.c_str(), "ae");
    if (!file) {
      fprintf(stderr, "corelatch-update-server: cannot open %s: %s\n", logFile.c_str(), strerror(errno));
      return 1;
    }
    // Services get only the raw pointer; log lives as long as main, which never returns while
    // serving.
    log = std::make_unique<AccessLog>(file);
  }
  struct Listener {
    const char* scheme;
    int fd;
    int port;
    bool tls;
  };
  std::vector<Listener> listeners;
  // HTTP is bound before HTTPS; a listener whose port is still -1 is skipped.
  for (const auto& [scheme, wanted, tls] : {std::tuple<const char*, int, bool>{"http", httpPort, false},
                                            std::tuple<const char*, int, bool>{"https", httpsPort, true}}) {
    if (wanted < 0) continue;
    int bound = 0;
    const int fd = listenOn(address, wanted, bound);
    if (fd < 0) {
      fprintf(stderr, "corelatch-update-server: cannot listen on %s:%d: %s\n", address.c_str(), wanted,
              strerror(errno));
      return 1;
    }
    // The bound port is kept, not the requested one, so the printed URL is right for port 0.
    listeners.push_back({scheme, fd, bound, tls});
  }
  // Dropped only after every port is bound, so a low port can be bound as root; an unknown user or
  // failed drop ends the process before any request.
  if (!user.empty() && !becomeUser(user)) return 1;
  // A root start without --user still serves, with only this warning.
  if (geteuid() == 0)
    fprintf(stderr, "corelatch-update-server: running as root; --user <name> drops to a plain user\n");

  // Static so the repository outlives every service and worker; all services share this one
  // object.
  static const Repository repository(repo, fixes);
  std::vector<std::unique_ptr<HttpService>> services;
  for (const Listener& l : listeners) {
    auto service = std::make_unique<HttpService>(repository, fault, log.get());
    std::string error;
    // A plain listener is passed empty cert and key text.
    if (!service->start(l.fd, l.tls ? certPem : "", l.tls ? keyPem : "", limits, error)) {
      fprintf(stderr, "corelatch-update-server: %s\n", error.c_str());
      return 1;
    }
    services.push_back(std::move(service));
    // One line per listener, flushed at once so a script reading the pipe sees the URL before any
    // request.
    printf("serving %s://%s:%d/cgi/u\n", l.scheme, address.c_str(), l.port);
    fflush(stdout);
  }
  // pause returns only after a caught signal; looping keeps main from returning and destroying the
  // services while workers run.
  for (;;) pause();  // the workers serve until a signal ends the process
}
