/* The process-wide beacon interface setting (CZMQ's interface setting) with its
 * saved copy and its lock. The lock is not recursive and may be released by
 * another thread than the one that took it, so it is a flag under a mutex
 * rather than the mutex itself. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include "internal/aBeacon.h"
#include "aDiscovery.h"

namespace {

std::mutex gGuard;
std::condition_variable gReleased;
bool gHeld = false;
/* The saved copy; room for any interface text CZMQ takes. */
char gBackup[256] = "";

void take() {
  std::unique_lock<std::mutex> lock(gGuard);
  gReleased.wait(lock, [] { return !gHeld; });
  gHeld = true;
}

void release() {
  {
    std::lock_guard<std::mutex> lock(gGuard);
    gHeld = false;
  }
  gReleased.notify_one();
}

bool valid(const char* text) {
  if (!text) return false;
  if (!*text || strcmp(text, "*") == 0) return true;
  in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

aLIB_BEGIN

const char* zBeaconInterface_get(void) {
  aCzmq_Prepare();
  return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void) {
  take();
  return zBeaconInterface_get();
}

const char* zBeaconInterface_getBackup(void) { return gBackup; }

const char* zBeaconInterface_getBackupAndLock(void) {
  take();
  return gBackup;
}

bool zBeaconInterface_setAndLock(const char* text) {
  if (!valid(text)) return false;
  aCzmq_Prepare();
  take();
  zsys_set_interface(text);
  return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
  if (!valid(text)) return false;
  aCzmq_Prepare();
  take();
  const char* current = zsys_interface();
  snprintf(gBackup, sizeof gBackup, "%s", current ? current : "");
  zsys_set_interface(text);
  return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
  aCzmq_Prepare();
  zsys_set_interface(gBackup);
  release();
}

void zBeaconInterface_unlock(void) { release(); }

aLIB_END
