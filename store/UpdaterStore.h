// The per-user store: one directory per device serial number ("%08X") holding
// the device's BIRD files (BUILD ".bird") and its ".settings" history file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "aDirectory.h"
#include "aError.h"
#include "store/AttributesFile.h"

class UpdaterDisplayInterface;

enum : uint8_t {
  kStoreItemFile = 0,
  kStoreItemDirectory = 1,
  kStoreItemUnset = 2,
};

// One entry of the store: a device directory, or an entry of one.
struct StoreItem {
  std::string parent;  // the directory holding the entry (the root for a device)
  std::string name;    // the entry's name (SERIAL for a device)
  uint8_t kind = kStoreItemUnset;
  AttributesFile attributes;  // loaded from parent / name / ".settings"

  std::string path() const;
};

// A store path the system refused: the message is the store's own text, and
// path and osErrno say which path and what the system said (0: it said nothing).
class StoreAccessError : public std::runtime_error {
 public:
  StoreAccessError(const std::string& message, std::string path, int osErrno)
      : std::runtime_error(message), path_(std::move(path)), osErrno_(osErrno) {}
  const std::string& path() const { return path_; }
  int osErrno() const { return osErrno_; }

 private:
  std::string path_;
  int osErrno_;
};

// "Cannot <doing> <path>: <the system's reason>" (without the reason when
// osErrno is 0), for the line after a failure's own message.
std::string storeReason(const char* doing, const std::string& path, int osErrno);

// The name of the attributes file in each directory.
extern const char kStoreSettingsName[];  // ".settings"

class UpdaterStore {
 public:
  // Creates the root with its missing parents; throws std::runtime_error when
  // it cannot be created or is a file.
  explicit UpdaterStore(const std::string& root);

  // Whether the root holds an entry for the serial number; fills item when given.
  bool FindDevice(uint32_t serial, StoreItem* item = nullptr);
  // The device's item, its directory created when missing, attributes loaded.
  StoreItem getDevice(uint32_t serial);
  // Appends one item per entry of the device's directory (the one named
  // exactly SERIAL); true, also when there is no such directory. Throws
  // StoreAccessError when the directory may not be read: an unreadable store
  // is not an empty one.
  bool listDeviceItems(uint32_t serial, std::vector<StoreItem>& items);
  // Appends one item per device directory of the root (names not starting
  // with a dot). Throws StoreAccessError when the root may not be read.
  bool listDevices(std::vector<StoreItem>& items);
  // Replaces parent / name / fileName with the buffer. aErrNotFound for a null
  // buffer or a file that cannot be created, aErrParam for a name that is not
  // a plain file name; a failed write leaves any earlier file intact.
  // *osErrno (when given) gets the system's error number of a failure.
  aErr writeItem(const StoreItem& device, const std::string& fileName, const uint8_t* data, size_t length,
                 int* osErrno = nullptr);

  const std::string& root() const { return root_; }

  // "%08X"
  static std::string serialText(uint32_t serial);

 private:
  static void checkDirectory(const std::string& path);
  // aDirectory_List, throwing StoreAccessError when the directory cannot be read.
  static void listOrThrow(const std::string& directory, aDirectoryListCallback callback, void* context);

  std::string root_;
};

// Opens the store for one operation; on failure prints "Failed to Create
// UpdaterStore in: <tag> - Exception: <reason>", then the path and the
// system's reason, and answers nothing.
std::unique_ptr<UpdaterStore> openStore(UpdaterDisplayInterface* display, const std::string& storeDirectory,
                                        const char* tag);

// a / b with one separator between them.
std::string storeJoin(const std::string& a, const std::string& b);
