// The command line of corelatch-sim --sdp.
#pragma once

#include <string>

#include "SimLiveloader.h"
#include "SimOptions.h"
#include "SimRomLine.h"
#include "SimSdp.h"

namespace sim {

struct SdpSettings {
  SdpSettings();

  SdpConfig config;
  std::string dumpDir, hidBus;
  unsigned hidVendor = 0x1FC9, hidProduct = 0x0130;
  RomLineOptions line;
  bool trace = false;
  LiveloaderOptions live;  // its entities come from liveDevice when given
  std::string liveDevice;
};

const OptionTable<SdpSettings>& sdpOptions();
std::string sdpHelp();

// The settings the arguments give; a bad one ends the program with status 2,
// --help prints the help and ends it with status 0.
SdpSettings sdpSettings(int argc, char** argv);

}  // namespace sim
