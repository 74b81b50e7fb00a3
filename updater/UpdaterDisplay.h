// The console display. The output channels themselves (the display interface,
// displayPrint, debugLog and the debug mask) live in output/.
#pragma once

#include "output/DebugLog.h"
#include "output/Display.h"

#include <cstdio>
#include <string>
#include <vector>

// Console display: messages to stdout, errors to stderr; the bar, spinner and
// erase sequences only when their stream (stdout unless told otherwise) is a
// terminal.
class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();
  // The bar, spinner and erase sequences go to stream instead, and are drawn
  // only when it is a terminal (--json keeps stdout for the document alone).
  void drawOn(FILE* stream);
  // The error lines shown since the last call, oldest first (--json documents
  // carry them).
  std::vector<std::string> takeErrors();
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

  FILE* drawStream_ = stdout;
  bool interactive_;
  int drawn_ = 0;  // widest line drawn since the last erase
  std::vector<std::string> errors_;
};
