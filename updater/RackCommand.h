// -U (and -G -U) of several devices: -d S1,S2,... or --all.
#pragma once

class CLI_Display;
class UpdaterApp;
struct UpdaterOptions;

// The exit status: 0 when every device ends up on its build, else 1.
int runRackCommand(UpdaterApp& app, CLI_Display* display, const UpdaterOptions& options);
