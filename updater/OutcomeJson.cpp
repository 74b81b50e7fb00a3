// The --json documents of the commands that change something (-N, -G, -U and a
// recovery): absent facts are null, never left out, so that every document of
// a command has the same fields.
#include "aLink.h"
#include "updater/CommandOutcome.h"
#include "updater/FirmwareVersion.h"
#include "updater/UpdaterApp_Discover.h"
#include "updater/UpdaterJson.h"

using json = JsonDocument;

namespace {

template <typename T>
json orNull(const std::optional<T>& value) {
  // An empty optional becomes JSON null, while a present 0 stays 0.
  return value ? json(*value) : json();
}

// Empty text counts as absent, so "" is written as null.
json textOrNull(const std::string& text) { return text.empty() ? json() : json(text); }

json hexOrNull(const std::optional<uint32_t>& serial) { return serial ? json(hex8Text(*serial)) : json(); }

json versionOrNull(const std::optional<uint32_t>& packed) {
  return packed ? json(FirmwareVersion::fromPacked(*packed).text()) : json();
}

// Each word as eight hex digits, in array order.
json words(const std::array<uint32_t, 4>& fingerprint) {
  json list = json::array();
  for (uint32_t word : fingerprint) list.push_back(hex8Text(word));
  return list;
}

}  // namespace

json fingerprintJson(const FingerprintOutcome& o) {
  // The fingerprint is null unless ok is set, even when words holds values.
  return {{"command", "fingerprint"},         {"serialPort", o.serialPort},
          {"chip", textOrNull(o.chip)},       {"fingerprint", o.ok ? words(o.words) : json()},
          {"result", o.ok ? "OK" : "FAILED"}, {"errors", o.errors}};
}

json downloadJson(const DownloadOutcome& o) {
  // A build of 0 means nothing was stored: then build, file, size and date are all null and result
  // is FAILED, whatever else the outcome holds.
  const bool stored = o.build != 0;
  return {{"command", "download"},
          {"serial", hex8Text(o.serial)},
          {"requestedBuild", orNull(o.requestedBuild)},
          {"build", stored ? json(o.build) : json()},
          {"file", stored ? textOrNull(o.file) : json()},
          {"size", stored ? json(o.size) : json()},
          {"date", stored ? textOrNull(o.date) : json()},
          {"result", stored ? "OK" : "FAILED"},
          {"errors", o.errors}};
}

json updateJson(const UpdateOutcome& o) {
  // routerSerial 0 is written as null; phase, installed, result and seconds are always written as
  // they stand.
  return {{"command", "update"},
          {"serial", hex8Text(o.serial)},
          {"routerSerial", o.routerSerial ? json(hex8Text(o.routerSerial)) : json()},
          {"transport", textOrNull(o.transport)},
          {"file", textOrNull(o.file)},
          {"build", orNull(o.build)},
          {"phase", o.phase},
          {"installed", o.installed},
          {"versionBefore", versionOrNull(o.versionBefore)},
          {"buildBefore", orNull(o.buildBefore)},
          {"versionAfter", versionOrNull(o.versionAfter)},
          {"buildAfter", orNull(o.buildAfter)},
          {"result", o.result},
          {"verdict", textOrNull(o.verdict)},
          {"seconds", o.seconds},
          {"errors", o.errors}};
}

json recoveryJson(const RecoveryOutcome& o) {
  // Every field is written even when absent, so a failed recovery has the same keys as a
  // successful one.
  return {{"command", "recover"},          {"serialPort", o.serialPort},
          {"chip", textOrNull(o.chip)},    {"fingerprint", o.fingerprint ? words(*o.fingerprint) : json()},
          {"serial", hexOrNull(o.serial)}, {"build", orNull(o.build)},
          {"file", textOrNull(o.file)},    {"result", o.result},
          {"seconds", o.seconds},          {"errors", o.errors}};
}
