// The console display. The output channels themselves (the display interface,
// displayPrint, debugLog and the debug mask) live in output/.
#pragma once

#include "output/DebugLog.h"
#include "output/Display.h"

// Console display: messages to stdout, errors to stderr; the bar, spinner and
// erase sequences only when stdout is a terminal.
class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();
  void clearLine(bool keep) override;
  void showProgress(double fraction, const char* label) override;
  void showActivity(bool active, const char* label) override;
  void showMessage(const char* text) override;
  void showError(const char* text) override;
  bool isSuppressed() const override { return suppressOutput; }

  bool suppressOutput = false;
  bool quietMessages = false;  // information lines are dropped, errors still shown

 private:
  void drew(int columns);  // a line of that many columns is on the terminal

  bool interactive_;
  int drawn_ = 0;  // widest line drawn since the last erase
};
