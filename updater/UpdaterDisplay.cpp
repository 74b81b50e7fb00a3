#include "updater/UpdaterDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>

namespace {

std::atomic<uint8_t> gSpinnerFrame{0};

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const char kBarFill[] = "=====================================================================";
constexpr int kBarCells = 69;    // the bar's width where the terminal has room for it
constexpr int kEraseWidth = 88;  // the erase of a display that has drawn nothing yet

// Columns a line may take on the terminal of standard output: one short of
// its width, so that the cursor never wraps; 0 when the terminal does not say.
int lineRoom(FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
  return size.ws_col - 1;
}

}  // namespace

CLI_Display::CLI_Display() : interactive_(isatty(STDOUT_FILENO) == 1) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::drawOn(FILE* stream) {
  drawStream_ = stream;
  interactive_ = isatty(fileno(stream)) == 1;
  drawn_ = 0;
}

std::vector<std::string> CLI_Display::takeErrors() {
  std::vector<std::string> taken;
  taken.swap(errors_);
  return taken;
}

void CLI_Display::clearLine(bool keep) {
  if (!interactive_ || keep) return;
  // Exactly what was drawn since the last erase, so nothing wraps onto a new line.
  int width = drawn_;
  if (width == 0) {
    const int room = lineRoom(drawStream_);
    width = room > 0 ? std::min(kEraseWidth, room) : kEraseWidth;
  }
  fprintf(drawStream_, "\r%*s\r", width, " ");
  drawn_ = 0;
}

void CLI_Display::drew(int columns) { drawn_ = std::max(drawn_, columns); }

void CLI_Display::showProgress(double fraction, const char* label) {
  if (!interactive_) return;
  if (fraction < 0.0) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  const int percent = static_cast<int>(fraction * 100);
  const int room = lineRoom(drawStream_);
  const int len = label ? static_cast<int>(strlen(label)) : 0;
  // The full-width bar where it fits (or the width is not known): its widest
  // line, at 100 %, is 82 columns, and 82 + the label's with one.
  const int widest = label ? 82 + len : 82;
  if (room == 0 || room >= widest) {
    if (!label) {
      const int n = static_cast<int>(fraction * kBarCells);
      drew(12 + n + std::abs(68 - n));  // a width of -1 still prints one space
      fprintf(drawStream_, "\r[%.*s>%*s] (%3d%% ) ", n, kBarFill, 68 - n, "", percent);
      return;
    }
    // Labels too long for the line get a bar of zero width rather than a negative one.
    const int cells = std::max(65 - len, 0);
    const int n = static_cast<int>(cells * fraction);
    drew(len + 16 + n + std::abs(cells - 1 - n));
    fprintf(drawStream_, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, n, kBarFill, cells - 1 - n, "", percent);
    return;
  }
  // A narrower terminal: a narrower bar with the same percentage, the label
  // only where a bar still fits beside it, the percentage alone where none does.
  const bool withLabel = label && room - 15 - len >= 2;
  const int cells = withLabel ? room - 15 - len : room - 11;
  if (cells < 2) {
    if (room >= 5) {
      drew(5);
      fprintf(drawStream_, "\r%3d%% ", percent);
    }
    return;
  }
  const int n = static_cast<int>(fraction * (cells - 1));
  if (withLabel) {
    drew(len + 15 + cells);
    fprintf(drawStream_, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, n, kBarFill, cells - 1 - n, "", percent);
  } else {
    drew(11 + cells);
    fprintf(drawStream_, "\r[%.*s>%*s] (%3d%% ) ", n, kBarFill, cells - 1 - n, "", percent);
  }
}

void CLI_Display::showActivity(bool active, const char* label) {
  if (!interactive_) return;
  if (!active) {
    clearLine(false);
    return;
  }
  const uint8_t frame = gSpinnerFrame.fetch_add(1) % 8;
  const int dots = static_cast<int>(strlen(kSpinnerFrames[frame]));
  if (label) {
    drew(static_cast<int>(strlen(label)) + 10 + dots);
    fprintf(drawStream_, "\r (%s) %s      \r", label, kSpinnerFrames[frame]);
  } else {
    drew(7 + dots);
    fprintf(drawStream_, "\r %s      \r", kSpinnerFrames[frame]);
  }
}

void CLI_Display::showMessage(const char* text) {
  if (!quietMessages) fprintf(stdout, "%s\n", text);
}

void CLI_Display::showError(const char* text) {
  fprintf(stderr, "%s\n", text);
  errors_.emplace_back(text);
}
