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
  // when it goes. They nest: one made while another lives (a device's update
  // inside an update of many) leaves the handler and the count of the outer.
  UpdateInterrupt();
  ~UpdateInterrupt();
  UpdateInterrupt(const UpdateInterrupt&) = delete;
  UpdateInterrupt& operator=(const UpdateInterrupt&) = delete;

  // The line the first Ctrl-C prints (on standard error), for the phase now.
  // Ignored while a notice is held.
  static void setNotice(const std::string& line);
  // The line for as long as the outermost one lives, whatever the phases of
  // the updates inside it say (they run side by side).
  static void holdNotice(const std::string& line);
  // True once a Ctrl-C came.
  static bool requested();

 private:
  struct sigaction before_ {};
};
