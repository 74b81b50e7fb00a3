/*
 * Keeps a store rooted at one directory, with a folder per device serial in eight upper-case hex
 * digits, and gives each entry the attributes read from a ".settings" file under its own path.
 * Searches and listings walk a directory through aDirectory_List, whose callbacks fill a
 * FindContext or ListContext passed as the opaque context. Failures to read or create a directory
 * become StoreAccessError, which carries the path and errno. Writes check the name and then go
 * through replaceFileContents. openStore turns the constructor's exceptions into display lines and
 * a null store.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <stdexcept>

#include "aDirectory.h"
#include "store/ReplaceFile.h"
#include "output/DebugLog.h"
#include "output/Display.h"

// Starts with a dot, so listItems never reports it as an item.
const char kStoreSettingsName[] = ".settings";

namespace {

std::string entryName(const std::string& path) {
  const size_t slash = path.rfind(aDIR_SEPARATOR);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With no separator the parent is empty, and storeJoin("", name) then gives back just the name.
std::string entryParent(const std::string& path) {
  const size_t slash = path.rfind(aDIR_SEPARATOR);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

StoreItem makeItem(const std::string& parent, const std::string& name, bool isDirectory) {
  StoreItem item;
  item.parent = parent;
  item.name = name;
  item.kind = isDirectory ? kStoreItemDirectory : kStoreItemFile;
  item.attributes.load(storeJoin(item.path(), kStoreSettingsName));
  return item;
}

// Shared between FindDevice and findItem across one directory walk.
struct FindContext {
  std::string serial;
  // An entry named exactly SERIAL ends the search; the first entry that only
  // contains it is kept in case no exact one follows.
  bool found = false;
  bool exact = false;
  std::string path;
  bool isDirectory = false;
};

bool findItem(const aDirectoryEntry* entry, void* context) {
  auto* find = static_cast<FindContext*>(context);
  debugLog(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path, int(entry->isDirectory),
           int(entry->size), find->serial.c_str());
  // Only the entry's own name is searched: a root whose path happens to hold
  // the serial number must not make every entry a match.
  const std::string name = entryName(entry->path);
  if (name.find(find->serial) == std::string::npos) return true;
  // For serial 40F5849A, "40F5849A_old" is kept only until "40F5849A" replaces it and stops the
  // walk. Once an exact match is held, later partial matches are never taken.
  if (!find->found || name == find->serial) {
    find->found = true;
    find->exact = name == find->serial;
    find->path = entry->path;
    find->isDirectory = entry->isDirectory != 0;
  }
  return !find->exact;
}

struct ListContext {
  std::vector<StoreItem>* items;
  bool directoriesOnly;
  const char* trace;
};

// Dot names are skipped, so the settings file and the hidden temporaries of interrupted saves
// never appear.
bool listItems(const aDirectoryEntry* entry, void* context) {
  auto* list = static_cast<ListContext*>(context);
  debugLog(DEBUG_Updater, "%s([%s], %d, %d)\n", list->trace, entry->path, int(entry->isDirectory), int(entry->size));
  const std::string name = entryName(entry->path);
  if (name.empty() || name[0] == '.') return true;
  if (list->directoriesOnly && !entry->isDirectory) return true;
  list->items->push_back(makeItem(entryParent(entry->path), name, entry->isDirectory != 0));
  return true;
}

}  // namespace

// For example, ("/s", "40F5849A") gives "/s/40F5849A", while ("/s/", "x") gives "/s/x" with no
// added separator.
std::string storeJoin(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == aDIR_SEPARATOR || (!b.empty() && b.front() == aDIR_SEPARATOR)) return a + b;
  return a + aDIR_SEPARATOR_STR + b;
}

std::string StoreItem::path() const { return storeJoin(parent, name); }

std::string UpdaterStore::serialText(uint32_t serial) {
  // Nine bytes hold eight hex digits and the terminator, so 0xABC becomes "00000ABC".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

void UpdaterStore::checkDirectory(const std::string& path) {
  struct stat status {};
  // Any stat failure, not only a missing path, leads to a create attempt.
  if (stat(path.c_str(), &status) != 0) {
    // errno is cleared so that an error carrying 0 means the platform reported nothing.
    errno = 0;
    const aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
      throw StoreAccessError("UpdaterStore: Could not create directory " + path + " error " + std::to_string(int(err)),
                             path, errno);
    debugLog(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    return;
  }
  if (!S_ISDIR(status.st_mode)) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  debugLog(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
}

UpdaterStore::UpdaterStore(const std::string& root) : root_(root) { checkDirectory(root_); }

bool UpdaterStore::FindDevice(uint32_t serial, StoreItem* item) {
  FindContext find;
  find.serial = serialText(serial);
  // The listing's result is not checked, so a root that cannot be read answers not found.
  aDirectory_List(root_.c_str(), findItem, &find);
  if (find.found && item) *item = makeItem(entryParent(find.path), entryName(find.path), find.isDirectory);
  debugLog(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", find.found ? "Found" : "Not Found", find.serial.c_str());
  return find.found;
}

// Builds the item directly instead of searching, so only the exact SERIAL name is used.
StoreItem UpdaterStore::getDevice(uint32_t serial) {
  const std::string name = serialText(serial);
  checkDirectory(storeJoin(root_, name));
  StoreItem item;
  item.parent = root_;
  item.name = name;
  item.kind = kStoreItemDirectory;
  item.attributes.load(storeJoin(item.path(), kStoreSettingsName));
  return item;
}

bool UpdaterStore::listDeviceItems(uint32_t serial, std::vector<StoreItem>& items) {
  // Only the device's own folder, named exactly SERIAL: "40F5849A_old" is
  // some other folder.
  const std::string device = storeJoin(root_, serialText(serial));
  struct stat status {};
  if (stat(device.c_str(), &status) != 0) {
    // Missing is empty; a root that may not be searched hides what it holds.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    throw StoreAccessError("UpdaterStore: cannot read " + device, device, errno);
  }
  // A file named SERIAL counts as a device with no items.
  if (!S_ISDIR(status.st_mode)) return true;
  ListContext list{&items, false, "_find_items"};
  listOrThrow(device, listItems, &list);
  return true;
}

void UpdaterStore::listOrThrow(const std::string& directory, aDirectoryListCallback callback, void* context) {
  // Cleared first so that a failed listing which sets no errno is reported with 0.
  errno = 0;
  if (aDirectory_List(directory.c_str(), callback, context) != aErrNone)
    throw StoreAccessError("UpdaterStore: cannot read " + directory, directory, errno);
}

bool UpdaterStore::listDevices(std::vector<StoreItem>& items) {
  // Collected in a local vector so that a throw leaves items untouched. Entries already in items
  // stay ahead of the sorted devices.
  std::vector<StoreItem> found;
  ListContext list{&found, true, "_find_devices"};
  listOrThrow(root_, listItems, &list);
  std::sort(found.begin(), found.end(), [](const StoreItem& a, const StoreItem& b) { return a.name < b.name; });
  for (StoreItem& item : found) items.push_back(std::move(item));
  return true;
}

aErr UpdaterStore::writeItem(const StoreItem& device, const std::string& fileName, const uint8_t* data, size_t length,
                             int* osErrno) {
  // Reset first so the early parameter refusals report 0.
  if (osErrno) *osErrno = 0;
  if (!data) return aErrNotFound;
  // The name must stay inside the device's directory.
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find(aDIR_SEPARATOR) != std::string::npos)
    return aErrParam;
  return replaceFileContents(storeJoin(device.path(), fileName), data, length, osErrno);
}

std::string storeReason(const char* doing, const std::string& path, int osErrno) {
  const std::string line = std::string("Cannot ") + doing + " " + path;
  // For example, ("create directory", "/s", EACCES) gives "Cannot create directory /s: Permission
  // denied".
  return osErrno == 0 ? line : line + ": " + std::strerror(osErrno);
}

std::unique_ptr<UpdaterStore> openStore(UpdaterDisplayInterface* display, const std::string& storeDirectory,
                                        const char* tag) {
  try {
    return std::make_unique<UpdaterStore>(storeDirectory);
  } catch (const StoreAccessError& error) {
    displayPrint(display, kDisplayError, "Failed to Create UpdaterStore in: %s - Exception: %s", tag, error.what());
    displayPrint(display, kDisplayError, "%s", storeReason("create directory", error.path(), error.osErrno()).c_str());
    return nullptr;
  } catch (const std::runtime_error& error) {
    displayPrint(display, kDisplayError, "Failed to Create UpdaterStore in: %s - Exception: %s", tag, error.what());
    return nullptr;
  }
}
