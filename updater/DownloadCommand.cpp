/*
 * Runs -G for one device through UpdaterApp and, with --json, prints the outcome the app recorded,
 * adding the requested build and the error lines the display collected.
 */
#include "updater/DownloadCommand.h"

#include "updater/BuildNumber.h"
#include "updater/CommandOutcome.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterJson.h"
#include "updater/UpdaterOptions.h"

uint32_t downloadForDevice(UpdaterApp& app, CLI_Display* display, uint32_t serial, const UpdaterOptions& options) {
  const uint32_t build = app.Download_Firmware(serial, options.buildText, options.overrideModel, false);
  if (options.json) {
    DownloadOutcome outcome = app.lastDownload();
    uint32_t requested = 0;
    // Build 0 (-b 0, or -b with no number) asks for the latest, as no -b does.
    if (readBuildNumber(options.buildText, requested) && requested != 0) outcome.requestedBuild = requested;
    outcome.errors = display->takeErrors();
    printJson(downloadJson(outcome));
  }
  return build;
}
