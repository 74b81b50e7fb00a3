// The command line turned into one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/UpdateHost.h"

class UpdaterDisplayInterface;

enum : uint32_t {
  kCmdDiscover = 0x00000001,     // -D
  kCmdUpdate = 0x00000002,       // -U
  kCmdListBuilds = 0x00000004,   // -B
  kCmdGetBuild = 0x00000008,     // -G
  kCmdInfo = 0x00000010,         // -I
  kCmdCheck = 0x00000020,        // -C
  kCmdFingerprint = 0x00000040,  // -N
  kCmdZ = 0x00000080,            // -Z
  kCmdListLocal = 0x00000200,    // -L
  kCmdHelp = 0x80000000,         // -h, -H, --help
};

enum : int32_t {
  kTransportNone = 0,
  kTransportUSB = 1,
  kTransportTCPIP = 2,
  kTransportRecover = 255,
};

struct UpdaterOptions {
  uint32_t commands = 0;
  uint32_t deviceSerial = 0;
  // -d with a comma-separated list: every device named, in order (deviceSerial
  // is the first); one -d S leaves a single entry.
  std::vector<uint32_t> deviceSerials;
  // --all: every device -D lists with the same -t and -r.
  bool allDevices = false;
  // --jobs N: devices updated at the same time (on different links).
  int32_t jobs = 4;
  // -D --updates: the table of builds available for each device found.
  bool showUpdates = false;
  uint32_t routerSerial = 0;
  int32_t transport = kTransportUSB;
  bool transportGiven = false;
  std::string serialPort;
  int32_t baudRate = 115200;
  int32_t moduleAddress = 0;
  std::string birdFile;
  std::string historyMessage;
  std::string buildText;
  bool echoBytes = false;
  std::string serverUrl = "http://" UPDATE_HOST "/cgi/u";
  bool nFlag = false;
  std::string storeBase;
  std::string programName;
  std::string homeDirectory;
  std::string logFileMode = "a+";
  std::string logFileName = "Updater.log";
  bool overrideModel = false;
  bool useUEIBytes = true;
  uint32_t debugMask = 0;
  bool debugMaskGiven = false;
  bool helpRequested = false;
  // Extra CA certificate file trusted for the update server, besides the system's.
  std::string caFile;
  // --json: standard output carries one JSON document instead of the human text.
  bool json = false;
};

// More than one device to update: a list after -d, or --all.
inline bool manyDevices(const UpdaterOptions& options) {
  return options.allDevices || options.deviceSerials.size() > 1;
}

// 0 when the command line is acceptable, 1 when an error was printed.
int parseOptions(UpdaterDisplayInterface* display, int argc, const char* const* argv, UpdaterOptions& options);

// Usage texts to standard error: short always, parameters when full, extended
// when full and extended, samples when full.
void printUsage(bool extended, bool full);

// "Updater (Version: 2.12.4 <build date>)"
std::string versionLine();
