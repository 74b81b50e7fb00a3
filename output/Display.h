// The user-visible output channel shared by every application folder: the
// display interface, displayPrint, and the process's display, which the console
// installs at start-up. Folders without a display of their own print through
// the process's display, never to stdout directly.
#pragma once

class UpdaterDisplayInterface {
 public:
  virtual void clearLine(bool keep) = 0;
  virtual void showProgress(double fraction, const char* label) = 0;
  virtual void showActivity(bool active, const char* label) = 0;
  virtual void showMessage(const char* text) = 0;
  virtual void showError(const char* text) = 0;
  // A silenced display takes no messages (displayPrint drops them).
  virtual bool isSuppressed() const { return false; }

 protected:
  ~UpdaterDisplayInterface() = default;
};

enum DisplayLevel { kDisplayInfo = 0, kDisplayError = 1 };

// Formats into 2048 bytes (cut to 2047 characters); level 1 goes to showError.
void displayPrint(UpdaterDisplayInterface* display, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The display installed for the process; until one is, a plain one that writes
// messages to stdout and errors to stderr, a line each, and draws nothing.
UpdaterDisplayInterface* processDisplay();
// Installs the process's display (null: the plain one again). The display must
// outlive its installation.
void setProcessDisplay(UpdaterDisplayInterface* display);
