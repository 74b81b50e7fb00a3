/*
 * Routes two kinds of output. debugLog formats a trace into a 2048-byte buffer and drops it unless
 * its mask is 0 or shares a bit with the process-wide mask and a sink has been set. It then hands
 * the bytes to the sink's file descriptor in a single write, putting this thread's prefix at each
 * line start. displayPrint formats the same way and passes the text to a display's error or
 * message method. processDisplay answers the installed display or, while none is, a built-in one
 * that prints lines to stdout and stderr.
 */
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "output/DebugLog.h"
#include "output/Display.h"

namespace {

std::atomic<uint32_t> gDebugMask{0};
// Null until setDebugOutput is called; debugLog discards every trace while it is.
std::atomic<FILE*> gDebugSink{nullptr};

constexpr size_t kTextSize = 2048;

// The line prefix of this thread's traces (a device's serial number while
// several devices update at once), and whether its next trace starts a line.
thread_local std::string tDebugPrefix;
// Kept across calls, so a trace that does not end in a newline lets this thread's next trace
// continue the same line without a second prefix.
thread_local bool tAtLineStart = true;

// Until the console installs its own: lines to the two standard streams.
class PlainDisplay : public UpdaterDisplayInterface {
 public:
  void clearLine(bool) override {}
  void showProgress(double, const char*) override {}
  void showActivity(bool, const char*) override {}
  void showMessage(const char* text) override { line(stdout, text); }
  void showError(const char* text) override { line(stderr, text); }

 private:
  static void line(FILE* stream, const char* text) {
    fprintf(stream, "%s\n", text);
    fflush(stream);
  }
};

PlainDisplay gPlainDisplay;
std::atomic<UpdaterDisplayInterface*> gProcessDisplay{nullptr};

}  // namespace

void displayPrint(UpdaterDisplayInterface* display, int level, const char* format, ...) {
  if (!display || display->isSuppressed()) return;
  char text[kTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (level == kDisplayError)
    display->showError(text);
  else
    display->showMessage(text);
}

UpdaterDisplayInterface* processDisplay() {
  UpdaterDisplayInterface* display = gProcessDisplay.load();
  return display ? display : &gPlainDisplay;
}

void setProcessDisplay(UpdaterDisplayInterface* display) { gProcessDisplay.store(display); }

void debugLog(uint32_t mask, const char* format, ...) {
  // A mask of 0 skips the gate: such a trace is written whatever bits are set.
  if (mask != 0 && (mask & gDebugMask.load(std::memory_order_relaxed)) == 0) return;
  FILE* sink = gDebugSink.load();
  if (!sink) return;
  char text[kTextSize];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf answers the length the whole text would have had: a 3000-character trace gives n =
  // 3000, cut to 2047, the characters the buffer actually holds.
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (length == 0) return;
  // One write per trace so that lines from two threads never interleave.
  if (tDebugPrefix.empty()) {
    if (write(fileno(sink), text, length) < 0) return;
    return;
  }
  std::string lines;
  for (size_t i = 0; i < length; ++i) {
    if (tAtLineStart) lines += tDebugPrefix;
    lines += text[i];
    tAtLineStart = text[i] == '\n';
  }
  if (write(fileno(sink), lines.data(), lines.size()) < 0) return;
}

void setThreadDebugPrefix(const std::string& prefix) {
  tDebugPrefix = prefix;
  tAtLineStart = true;
}

// ORs bits in rather than replacing the mask, so calls accumulate: 0x1 then 0x100 leaves 0x101,
// and nothing here clears a bit.
void setDebugMask(uint32_t bits) { gDebugMask.fetch_or(bits); }

uint32_t getDebugMask() { return gDebugMask.load(); }

void setDebugOutput(FILE* stream) { gDebugSink.store(stream); }
