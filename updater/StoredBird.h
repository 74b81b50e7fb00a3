// Loading a BIRD file kept in the store. The store only knows paths and the
// firmware folder only files; the program joins the two.
#pragma once

#include <string>

#include "firmware/BirdFile.h"
#include "store/UpdaterStore.h"

// The BIRD file device's folder / fileName; throws "Invalid bird <path>" when
// it is not one, and the loader's error when it cannot be loaded.
BirdFile loadStoredBird(const StoreItem& device, const std::string& fileName);
