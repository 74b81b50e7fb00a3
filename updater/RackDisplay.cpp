/*
 * Shares one console among device updates that run on separate threads. Each device gets a View
 * that turns progress, activity, messages and errors into calls on the shared RackDisplay, and
 * every such call runs under one mutex. When standard output is a terminal and output is not
 * quiet, the display keeps one line per device at the bottom and redraws that block with ANSI
 * cursor moves; errors are written above it. Otherwise each message goes out as one whole prefixed
 * line, and progress is not shown. Errors are recorded per device in every mode for errorsOf.
 */
#include "updater/RackDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Columns a live line may take: one short of the terminal's width, so that
// the cursor never wraps and the lines can be drawn over again.
size_t lineRoom() {
  winsize size{};
  // Falls back to 79 columns when the width cannot be read (not a terminal) or is under 20; a
  // 120-column terminal gives 119.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 20) return 79;
  return size.ws_col - 1u;
}

std::string prefixOf(uint32_t serial) {
  char text[16];
  // The 16-byte buffer fits "[", eight hex digits, "] " and the terminating NUL.
  std::snprintf(text, sizeof text, "[%08X] ", serial);
  return text;
}

}  // namespace

class RackDisplay::View : public UpdaterDisplayInterface {
 public:
  View(RackDisplay& rack, size_t index) : rack_(rack), index_(index) {}
  // Nothing needs clearing: the device's line is rewritten whole by the next redraw.
  void clearLine(bool) override {}
  void showProgress(double fraction, const char* label) override {
    if (fraction < 0.0) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    // The percentage is truncated, so 0.999 shows as 99 and only 1.0 gives 100.
    const int percent = static_cast<int>(fraction * 100);
    if (percent == percent_) return;  // one drawing per step, not per packet
    percent_ = percent;
    // The bar is 30 cells wide: at 0.5 it takes 15 '=' from the literal, then '>', then 15 spaces
    // of padding, then "( 50%)".
    const int cells = static_cast<int>(fraction * 30);
    char bar[96];
    std::snprintf(bar, sizeof bar, "%s%s[%.*s>%*s] (%3d%%)", label ? label : "", label ? " " : "", cells,
                  "==============================", 30 - cells, "", percent);
    rack_.status(index_, bar);
  }
  void showActivity(bool active, const char* label) override {
    if (active && label) rack_.status(index_, std::string(label) + " ...");
  }
  void showMessage(const char* text) override {
    // A message replaces the status line, so the next progress call must draw even if its
    // percentage has not changed.
    percent_ = -1;
    rack_.message(index_, text, false);
  }
  // Errors go above the live block and leave the status line as it was, so percent_ stays set.
  void showError(const char* text) override { rack_.message(index_, text, true); }

 private:
  RackDisplay& rack_;
  size_t index_;
  int percent_ = -1;
};

RackDisplay::RackDisplay(const std::vector<uint32_t>& serials, bool quiet)
    : serials_(serials),
      statusLines_(serials.size(), "waiting"),
      errors_(serials.size()),
      quiet_(quiet),
      live_(!quiet && isatty(STDOUT_FILENO) == 1) {
  // Each view holds a reference to this display; the class is not copyable, so that reference
  // stays valid.
  for (size_t i = 0; i < serials.size(); ++i) views_.push_back(std::make_unique<View>(*this, i));
  std::lock_guard<std::mutex> hold(lock_);
  // Draws the first block, with every device "waiting", before any update starts.
  if (live_) redrawLocked();
}

RackDisplay::~RackDisplay() { finish(); }

// at() throws for an index outside the device list.
UpdaterDisplayInterface* RackDisplay::device(size_t index) { return views_.at(index).get(); }

std::vector<std::string> RackDisplay::errorsOf(size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy, so the caller can use it after the lock is released.
  return errors_.at(index);
}

void RackDisplay::finish() {
  std::lock_guard<std::mutex> hold(lock_);
  // The last state of every device stays on the terminal.
  drawn_ = false;
  live_ = false;
}

void RackDisplay::message(size_t index, const std::string& text, bool error) {
  std::lock_guard<std::mutex> hold(lock_);
  // Errors are stored in every mode, including quiet and off-terminal output.
  if (error) errors_[index].push_back(text);
  if (live_) {
    if (!error) {
      statusLines_[index] = text;
      redrawLocked();
      return;
    }
    // The block is erased so the error takes its place; redrawing puts the block below it, so
    // errors pile up above the live lines.
    eraseLocked();
    std::fprintf(stderr, "%s%s\n", prefixOf(serials_[index]).c_str(), text.c_str());
    redrawLocked();
    return;
  }
  // Quiet output drops information lines, but errors are always written.
  if (error || !quiet_) {
    // One write per line: another device's line never lands inside it.
    const std::string line = prefixOf(serials_[index]) + text + "\n";
    std::fputs(line.c_str(), error ? stderr : stdout);
  }
}

void RackDisplay::status(size_t index, const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  // Off a terminal, status lines are not shown at all.
  if (!live_) return;
  statusLines_[index] = text;
  redrawLocked();
}

void RackDisplay::eraseLocked() {
  if (!drawn_) return;
  // Moves the cursor up one line per device, returns to the first column and clears to the end of
  // the screen.
  std::fprintf(stdout, "\x1b[%zuA\r\x1b[J", serials_.size());
  drawn_ = false;
}

void RackDisplay::redrawLocked() {
  const size_t room = lineRoom();
  std::string frame;
  // After the first draw the frame starts by moving back up over the old block, and each line is
  // cleared with ESC[2K before it is written. The whole frame goes out in one fputs.
  if (drawn_) frame += "\x1b[" + std::to_string(serials_.size()) + "A\r";
  for (size_t i = 0; i < serials_.size(); ++i) {
    std::string line = prefixOf(serials_[i]) + statusLines_[i];
    // A wrapped line would take two rows and make the cursor-up count too small, so each line is
    // cut to the room.
    if (line.size() > room) line.resize(room);
    frame += "\x1b[2K" + line + "\n";
  }
  std::fputs(frame.c_str(), stdout);
  drawn_ = true;
}
