// -G for one device, shared by the single-device command and a rack's.
#pragma once

#include <cstdint>

class UpdaterApp;
class CLI_Display;
struct UpdaterOptions;

// Downloads the build options name (-b; the latest without it) for the device
// into the store and, with --json, prints its document with the errors the
// display collected. Answers the build stored, 0 when none was.
uint32_t downloadForDevice(UpdaterApp& app, CLI_Display* display, uint32_t serial, const UpdaterOptions& options);
