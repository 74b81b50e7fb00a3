// -C (check a BIRD file) and -I (view the stored device information).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "aDirectory.h"
#include "firmware/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/TerminalText.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterJson.h"

namespace {

// The per-device view prints these keys in this order and uses them as-is as the keys of its JSON
// "history" object; the all-devices listing spells out the same four keys itself.
const char* const kHistoryKeys[] = {"LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE", "LATEST_TRANSFER", "LAST_TRANSFER_DATE"};

// Bytes of a file shown on a terminal: anything unprintable becomes a dot.
std::string printable(const uint8_t* bytes, size_t length) {
  std::string text;
  // Only bytes 0x20 to 0x7E are kept, and the output is always as long as the input, so
  // fixed-width fields stay aligned; for example, bytes 41 0A 42 give "A.B".
  for (size_t i = 0; i < length; ++i) text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? char(bytes[i]) : '.';
  return text;
}

// A stored attribute that is empty counts as absent, so empty and missing values both print as
// "(none)".
std::string orNone(const std::string& value) { return value.empty() ? "(none)" : value; }

// A stored text for JSON: null when absent.
JsonDocument orNull(const std::string& value) { return value.empty() ? JsonDocument() : JsonDocument(value); }

// Runs a listing of the store; a store that cannot be read is said to be so
// (path and reason) instead of looking empty.
template <typename List>
bool listOrSay(UpdaterDisplayInterface* display, List list) {
  // Only StoreAccessError is caught here; any other exception from the listing reaches the caller.
  // The callable fills the caller's vector through the reference its lambda captures.
  try {
    list();
    return true;
  } catch (const StoreAccessError& error) {
    displayPrint(display, kDisplayError, "%s",
                 storeReason("read store directory", error.path(), error.osErrno()).c_str());
    // On false the callers return false at once, so no JSON document is printed for that run.
    return false;
  }
}

}  // namespace

// The file is loaded, then the header, sizes, blocks, descriptor, serial-number record and
// checksum are reported in that order. The method returns true only when soundnessProblems() is
// empty. A file that fails to load prints errors and returns false, with no JSON even under
// --json.
bool UpdaterApp::Check_BirdFile(const std::string& birdFile) {
  UpdaterDisplayInterface* d = display_;
  BirdFile bird;
  try {
    // The constructor throws on a failed load; assigning into the already-declared object keeps it
    // usable after the try block.
    bird = BirdFile(birdFile);
  } catch (const std::runtime_error& error) {
    displayPrint(d, kDisplayError, "Could not load BIRD file %s: %s", birdFile.c_str(), error.what());
    // The load's text says what failed; the reason says why, as -U does.
    if (const auto* load = dynamic_cast<const BirdLoadError*>(&error))
      displayPrint(d, kDisplayError, "Reason: %s", terminalText(load->reason()).c_str());
    return false;
  }

  displayPrint(d, kDisplayInfo, "BIRD file: %s", bird.path().c_str());
  JsonDocument doc = {{"command", "check"}, {"file", bird.path()}};
  // The six header bytes are rebuilt big-endian from the 32-bit magic and the low 16 bits of
  // headerWord; for example, magic 0x11223344 and headerWord 0x0506 give 11 22 33 44 05 06.
  const uint8_t header[6] = {uint8_t(bird.magic() >> 24), uint8_t(bird.magic() >> 16),     uint8_t(bird.magic() >> 8),
                             uint8_t(bird.magic()),       uint8_t(bird.headerWord() >> 8), uint8_t(bird.headerWord())};
  // Both header-word bytes must be nonzero as well as the magic matching, so headerWord 0x0100
  // makes the header invalid even with the right magic.
  const bool headerValid = bird.magic() == kBirdMagic && header[4] != 0 && header[5] != 0;
  displayPrint(d, kDisplayInfo, "Header: %02X %02X %02X %02X %02X %02X (\"%s\", bytes %02X %02X) %s", header[0],
               header[1], header[2], header[3], header[4], header[5], printable(header, 4).c_str(), header[4],
               header[5], headerValid ? "valid" : "not a BIRD header");
  // Six "XX" pairs with five spaces take 17 characters plus the terminator, which fits in 20.
  char headerHex[20];
  snprintf(headerHex, sizeof headerHex, "%02X %02X %02X %02X %02X %02X", header[0], header[1], header[2], header[3],
           header[4], header[5]);
  doc["header"] = headerHex;
  doc["headerValid"] = headerValid;
  doc["fileSize"] = bird.fileSize();
  doc["inflatedSize"] = bird.bodyLength();
  doc["blocksParsed"] = bird.blockCount();
  // Parsed and reported block counts are kept apart so that a mismatch between them shows in both
  // outputs.
  doc["blocksReported"] = bird.reportedBlockCount();
  doc["blocks"] = JsonDocument::array();
  displayPrint(d, kDisplayInfo, "Size: %u bytes in the file, %u bytes inflated", bird.fileSize(), bird.bodyLength());
  displayPrint(d, kDisplayInfo, "Blocks: %d parsed, %u reported", bird.blockCount(), bird.reportedBlockCount());
  if (!bird.blocks().empty()) {
    displayPrint(d, kDisplayInfo, "  %-4s %-17s %-5s %-10s %s", "#", "Type", "Flags", "Length", "Address");
    int index = 0;
    for (const BirdBlock& block : bird.blocks()) {
      // "-" means no address; the JSON step below tests address[0] == '-' to write null instead of
      // the dash.
      char address[16] = "-";
      // Loader and firmware blocks show their parsed address, but only when the block is at least
      // 4 bytes long.
      if ((block.type == kBirdBlockLoader || block.type == kBirdBlockFirmware) && block.length >= 4)
        snprintf(address, sizeof address, "0x%08X", block.address);
      else if (block.type == kBirdBlockStartAddress && block.length >= 4)
        snprintf(address, sizeof address, "0x%08X",
                 (uint32_t(block.payload[0]) << 24) | (uint32_t(block.payload[1]) << 16) |
                     (uint32_t(block.payload[2]) << 8) | uint32_t(block.payload[3]));
      // snprintf cuts the "number name" text at 23 characters, so a long type name cannot overflow
      // the column buffer.
      char type[24];
      snprintf(type, sizeof type, "%u %s", block.type, birdBlockTypeName(block.type));
      displayPrint(d, kDisplayInfo, "  %-4d %-17s %-5u %-10u %s", index, type, block.flags, block.length, address);
      // The post-increment numbers the first block 0, which matches the index printed on the text
      // row above it.
      doc["blocks"].push_back({{"index", index++},
                               {"type", block.type},
                               {"typeName", birdBlockTypeName(block.type)},
                               {"flags", block.flags},
                               {"length", block.length},
                               {"address", address[0] == '-' ? JsonDocument() : JsonDocument(address)}});
    }
  }

  // When the file has no descriptor block, both "descriptor" and "versionText" are set to null so
  // the keys are always present.
  if (const BirdBlock* descriptor = bird.descriptor()) {
    static const char* const kFields[4] = {"Title", "Version", "Serial", "Model"};
    // "model" is a model code wherever it appears; the descriptor holds a name.
    static const char* const kJsonFields[4] = {"title", "version", "serial", "modelName"};
    displayPrint(d, kDisplayInfo, "Descriptor:");
    doc["descriptor"] = JsonDocument::object();
    for (size_t field = 0; field < 4; ++field) {
      // Field i is read from offset i * kBirdDescriptorFieldSize, so 4 * kBirdDescriptorFieldSize
      // bytes of the payload are read in all. Padding or other unprintable bytes show as dots
      // inside the brackets.
      const std::string text =
          printable(descriptor->payload + field * kBirdDescriptorFieldSize, kBirdDescriptorFieldSize);
      displayPrint(d, kDisplayInfo, "  %-8s [%s]", kFields[field], text.c_str());
      doc["descriptor"][kJsonFields[field]] = text;
    }
    // The JSON gets the raw version text, while the terminal copy goes through terminalText first.
    doc["versionText"] = orNull(bird.versionText());
    displayPrint(d, kDisplayInfo, "  Version text: %s", orNone(terminalText(bird.versionText())).c_str());
  } else {
    displayPrint(d, kDisplayInfo, "Descriptor: none");
    doc["descriptor"] = nullptr;
    doc["versionText"] = nullptr;
  }
  // Setting null first means the key exists in every document and is only replaced when a record
  // is present.
  doc["serialRecord"] = nullptr;
  if (bird.hasSerialRecord()) {
    displayPrint(d, kDisplayInfo, "Serial-number record: serial number at 0x%08X, descriptor at 0x%08X",
                 bird.serialNumberAddress(), bird.descriptorAddress());
    doc["serialRecord"] = {{"serialNumberAddress", bird.serialNumberAddress()},
                           {"descriptorAddress", bird.descriptorAddress()}};
  } else {
    displayPrint(d, kDisplayInfo, "Serial-number record: none");
  }
  // Like serialRecord, the checksum key is preset to null and replaced only when the file has one.
  doc["checksum"] = nullptr;
  if (bird.hasChecksum()) {
    displayPrint(d, kDisplayInfo, "Checksum: %08X", bird.checksum());
    doc["checksum"] = hex8Text(bird.checksum());
  } else {
    displayPrint(d, kDisplayInfo, "Checksum: missing");
  }

  // An empty text means the file is sound; the same text is used as the failure reason on screen
  // and in JSON.
  const std::string problems = bird.soundnessProblems();
  doc["result"] = problems.empty() ? "OK" : "FAILED";
  doc["problems"] = orNull(problems);
  // The JSON is printed before the final Result line and for both outcomes.
  if (jsonOutput_) printJson(doc);
  if (problems.empty()) {
    displayPrint(d, kDisplayInfo, "Result: OK");
    return true;
  }
  displayPrint(d, kDisplayInfo, "Result: FAILED (%s)", problems.c_str());
  return false;
}

// A serial of 0 lists every device in the store; any other serial shows that device's history and
// its BIRD files. The method returns false when the store cannot be opened, listed or read for
// that device. A device with no directory is not a failure and returns true.
bool UpdaterApp::Show_DeviceInfo(uint32_t serial) {
  UpdaterDisplayInterface* d = display_;
  std::unique_ptr<UpdaterStore> store = openStore(d, storeDirectory_, "Show_DeviceInfo");
  // A null store means opening failed; the method returns false without printing any JSON.
  if (!store) return false;
  displayPrint(d, kDisplayInfo, "Store directory: %s", store->root().c_str());
  // With --json the information lines above and below are not shown; the same
  // facts go into one document, printed where the text would end.
  JsonDocument doc = {{"command", "info"}, {"store", store->root()}};
  // Each successful exit goes through this lambda, so the JSON is printed exactly once; the error
  // paths return false and skip it.
  auto done = [&]() {
    if (jsonOutput_) printJson(doc);
    return true;
  };

  if (serial == 0) {
    std::vector<StoreItem> devices;
    // When listing fails, listOrSay has already printed the path and reason.
    if (!listOrSay(d, [&] { store->listDevices(devices); })) return false;
    // The array is created before the empty check, so an empty store still yields "devices": [].
    doc["devices"] = JsonDocument::array();
    for (const StoreItem& device : devices) {
      const AttributesFile& a = device.attributes;
      // JSON carries the raw attribute values, with empty values as null. The text table below
      // passes each value through terminalText and shows "(none)" instead.
      doc["devices"].push_back({{"serial", device.name},
                                {"latestDownload", orNull(a.getString("LATEST_DOWNLOAD"))},
                                {"lastDownloadDate", orNull(a.getString("LAST_DOWNLOAD_DATE"))},
                                {"latestTransfer", orNull(a.getString("LATEST_TRANSFER"))},
                                {"lastTransferDate", orNull(a.getString("LAST_TRANSFER_DATE"))}});
    }
    if (devices.empty()) {
      displayPrint(d, kDisplayInfo, "No devices in the store");
      return done();
    }
    displayPrint(d, kDisplayInfo, "%-10s %-20s %-26s %-20s %s", "Device", "Latest download", "Download date",
                 "Latest transfer", "Transfer date");
    for (const StoreItem& device : devices) {
      const AttributesFile& a = device.attributes;
      displayPrint(d, kDisplayInfo, "%-10s %-20s %-26s %-20s %s", terminalText(device.name).c_str(),
                   orNone(terminalText(a.getString("LATEST_DOWNLOAD"))).c_str(),
                   orNone(terminalText(a.getString("LAST_DOWNLOAD_DATE"))).c_str(),
                   orNone(terminalText(a.getString("LATEST_TRANSFER"))).c_str(),
                   orNone(terminalText(a.getString("LAST_TRANSFER_DATE"))).c_str());
    }
    return done();
  }

  // The directory is checked before getDevice, so an unknown serial is reported as having no
  // information rather than as an error.
  const std::string serialText = UpdaterStore::serialText(serial);
  const std::string directory = storeJoin(store->root(), serialText);
  doc["serial"] = serialText;
  // "found" stays false unless getDevice succeeds, including on the early return for a missing
  // directory.
  doc["found"] = false;
  if (!aDirectory_Exists(directory.c_str())) {
    displayPrint(d, kDisplayInfo, "No stored information for device [%s]", serialText.c_str());
    return done();
  }
  StoreItem device;
  try {
    device = store->getDevice(serial);
  } catch (const std::runtime_error& error) {
    displayPrint(d, kDisplayError, "Could not open the store directory of device %s: %s", serialText.c_str(),
                 error.what());
    return false;
  }
  displayPrint(d, kDisplayInfo, "Device %s: %s", serialText.c_str(), device.path().c_str());
  doc["found"] = true;
  doc["path"] = device.path();
  doc["history"] = JsonDocument::object();
  for (const char* key : kHistoryKeys) {
    displayPrint(d, kDisplayInfo, "  %-20s %s", key, orNone(terminalText(device.attributes.getString(key))).c_str());
    doc["history"][key] = orNull(device.attributes.getString(key));
  }

  std::vector<StoreItem> items;
  if (!listOrSay(d, [&] { store->listDeviceItems(serial, items); })) return false;
  std::vector<std::pair<std::string, std::string>> birds;  // name, version
  std::map<std::string, JsonDocument> birdJson;            // by name
  for (const StoreItem& item : items) {
    // Only plain files that isBirdFile accepts are listed; directories and other items are
    // skipped.
    if (item.kind != kStoreItemFile || !BirdFile::isBirdFile(item.path())) continue;
    std::string version;
    JsonDocument entry = {{"name", item.name}, {"version", nullptr}};
    try {
      // Each BIRD file is fully loaded just to read its version. A load failure does not stop the
      // listing: the entry gets the error text and a null version.
      const std::string text = BirdFile(item.path()).versionText();
      version = orNone(terminalText(text));
      entry["version"] = orNull(text);
    } catch (const std::runtime_error& error) {
      version = "(cannot be loaded)";
      entry["error"] = error.what();
    }
    birds.emplace_back(item.name, version);
    // Keyed by name so the JSON entries can be emitted in the sorted order computed below; a
    // repeated name would overwrite the earlier entry.
    birdJson[item.name] = entry;
  }
  // Builds in numeric order (99.bird before 100.bird), other names after them.
  auto buildOf = [](const std::string& name) {
    // A name is numbered when it starts with a digit. The pair (false, n) sorts before any (true,
    // 0), which puts numbered builds first.
    const bool numbered = !name.empty() && name[0] >= '0' && name[0] <= '9';
    // strtoull reads only the leading digits: "99.bird" gives 99 and "100.bird" gives 100, so 99
    // sorts first.
    return std::make_pair(!numbered, numbered ? std::strtoull(name.c_str(), nullptr, 10) : 0ULL);
  };
  std::sort(birds.begin(), birds.end(), [&buildOf](const auto& a, const auto& b) {
    const auto ka = buildOf(a.first), kb = buildOf(b.first);
    // Equal keys, such as "7a" and "7b" (both 7) or two unnumbered names, fall back to comparing
    // the full name, which makes the order total.
    return ka != kb ? ka < kb : a.first < b.first;
  });
  doc["birdFiles"] = JsonDocument::array();
  // Looking up by the sorted names makes the JSON order match the text listing.
  for (const auto& bird : birds) doc["birdFiles"].push_back(birdJson[bird.first]);
  if (birds.empty()) {
    displayPrint(d, kDisplayInfo, "  BIRD files: none");
    return done();
  }
  displayPrint(d, kDisplayInfo, "  BIRD files:");
  for (const auto& [name, version] : birds)
    displayPrint(d, kDisplayInfo, "    %-20s version %s", terminalText(name).c_str(), version.c_str());
  return done();
}
