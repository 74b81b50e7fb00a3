// The recovery command group: the fingerprint of a chip in its ROM boot loader
// (-N), tried as an NXP part over the ISP dialogue first and as an i.MX part
// through a RAM-resident loader ("liveloader") otherwise; and the recovery
// itself (-U -t RECOVER), which writes the firmware the update server names
// for that fingerprint.
#include <memory>
#include <stdexcept>
#include <string>

#include "EntityClasses.h"
#include "aError.h"
#include "aTime.h"
#include "firmware/BirdFile.h"
#include "recovery/NXPSerialClient.h"
#include "recovery/NxpErase.h"
#include "recovery/SDPProtocol.h"
#include "server/ServerCommClass.h"
#include "store/UpdaterStore.h"
#include "updater/StoredBird.h"
#include "updater/DirectConfig.h"
#include "updater/SerialPortReason.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterUpdate.h"

namespace {

constexpr uint32_t kDefaultLoaderSerial = 0xDEADDEAD;
// The boot ROM's HID identity.
constexpr uint16_t kImxHidVendor = 0x1FC9;
constexpr uint16_t kImxHidProduct = 0x0130;
constexpr uint32_t kDefaultStartAddress = 0x20000400;
// The NXP transfer's failures trace under this bit of the debug mask.
constexpr uint32_t kRecoveryTrace = 0x100;
// Bytes that go through the RAM buffer at a time.
constexpr uint32_t kNxpChunk = 4096;
// The liveloader needs a moment to enumerate after the jump.
constexpr int kLiveloaderAttempts = 15;
constexpr uint32_t kLiveloaderRetryMs = 1000;
// System entity option 39: the chip's identifier words, by parameter.
constexpr unsigned char kIdentifierOption = 39;

uint32_t bigEndian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Silences the display while it lives (the default image's download).
class Silence {
 public:
  explicit Silence(UpdaterDisplayInterface* display) : cli_(dynamic_cast<CLI_Display*>(display)) {
    if (cli_) cli_->suppressOutput = true;
  }
  ~Silence() {
    if (cli_) cli_->suppressOutput = false;
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  CLI_Display* cli_;
};

}  // namespace

bool UpdaterApp::Get_Fingerprint(const std::string& port, uint32_t loaderSerial, const std::string& birdFile,
                                 int32_t baudRate, bool resetAfter, uint32_t words[4]) {
  NXPSerialClient client;
  aErr err = client.open(port.c_str(), baudRate);
  const bool portOpen = err == aErrNone;
  bool inCommandMode = false;
  if (!portOpen) {
    debugLog(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
  } else {
    debugLog(DEBUG_APP, "\n\tSync to Device:\n");
    err = client.sync();
    // An earlier -N, or a recovery that was stopped, leaves the part
    // synchronised until it is reset: it is used as it is.
    if (err != aErrNone && client.resume() == aErrNone) {
      debugLog(DEBUG_APP, "\tThe chip was synchronised already: using it as it is\n");
      err = aErrNone;
    }
    inCommandMode = err == aErrNone;
    if (err != aErrNone) {
      debugLog(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    } else {
      debugLog(DEBUG_APP, "\n\tGet Info from Device:\n");
      err = client.readSerialNumber();
      if (err != aErrNone) debugLog(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    }
    client.close();
    if (err == aErrNone) {
      for (int i = 0; i < 4; ++i) words[i] = client.serialNumber()[i];
      recoveryChipFamily_ = kChipNXP;
      return true;
    }
  }
  recoveryChipFamily_ = kChipIMX;
  liveloaderRefused_ = false;
  if (_get_fingerprint_imx(display_, port, loaderSerial, birdFile, resetAfter, words)) return true;
  // The port opened but neither boot loader took anything: the chip runs its
  // firmware, or is stuck where only its reset gets it out (a write cut off).
  if (portOpen && !inCommandMode && liveloaderRefused_)
    displayPrint(display_, kDisplayError,
                 "The chip on %s answered neither boot loader: reset it into its boot loader (hold ISP low and "
                 "reset) and run the command again.",
                 port.c_str());
  return false;
}

bool UpdaterApp::_get_fingerprint_imx(UpdaterDisplayInterface* display, const std::string& port, uint32_t loaderSerial,
                                      const std::string& birdFile, bool resetAfter, uint32_t words[4]) {
  std::unique_ptr<UpdaterStore> store = openStore(display, storeDirectory_, "_get_fingerprint_imx");
  if (!store) return false;
  const uint32_t serial = loaderSerial ? loaderSerial : kDefaultLoaderSerial;
  // The serial number the chosen liveloader comes up with on USB.
  uint32_t liveSerial = serial;

  BirdFile image;
  try {
    if (!birdFile.empty() && serial != kDefaultLoaderSerial) {
      image = BirdFile(birdFile);
    } else if (!birdFile.empty()) {
      displayPrint(display, kDisplayError,
                   "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    } else if (serial == kDefaultLoaderSerial || !storedLoader(*store, serial, image)) {
      liveSerial = kDefaultLoaderSerial;
      image = defaultLoader(display, *store);
    }
  } catch (const std::exception& e) {
    debugLog(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  if (_transfer_loader_serial(display, image, port) != aErrNone) {
    debugLog(DEBUG_APP, "Error loading liveloader.\n");
    liveloaderRefused_ = true;
    return false;
  }

  CoreLatch::Module module(0, 0);
  if (module.setConfig(directLinkConfig()) != aErrNone) {
    displayPrint(display, kDisplayError, "Failed to SET network configuration");
    return false;
  }
  // The image's own serial number first; a loader that came up under the
  // other one (a device's image that uses the default identity, say) is taken too.
  const uint32_t otherSerial = liveSerial == kDefaultLoaderSerial ? serial : kDefaultLoaderSerial;
  for (int attempt = 1; attempt <= kLiveloaderAttempts; ++attempt) {
    if (attempt % 3 == 0) debugLog(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    module.discoverAndConnect(USB, liveSerial);
    if (!module.isConnected() && otherSerial != liveSerial) module.discoverAndConnect(USB, otherSerial);
    if (module.isConnected()) break;
    aTime_MSSleep(kLiveloaderRetryMs);
  }
  if (!module.isConnected()) {
    debugLog(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  CoreLatch::SystemClass system;
  system.init(&module, 0);
  for (unsigned char i = 0; i < 4; ++i) {
    unsigned int identifier = 0;
    if (system.getUEI32(kIdentifierOption, i, &identifier) != aErrNone) {
      debugLog(DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(i));
      module.disconnect();
      return false;
    }
    words[3 - i] = identifier;
  }
  if (resetAfter) system.reset();
  module.disconnect();
  return true;
}

// The device's own liveloader: the file its store entry downloaded last, when
// that holds a loader image. A device's firmware file holds none, and sending
// it would leave the chip's ROM jumping into nothing.
bool UpdaterApp::storedLoader(UpdaterStore& store, uint32_t serial, BirdFile& image) {
  StoreItem device;
  if (!store.FindDevice(serial, &device)) {
    debugLog(DEBUG_APP, "No loader stored for %08X: using the default recovery image.\n", serial);
    return false;
  }
  const std::string name = device.attributes.getString("LATEST_DOWNLOAD");
  try {
    BirdFile file = loadStoredBird(device, name);
    if (!file.blocksOfType(kBirdBlockLoader).empty()) {
      image = std::move(file);
      return true;
    }
    debugLog(DEBUG_APP, "%08X/%s holds no loader: using the default recovery image.\n", serial, name.c_str());
  } catch (const std::exception& e) {
    debugLog(DEBUG_APP, "%s: using the default recovery image.\n", e.what());
  }
  return false;
}

// The default recovery image: the store's, or downloaded into it (silently).
// Throws when it cannot be had.
BirdFile UpdaterApp::defaultLoader(UpdaterDisplayInterface* display, UpdaterStore& store) {
  StoreItem device;
  std::string name;
  if (store.FindDevice(kDefaultLoaderSerial, &device)) {
    name = device.attributes.getString("LATEST_DOWNLOAD");
  } else {
    Silence quiet(display);
    debugLog(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = Download_Firmware(kDefaultLoaderSerial, "", false, false);
    if (build) {
      name = std::to_string(build) + ".bird";
      store.FindDevice(kDefaultLoaderSerial, &device);
    }
  }
  return loadStoredBird(device, name);
}

bool UpdaterApp::Recover_Firmware(const std::string& port, uint32_t build, int32_t baudRate, uint32_t serial,
                                  const std::string& birdFile, bool overrideModel) {
  (void)overrideModel;  // a recovery has no device to check the file against
  const uint32_t start = aTime_GetMSTicks();
  recovery_ = RecoveryOutcome();
  recovery_.serialPort = port;
  if (serial != 0) recovery_.serial = serial;
  if (build != 0) recovery_.build = build;
  auto done = [&](bool ok) {
    recovery_.result = ok ? "OK" : "FAILED";
    recovery_.seconds = (aTime_GetMSTicks() - start) / 1000.0;
    return ok;
  };
  uint32_t words[4] = {0, 0, 0, 0};
  // The chip is fingerprinted at the boot ROM's own rate; -o is for the flash.
  if (!Get_Fingerprint(port, serial, birdFile, 115200, false, words)) {
    displayPrint(display_, kDisplayError, "Could not get Device Identifier");
    printSerialPortReason(display_, port);
    return done(false);
  }
  recovery_.chip = recoveryChipName();
  recovery_.fingerprint = std::array<uint32_t, 4>{words[0], words[1], words[2], words[3]};
  if (birdFile.empty()) {
    HttpSettings settings;
    settings.caFile = caFile_;
    ServerCommClass comm(settings);
    uint32_t fixedSerial = 0, fixedBuild = 0;
    if (!comm.GetRecoveryInfo(words, fixedSerial, fixedBuild, serverUrl_.c_str())) {
      displayPrint(display_, kDisplayError, "Failed to retrieve recovery information from Vexalind server");
      return done(false);
    }
    serial = fixedSerial;
    if (build == 0) build = fixedBuild;
    recovery_.serial = serial;
    recovery_.build = build;
  }
  BirdFile bird;
  try {
    bird = load_bird("Recovering", birdFile, serial, build, true);
  } catch (const std::exception&) {
    displayPrint(display_, kDisplayError, "Failed to load bird file");
    return done(false);
  }
  recovery_.file = bird.path();
  // A file made for one device carries its serial number; the recovery cannot
  // vouch for which device it is writing.
  if (bird.hasSerialRecord()) {
    displayPrint(display_, kDisplayError, "Updater does not support offline recovery");
    return done(false);
  }

  bool ok = false;
  if (recoveryChipFamily_ == kChipIMX) {
    ok = recoverImx(bird, serial);
  } else if (recoveryChipFamily_ == kChipNXP) {
    uint8_t identifier[16];
    for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 4; ++b) identifier[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    bird.applyDeviceKey(identifier);
    ok = _transfer_firmware_nxp(display_, bird, port, baudRate);
    // Said as for the other chip family: a failed recovery is never silent.
    if (!ok) displayPrint(display_, kDisplayError, "Failed to transfer firmware");
  } else {
    displayPrint(display_, kDisplayError, "Unknown device");
  }
  displayPrint(display_, kDisplayInfo, "Update time: %.4f sec", (aTime_GetMSTicks() - start) / 1000.0);
  return done(ok);
}

const char* UpdaterApp::recoveryChipName() const {
  switch (recoveryChipFamily_) {
    case kChipNXP:
      return "NXP";
    case kChipIMX:
      return "i.MX";
    default:
      return "";
  }
}

// The liveloader runs since the fingerprint: it is found on USB under the
// default loader serial number or the device's own, and takes the firmware
// through the upgrade protocol.
bool UpdaterApp::recoverImx(const BirdFile& bird, uint32_t serial) {
  CoreLatch::Module module(0, 0);
  if (module.setConfig(directLinkConfig()) != aErrNone) {
    displayPrint(display_, kDisplayError, "Failed to SET network configuration");
    displayPrint(display_, kDisplayError, "Failed to transfer firmware");
    return false;
  }
  for (int attempt = 1; attempt <= kLiveloaderAttempts && !module.isConnected(); ++attempt) {
    module.discoverAndConnect(USB, kDefaultLoaderSerial);
    // Serial number 0 would take whichever device the bus lists first.
    if (!module.isConnected() && serial != 0) module.discoverAndConnect(USB, serial);
    if (!module.isConnected()) aTime_MSSleep(kLiveloaderRetryMs);
  }
  if (!module.isConnected()) {
    displayPrint(display_, kDisplayError, "Could not connect to device");
    return false;
  }
  const aErr err = _transfer_firmware(display_, module, bird, false, useUEIBytes_);
  module.disconnect();
  if (err != aErrNone) {
    displayPrint(display_, kDisplayError, "Failed to transfer firmware");
    return false;
  }
  return true;
}

aErr UpdaterApp::_transfer_loader_serial(UpdaterDisplayInterface* display, const BirdFile& bird,
                                         const std::string& port) {
  (void)display;
  debugLog(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPProtocol protocol;
  if (port == "USB")
    protocol.setTransport(new HID_SDPLoader(kImxHidVendor, kImxHidProduct));
  else
    protocol.setTransport(new Serial_SDPLoader(port));
  if (protocol.open() != SDPProtocol::kOk) return aErrNotReady;

  int number = 0;
  for (const BirdBlock& block : bird.blocksOfType(kBirdBlockLoader)) {
    const size_t length = block.dataLength();
    debugLog(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, length,
             static_cast<int>(block.address));
    const std::vector<uint8_t> data(block.data(), block.data() + length);
    if (protocol.writeFile(data, block.address) != SDPProtocol::kOk) return aErrConnection;
    ++number;
  }
  uint32_t start = kDefaultStartAddress;
  for (const BirdBlock& block : bird.blocksOfType(kBirdBlockStartAddress)) {
    if (block.length < 4) continue;
    start = bigEndian(block.payload);
    break;
  }
  protocol.jumpAddress(start);
  return aErrNone;
}

bool UpdaterApp::_transfer_firmware_nxp(UpdaterDisplayInterface* display, const BirdFile& bird, const std::string& port,
                                        int32_t baudRate) {
  NXPSerialClient client;
  if (client.open(port.c_str(), baudRate) != aErrNone) {
    debugLog(kRecoveryTrace, "Could not connect to %s\n", port.c_str());
    return false;
  }
  debugLog(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (client.unlock() != aErrNone) {
    debugLog(kRecoveryTrace, "Could not unlock\n");
    return false;
  }
  // Every sector ends either written or blank, as after a full erase; only
  // the sectors that hold bytes take an erase's time.
  debugLog(DEBUG_Updater, "\n\tErase the memory that is not blank:\n");
  if (eraseNonBlankSectors(client, 0, NXPSerialClient::kSectorCount - 1) != aErrNone) {
    debugLog(kRecoveryTrace, "Could not erase\n");
    return false;
  }
  client.setEcho(false);
  debugLog(DEBUG_Updater, "Updating device firmware: \n");
  debugLog(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path().c_str());

  const std::vector<BirdBlock> blocks = bird.blocksOfType(kBirdBlockFirmware);
  // A block of an address and four bytes marks the end of the image; the
  // count shown is that of the blocks before it, which is one less than all of
  // them in a file that ends with its marker, and right in one that has none.
  int shown = 0;
  while (shown < static_cast<int>(blocks.size()) && blocks[static_cast<size_t>(shown)].length != 8) ++shown;
  int number = 0;
  long total = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    if (number > shown) break;
    const uint32_t length = block.dataLength();
    displayPrint(display, kDisplayInfo, "Transferring firmware block %d of %d, %d bytes", number, shown,
                 static_cast<int>(length));
    if (display) display->clearLine(true);
    debugLog(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
             block.address);
    for (uint32_t done = 0; done < length; done += kNxpChunk) {
      const uint32_t size = length - done < kNxpChunk ? length - done : kNxpChunk;
      const uint32_t address = block.address + done;
      debugLog(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(size), address);
      debugLog(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(size),
               NXPSerialClient::kRamAddress);
      if (client.Write(NXPSerialClient::kRamAddress, size, block.data() + done) != aErrNone) {
        debugLog(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
      }
      const int first = NXPSerialClient::sectorOf(address), last = NXPSerialClient::sectorOf(address + size - 1);
      debugLog(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
      if (client.prepareSectors(first, last) != aErrNone) {
        debugLog(DEBUG_Updater, "\t Prepare failed\n");
        return false;
      }
      const unsigned copyLength = NXPSerialClient::copySize(size);
      debugLog(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
               NXPSerialClient::kRamAddress, address);
      if (client.copy(address, NXPSerialClient::kRamAddress, copyLength) != aErrNone) {
        debugLog(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
      }
      if (display) display->showProgress(static_cast<double>(done + size) / length, nullptr);
    }
    if (display) display->clearLine(false);
    total += length;
  }
  displayPrint(display, kDisplayInfo, "Transferred %d blocks, %d total bytes", shown, static_cast<int>(total));

  const aErr err = client.setEcho(true);
  if (err != aErrNone) {
    // The firmware is in flash but the chip did not take the command before
    // the start: the recovery did not finish, whatever the transfer did.
    displayPrint(display, kDisplayError, "Recovery Error transfering data to device ==> [%d, %s]",
                 static_cast<int>(err), aError_GetErrorText(err));
    return false;
  }
  displayPrint(display, kDisplayInfo, "Rebooting Device");
  client.go(0);
  return true;
}
