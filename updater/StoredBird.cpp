/*
 * Joins the device's store folder with the file name, checks that it is a BIRD file, and loads it.
 */
#include "updater/StoredBird.h"

#include <stdexcept>

BirdFile loadStoredBird(const StoreItem& device, const std::string& fileName) {
  const std::string path = storeJoin(device.path(), fileName);
  if (!BirdFile::isBirdFile(path)) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path);
}
