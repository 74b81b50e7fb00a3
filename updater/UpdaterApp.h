// The application object: every command is one of its operations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Module.h"
#include "firmware/BirdFile.h"
#include "aError.h"
#include "updater/CommandOutcome.h"
#include "updater/DiscoveredDevice.h"
#include "updater/UpdaterDisplay.h"

// Build text -> version text, ordered by build text.
using BuildList = std::map<std::string, std::string>;

class BirdFile;
class UpdaterStore;
struct StoreItem;

class UpdaterApp {
 public:
  UpdaterApp(std::string serverUrl, std::string storeDirectory, UpdaterDisplayInterface* display)
      : serverUrl_(std::move(serverUrl)), storeDirectory_(std::move(storeDirectory)), display_(display) {}

  // -N
  bool Get_Fingerprint(const std::string& port, uint32_t key, const std::string& birdFile, int32_t baudRate,
                       bool verbose, uint32_t words[4]);
  // -G: the build number stored, 0 on failure.
  uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool overrideModel, bool noCalibration);
  // -D
  std::vector<DiscoveredDevice> Discover_Devices(int32_t transport);
  // The devices the same search finds, as the search gives them: none is
  // connected to or read (a rack's update does that for each on its own).
  std::vector<DiscoveredDevice> Find_Devices(int32_t transport);
  // *routerTransport (when given): the transport the router was found on, 0
  // when it was not found.
  std::vector<DiscoveredDevice> Discover_Network(uint32_t routerSerial, int32_t transport,
                                                 int32_t* routerTransport = nullptr);
  void printDeviceTable(UpdaterDisplayInterface* display, const std::vector<DiscoveredDevice>& list, int32_t transport);
  // The same list as one JSON document on standard output; searched: the
  // transport searched (0: both), routerSerial: the router behind which (0: none).
  void printDeviceJson(const std::vector<DiscoveredDevice>& list, int32_t searched, uint32_t routerSerial = 0);
  // -U
  bool Recover_Firmware(const std::string& port, uint32_t build, int32_t baudRate, uint32_t serial,
                        const std::string& birdFile, bool overrideModel);
  bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, int32_t moduleAddress,
                       uint32_t routerSerial, bool overrideModel);
  // The BIRD file named, or the build's file in the device's store directory
  // (downloaded first when missing and download is set). Throws
  // std::runtime_error when it cannot be had.
  BirdFile load_bird(const char* tag, const std::string& birdFile, uint32_t serial, uint32_t build, bool download);
  // -B, -L. *ok (when given) turns false when the list could not be read, so
  // that a failed request never ends with status 0.
  BuildList Get_BuildList(uint32_t serial, bool* ok = nullptr);
  BuildList Get_BuildListLocal(uint32_t serial, bool* ok = nullptr);
  void printBuildList(UpdaterDisplayInterface* display, const BuildList& list, uint32_t serial);
  // The same list as one JSON document on standard output; local: from the store.
  void printBuildJson(const BuildList& list, uint32_t serial, bool local);
  // Whether the server at serverUrl lists the build for the device.
  bool Validate_Build(uint32_t serial, uint32_t build, const std::string& serverUrl);
  // -C: loads a BIRD file and prints what it holds; true when it is sound.
  bool Check_BirdFile(const std::string& birdFile);
  // -I: the stored history and BIRD files of one device, or of every device
  // when serial is 0.
  bool Show_DeviceInfo(uint32_t serial);

  // The NXP part of a recovery: the firmware blocks of a BIRD file (device key
  // applied) into flash through the ISP boot loader, then the start. The caller
  // has fingerprinted the chip, so the boot loader is in step.
  bool _transfer_firmware_nxp(UpdaterDisplayInterface* display, const BirdFile& bird, const std::string& port,
                              int32_t baudRate);

  const std::string& serverUrl() const { return serverUrl_; }
  const std::string& storeDirectory() const { return storeDirectory_; }
  UpdaterDisplayInterface* display() const { return display_; }
  void setUseUEIBytes(bool use) { useUEIBytes_ = use; }
  void setCaFile(std::string path) { caFile_ = std::move(path); }
  // -I and -C print a JSON document (--json) instead of their text.
  void setJsonOutput(bool on) { jsonOutput_ = on; }
  const std::string& caFile() const { return caFile_; }
  // "NXP" or "i.MX": the boot loader the last fingerprint came from.
  const char* recoveryChipName() const;
  // What the last download (its file), update and recovery ended with.
  const DownloadOutcome& lastDownload() const { return download_; }
  const UpdateOutcome& lastUpdate() const { return update_; }
  const RecoveryOutcome& lastRecovery() const { return recovery_; }

 private:
  bool recordTransfer(UpdaterStore& store, uint32_t serial, StoreItem& device, const std::string& name);
  enum : uint8_t { kChipIMX = 1, kChipNXP = 2 };
  // The recovery's i.MX steps: the liveloader into RAM, then its identifiers.
  bool _get_fingerprint_imx(UpdaterDisplayInterface* display, const std::string& port, uint32_t loaderSerial,
                            const std::string& birdFile, bool resetAfter, uint32_t words[4]);
  // The liveloader images: the device's own from the store (false when its
  // entry holds none) and the default recovery image (throws when missing).
  bool storedLoader(UpdaterStore& store, uint32_t serial, BirdFile& image);
  BirdFile defaultLoader(UpdaterDisplayInterface* display, UpdaterStore& store);
  // The i.MX part of a recovery: the firmware through the running liveloader.
  bool recoverImx(const BirdFile& bird, uint32_t serial);
  aErr _transfer_loader_serial(UpdaterDisplayInterface* display, const BirdFile& bird, const std::string& port);

  std::string serverUrl_;
  std::string storeDirectory_;
  UpdaterDisplayInterface* display_;
  uint8_t recoveryChipFamily_ = 0;  // 1 i.MX, 2 NXP; set by the fingerprint step
  bool liveloaderRefused_ = false;  // the fingerprint's liveloader found no boot ROM to take it
  bool useUEIBytes_ = false;
  std::string caFile_;
  bool jsonOutput_ = false;
  DownloadOutcome download_;
  UpdateOutcome update_;
  RecoveryOutcome recovery_;
};
