// Commands whose device or server layers are not built yet: each says so on
// one line and answers failure.
#include "updater/UpdaterApp.h"

namespace {
void notBuilt(UpdaterDisplayInterface* display, const char* command) {
  displayPrint(display, kDisplayError, "The %s command is not built yet", command);
}
}  // namespace

bool UpdaterApp::Recover_Firmware(const std::string&, uint32_t, int32_t, uint32_t,
                                  const std::string&, bool) {
  notBuilt(display_, "-U -t RECOVER");
  return false;
}
