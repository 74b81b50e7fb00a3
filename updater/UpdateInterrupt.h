// Ctrl-C during the part of an update that writes into the device. Stopping in
// the middle of a block leaves a half-written slice behind for no gain, so the
// first Ctrl-C only asks for a stop at the next block boundary and says what
// the device is left doing; a second one stops the program at once.
#pragma once

#include <csignal>
#include <string>

class UpdateInterrupt {
 public:
  // While it lives, SIGINT is caught as above; the handler before comes back
  // when it goes. One at a time.
  UpdateInterrupt();
  ~UpdateInterrupt();
  UpdateInterrupt(const UpdateInterrupt&) = delete;
  UpdateInterrupt& operator=(const UpdateInterrupt&) = delete;

  // The line the first Ctrl-C prints (on standard error), for the phase now.
  static void setNotice(const std::string& line);
  // True once a Ctrl-C came.
  static bool requested();

 private:
  struct sigaction before_ {};
};
