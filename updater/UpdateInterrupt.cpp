#include "updater/UpdateInterrupt.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The handler may run on any thread at any time: it reads the notice from one
// of two fixed buffers that setNotice fills in turn, never from a string.
constexpr size_t kNoticeSize = 512;
char gNotices[2][kNoticeSize];
std::atomic<int> gCurrent{-1};
std::atomic<int> gCount{0};
std::atomic<int> gDepth{0};
std::atomic<bool> gHeld{false};

void onInterrupt(int) {
  const int savedErrno = errno;  // the interrupted code may be about to read it
  if (gCount.fetch_add(1) == 0) {
    const int at = gCurrent.load();
    if (at >= 0) {
      ssize_t ignored = write(STDERR_FILENO, gNotices[at], std::strlen(gNotices[at]));
      (void)ignored;
    }
    errno = savedErrno;
    return;
  }
  // The second one: stop now, as an interrupt does.
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

}  // namespace

UpdateInterrupt::UpdateInterrupt() {
  if (gDepth.fetch_add(1) != 0) return;
  gCount.store(0);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &before_);
}

UpdateInterrupt::~UpdateInterrupt() {
  if (gDepth.fetch_sub(1) != 1) return;
  sigaction(SIGINT, &before_, nullptr);
  gCurrent.store(-1);
  gHeld.store(false);
}

void UpdateInterrupt::holdNotice(const std::string& line) {
  gHeld.store(false);
  setNotice(line);
  gHeld.store(true);
}

void UpdateInterrupt::setNotice(const std::string& line) {
  if (gHeld.load()) return;
  const int next = gCurrent.load() == 0 ? 1 : 0;
  const std::string text = line + "\n";
  std::strncpy(gNotices[next], text.c_str(), kNoticeSize - 1);
  gNotices[next][kNoticeSize - 1] = '\0';
  gCurrent.store(next);
}

bool UpdateInterrupt::requested() { return gCount.load() > 0; }
