// Making the flash of an NXP part ready for an image: every sector blank,
// erasing only the sectors that hold bytes. An erase takes about 100 ms a
// sector on these parts, a blank check a few character times on the line.
#pragma once

#include <vector>

#include "recovery/NXPSerialClient.h"

// Blank-checks sectors first..last and erases those that are not blank (each
// run of neighbours with one prepare and one erase). *erased, when given, gets
// the sectors erased. Answers the first error.
aErr eraseNonBlankSectors(NXPSerialClient& client, int first, int last, std::vector<int>* erased = nullptr);
