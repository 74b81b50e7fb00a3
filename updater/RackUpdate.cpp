/*
 * Updates many devices in one run, using a pool of threads. linkGroups splits the devices into
 * groups whose members must run one after another; workers claim whole groups from a shared atomic
 * counter, so up to outcome.jobs groups run at once. Each device runs through its own UpdaterApp,
 * which writes to that device's RackDisplay view, and its result is stored at the device's place
 * in the list. printRackSummary and rackJson then read these results. A single UpdateInterrupt
 * covers the run, and a device not yet begun is marked STOPPED once a Ctrl-C has come.
 */
#include "updater/RackUpdate.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "aTime.h"
#include "updater/FirmwareVersion.h"
#include "updater/RackDisplay.h"
#include "updater/UpdateInterrupt.h"
#include "updater/UpdaterApp.h"

namespace {

// Devices that must go one after another: each direct device alone, those
// behind one router together, in the order they were asked for.
std::vector<std::vector<size_t>> linkGroups(const std::vector<RackDevice>& devices) {
  std::vector<std::vector<size_t>> groups;
  std::map<uint32_t, size_t> byRouter;
  for (size_t i = 0; i < devices.size(); ++i) {
    const uint32_t router = devices[i].routerSerial;
    // A device reached directly gets a group of its own.
    if (router == 0) {
      groups.push_back({i});
      continue;
    }
    auto found = byRouter.find(router);
    if (found == byRouter.end()) {
      // A router's group is created when its first device is seen: devices [A direct, B via R, C
      // via R, D direct] give groups {0}, {1,2}, {3}.
      byRouter[router] = groups.size();
      groups.push_back({i});
    } else {
      groups[found->second].push_back(i);
    }
  }
  return groups;
}

std::string versionCell(const std::optional<uint32_t>& version, const std::optional<uint32_t>& build) {
  // A missing version shows as "-"; when present, the build is added in parentheses.
  if (!version) return "-";
  std::string text = FirmwareVersion::fromPacked(*version).text();
  if (build) text += " (" + std::to_string(*build) + ")";
  return text;
}

std::string resultCell(const UpdateOutcome& o) {
  // Failure results are shown as given; "OK" is split into CURRENT (nothing installed) and
  // UPDATED.
  if (o.result != "OK") return o.result;
  return alreadyCurrent(o) ? "CURRENT" : "UPDATED";
}

}  // namespace

bool alreadyCurrent(const UpdateOutcome& o) { return o.result == "OK" && !o.installed; }

bool RackOutcome::ok() const {
  // This is true for an empty list.
  return std::all_of(devices.begin(), devices.end(), [](const UpdateOutcome& o) { return o.result == "OK"; });
}

RackOutcome updateRack(const UpdaterApp& app, const std::vector<RackDevice>& devices, const RackRequest& request) {
  RackOutcome outcome;
  outcome.devices.resize(devices.size());
  const std::vector<std::vector<size_t>> groups = linkGroups(devices);
  // The job count is clamped to between 1 and the number of groups: 4 jobs over 2 groups gives 2,
  // and 0 jobs gives 1. With no devices it is 0.
  outcome.jobs = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(request.jobs, 1)), groups.size()));
  std::vector<uint32_t> serials;
  for (const RackDevice& d : devices) serials.push_back(d.serial);
  const uint32_t begun = aTime_GetMSTicks();

  // One Ctrl-C handler for the whole run: each device's update sees the
  // request at its next block boundary, and a device not yet begun is not begun.
  UpdateInterrupt interrupt;
  // The notice is held so that the setNotice calls of each device's update cannot replace it.
  UpdateInterrupt::holdNotice(
      "Interrupted: every device stops after its block in flight and says what it is left doing; devices not yet "
      "begun are left alone (Ctrl-C again stops now).");
  RackDisplay display(serials, request.quiet);

  // Each index is written by exactly one thread, and the vector was sized beforehand, so the
  // references into outcome.devices need no lock.
  auto updateOne = [&](size_t i) {
    UpdateOutcome& result = outcome.devices[i];
    UpdaterDisplayInterface* view = display.device(i);
    // Checked only before a device starts; a device already running sees the Ctrl-C inside its own
    // update.
    if (UpdateInterrupt::requested()) {
      result.serial = devices[i].serial;
      result.routerSerial = devices[i].routerSerial;
      result.result = "STOPPED";
      result.verdict = "Update of [" + hex8Text(devices[i].serial) +
                       "] stopped before it began: nothing was written to the device; run the same command again.";
      displayPrint(view, kDisplayError, "%s", result.verdict.c_str());
      // The errors include the stop line that was just shown.
      result.errors = display.errorsOf(i);
      return;
    }
    setThreadDebugPrefix("[" + hex8Text(devices[i].serial) + "] ");
    // A separate app per device, sharing the server, store and CA file, with its output going to
    // this device's view.
    UpdaterApp one(app.serverUrl(), app.storeDirectory(), view);
    one.setCaFile(app.caFile());
    one.setUseUEIBytes(request.useUEIBytes);
    // The summary names the version each device ran before.
    one.setJsonOutput(true);
    one.Update_Firmware(devices[i].serial, request.build, request.birdFile, 0, devices[i].routerSerial,
                        request.overrideModel);
    // The whole outcome comes from the per-device app; its errors are then replaced by the lines
    // the view collected.
    result = one.lastUpdate();
    result.errors = display.errorsOf(i);
    // The prefix is cleared because this thread may go on to another device, or may be the calling
    // thread.
    setThreadDebugPrefix("");
  };

  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each group to exactly one worker, and a worker stops once the counter passes
    // the number of groups.
    for (size_t g = next.fetch_add(1); g < groups.size(); g = next.fetch_add(1))
      for (size_t i : groups[g]) updateOne(i);
  };
  std::vector<std::thread> workers;
  // jobs - 1 extra threads are started; the calling thread works as the last one.
  for (int j = 1; j < outcome.jobs; ++j) workers.emplace_back(worker);
  worker();
  for (std::thread& t : workers) t.join();
  // The display is finished before returning, so the summary is printed below the live lines.
  display.finish();
  outcome.seconds = (aTime_GetMSTicks() - begun) / 1000.0;
  return outcome;
}

void printRackSummary(UpdaterDisplayInterface* display, const RackOutcome& outcome) {
  displayPrint(display, kDisplayInfo, "%-10s %-16s %-16s %-8s %s", "Device", "Before", "After", "Result", "Time");
  for (const UpdateOutcome& o : outcome.devices)
    displayPrint(display, kDisplayInfo, "%-10s %-16s %-16s %-8s %.1f s", hex8Text(o.serial).c_str(),
                 versionCell(o.versionBefore, o.buildBefore).c_str(), versionCell(o.versionAfter, o.buildAfter).c_str(),
                 resultCell(o).c_str(), o.seconds);
  size_t failed = 0;
  // Counts every result other than "OK", which includes STOPPED.
  for (const UpdateOutcome& o : outcome.devices) failed += o.result != "OK";
  displayPrint(display, kDisplayInfo, "%zu devices, %zu failed or stopped, %.1f s with %d at a time",
               outcome.devices.size(), failed, outcome.seconds, outcome.jobs);
}

JsonDocument rackJson(const RackOutcome& outcome) {
  JsonDocument list = JsonDocument::array();
  for (const UpdateOutcome& o : outcome.devices) {
    JsonDocument entry = updateJson(o);
    // Each entry's "command" is removed because the document names one command, "rackUpdate", for
    // the whole run.
    entry.erase("command");
    entry["upToDate"] = alreadyCurrent(o);
    list.push_back(entry);
  }
  return {{"command", "rackUpdate"},
          {"jobs", outcome.jobs},
          {"devices", list},
          {"result", outcome.ok() ? "OK" : "FAILED"},
          {"seconds", outcome.seconds}};
}
