/*
 * For each readable device, finds the newest build its source offers and compares it with what the
 * device runs. findUpdates pings the update server once and, when it does not answer, reads the
 * local store's build lists instead. rankOf and newestOf turn version text and build numbers into
 * tuples compared by major, minor, patch, then build. The resulting UpdatesReport feeds both the
 * text table and the JSON document, so both show the same rows.
 */
#include "updater/DeviceUpdates.h"

#include <tuple>

#include "server/ServerCommClass.h"
#include "updater/BuildNumber.h"
#include "updater/FirmwareVersion.h"
#include "updater/UpdaterApp.h"

namespace {

using Rank = std::tuple<unsigned, unsigned, unsigned, uint32_t>;

// A version that does not parse ranks as 0.0.0, because parse leaves v untouched on failure; the
// build then decides among such entries.
Rank rankOf(const std::string& version, uint32_t build) {
  FirmwareVersion v;
  FirmwareVersion::parse(version, &v);
  return Rank{v.major, v.minor, v.patch, build};
}

// The newest of a list of builds: the highest version, then the highest build.
bool newestOf(const BuildList& list, std::string* version, uint32_t* build) {
  // any guards the comparison: version and build are read only after one entry has been taken, so
  // their starting values never count.
  bool any = false;
  for (const auto& [buildText, versionText] : list) {
    uint32_t number = 0;
    // Entries whose build text is not a number, or is 0, are skipped; if all are, the device
    // counts as not offered.
    if (!readBuildNumber(buildText, number) || number == 0) continue;
    // Only a strictly higher rank replaces, so ties keep the earlier entry; e.g. 2.12.4 (99528558)
    // beats 2.10.4 (99528100) on the minor, and 2.12.4 build 100 beats 2.12.4 build 99.
    if (!any || rankOf(versionText, number) > rankOf(*version, *build)) {
      *version = versionText;
      *build = number;
      any = true;
    }
  }
  return any;
}

}  // namespace

UpdatesReport findUpdates(UpdaterApp& app, const std::vector<DiscoveredDevice>& found) {
  UpdatesReport report;
  report.server = app.serverUrl();
  HttpSettings settings;
  settings.caFile = app.caFile();
  ServerCommClass comm(settings);
  // One ping decides the source for every device, so rows never mix server and store builds.
  report.fromServer = comm.ping(app.serverUrl().c_str());
  for (const DiscoveredDevice& d : found) {
    // Denied devices, devices that failed to read and devices without a serial number get no row
    // at all.
    if (d.denied || d.error != aErrNone || d.spec.serial_num == 0) continue;
    DeviceUpdate row;
    row.serial = d.spec.serial_num;
    row.version = FirmwareVersion{d.versionMajor, d.versionMinor, d.versionPatch}.text();
    row.build = d.build;
    BuildList list;
    // A device the server has no builds for is not an error: it is said in its row.
    if (report.fromServer)
      comm.GetBuildList(row.serial, list, app.serverUrl().c_str());
    else
      list = app.Get_BuildListLocal(row.serial);
    row.offered = newestOf(list, &row.newestVersion, &row.newestBuild);
    // Available only when the offered build ranks strictly higher than the running one; an equal
    // rank shows as current.
    row.available = row.offered && rankOf(row.newestVersion, row.newestBuild) > rankOf(row.version, row.build);
    report.devices.push_back(row);
  }
  return report;
}

void printUpdatesTable(UpdaterDisplayInterface* display, const UpdatesReport& report) {
  if (report.fromServer)
    displayPrint(display, kDisplayInfo, "Available Updates: (update server %s)", report.server.c_str());
  else
    displayPrint(display, kDisplayInfo,
                 "Available Updates: (the update server %s could not be reached: the newest builds in the store)",
                 report.server.c_str());
  if (report.devices.empty()) {
    displayPrint(display, kDisplayInfo, "    No devices found.");
    return;
  }
  displayPrint(display, kDisplayInfo, "    Device    Running (Build)          Newest (Build)           Update");
  // The text for a device with nothing offered depends on which source was asked.
  const char* unknown = report.fromServer ? "unknown to the server" : "none in the store";
  for (const DeviceUpdate& d : report.devices) {
    const std::string running = d.version + " (" + std::to_string(d.build) + ")";
    const std::string newest =
        d.offered ? d.newestVersion + " (" + std::to_string(d.newestBuild) + ")" : std::string(unknown);
    displayPrint(display, kDisplayInfo, "    %08X  %-23s  %-23s  %s", d.serial, running.c_str(), newest.c_str(),
                 !d.offered    ? "-"
                 : d.available ? "available"
                               : "current");
  }
}

JsonDocument updatesJson(const UpdatesReport& report) {
  JsonDocument list = JsonDocument::array();
  for (const DeviceUpdate& d : report.devices)
    list.push_back({{"serial", hex8Text(d.serial)},
                    {"version", d.version},
                    {"build", d.build},
                    {"newestVersion", d.offered ? JsonDocument(d.newestVersion) : JsonDocument()},
                    {"newestBuild", d.offered ? JsonDocument(d.newestBuild) : JsonDocument()},
                    {"updateAvailable", d.available}});
  // source is "server" or "store", matching the heading of the text table.
  return {{"command", "updates"},
          {"source", report.fromServer ? "server" : "store"},
          {"server", report.server},
          {"devices", list}};
}
