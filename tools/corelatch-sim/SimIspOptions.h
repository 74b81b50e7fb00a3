// The command line of corelatch-sim --isp.
#pragma once

#include <string>

#include "SimIsp.h"
#include "SimOptions.h"
#include "SimRomLine.h"

namespace sim {

struct IspSettings {
  IspConfig config;
  std::string dumpDir;
  std::string flashFile;
  RomLineOptions line;
  bool trace = false;
};

const OptionTable<IspSettings>& ispOptions();
std::string ispHelp();

// The settings the arguments give; a bad one ends the program with status 2,
// --help prints the help and ends it with status 0.
IspSettings ispSettings(int argc, char** argv);

}  // namespace sim
