#include "updater/UpdaterDisplay.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint8_t> gSpinnerFrame{0};

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const char kBarFill[] = "=====================================================================";

}  // namespace

CLI_Display::CLI_Display() : interactive_(isatty(STDOUT_FILENO) == 1) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::clearLine(bool keep) {
  if (!interactive_ || keep) return;
  fprintf(stdout, "\r%*s\r", 88, " ");
}

void CLI_Display::showProgress(double fraction, const char* label) {
  if (!interactive_) return;
  if (fraction < 0.0) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  const int percent = static_cast<int>(fraction * 100);
  if (!label) {
    const int n = static_cast<int>(fraction * 69);
    fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", n, kBarFill, 68 - n, "", percent);
    return;
  }
  // Labels too long for the line get a bar of zero width rather than a negative one.
  int len = static_cast<int>(strlen(label));
  int room = 65 - len;
  if (room < 0) room = 0;
  const int n = static_cast<int>(room * fraction);
  fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, n, kBarFill, room - 1 - n, "", percent);
}

void CLI_Display::showActivity(bool active, const char* label) {
  if (!interactive_) return;
  if (!active) {
    clearLine(false);
    return;
  }
  const uint8_t frame = gSpinnerFrame.fetch_add(1) % 8;
  if (label)
    fprintf(stdout, "\r (%s) %s      \r", label, kSpinnerFrames[frame]);
  else
    fprintf(stdout, "\r %s      \r", kSpinnerFrames[frame]);
}

void CLI_Display::showMessage(const char* text) {
  if (!quietMessages) fprintf(stdout, "%s\n", text);
}

void CLI_Display::showError(const char* text) { fprintf(stderr, "%s\n", text); }
