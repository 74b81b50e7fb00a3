#include "recovery/NxpErase.h"

#include "output/DebugLog.h"

aErr eraseNonBlankSectors(NXPSerialClient& client, int first, int last, std::vector<int>* erased) {
  if (first < 0 || last >= NXPSerialClient::kSectorCount || last < first) return aErrParam;
  // One check of the whole rest finds the next sector that holds bytes: a
  // flash that is mostly blank takes a command per such sector, plus one.
  std::vector<int> dirty;
  for (int from = first; from <= last;) {
    bool blank = false;
    uint32_t offset = 0;
    const aErr err = client.blankCheck(from, last, &blank, &offset);
    if (err != aErrNone) return err;
    if (blank) break;
    const int sector = NXPSerialClient::sectorOf(NXPSerialClient::sectorStart(from) + offset);
    // An offset outside the range checked is not an answer to trust.
    if (sector < from || sector > last) return aErrRange;
    dirty.push_back(sector);
    from = sector + 1;
  }
  for (size_t i = 0; i < dirty.size();) {
    size_t j = i;
    while (j + 1 < dirty.size() && dirty[j + 1] == dirty[j] + 1) ++j;
    debugLog(DEBUG_Updater, "\t Erase sector(s) %d to %d\n", dirty[i], dirty[j]);
    aErr err = client.prepareSectors(dirty[i], dirty[j]);
    if (err == aErrNone) err = client.eraseSectors(dirty[i], dirty[j]);
    if (err != aErrNone) return err;
    i = j + 1;
  }
  if (erased) *erased = dirty;
  return aErrNone;
}
