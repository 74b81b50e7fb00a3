// The console while several devices update at once. Each device talks to a
// display of its own (a view of the one console); the console keeps their
// lines apart. Off a terminal every line is whole and starts with the device's
// serial number ("[40F5849A] "), so a log can be sorted out by device; on a
// terminal each device has one live line (its last message, or its progress)
// at the bottom, errors are written above them, and they stay at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "updater/UpdaterDisplay.h"

class RackDisplay {
 public:
  // quiet: information lines are dropped (--json); the errors still go out.
  RackDisplay(const std::vector<uint32_t>& serials, bool quiet);
  ~RackDisplay();
  RackDisplay(const RackDisplay&) = delete;
  RackDisplay& operator=(const RackDisplay&) = delete;

  // The display of the device at that place in the list.
  UpdaterDisplayInterface* device(size_t index);
  // The error lines the device showed, oldest first.
  std::vector<std::string> errorsOf(size_t index) const;
  // The live lines leave the terminal; what follows is written below them.
  void finish();
  bool live() const { return live_; }

 private:
  class View;
  friend class View;
  void message(size_t index, const std::string& text, bool error);
  void status(size_t index, const std::string& text);
  void redrawLocked();
  void eraseLocked();

  mutable std::mutex lock_;
  std::vector<uint32_t> serials_;
  std::vector<std::unique_ptr<View>> views_;
  std::vector<std::string> statusLines_;
  std::vector<std::vector<std::string>> errors_;
  bool quiet_;
  bool live_;
  bool drawn_ = false;
};
