// --json: the output of a command as one JSON document on standard output, for
// scripts and inventory tools. The fields are those of the human table.
#include <cstdio>
#include <string>

#include "server/ServerCommClass.h"
#include "updater/BuildNumber.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterApp_Discover.h"
#include "updater/UpdaterJson.h"

using json = JsonDocument;

namespace {

// Decimal digits alone that fit 32 bits.
bool isBuildNumber(const std::string& text, uint32_t& build) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && readBuildNumber(text, build);
}

}  // namespace

std::string hex8Text(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string searchedTransportName(int32_t transport) {
  // Neither transport named: both were searched.
  return transport == USB || transport == TCPIP ? transportName(transport) : "USB+TCPIP";
}

void printJson(const json& document) {
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void UpdaterApp::printDeviceJson(const std::vector<DiscoveredDevice>& list, int32_t searched, uint32_t routerSerial) {
  json devices = json::array();
  for (const DiscoveredDevice& d : list) {
    const linkSpec& s = d.spec;
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u", unsigned(d.versionMajor), unsigned(d.versionMinor),
                  unsigned(d.versionPatch));
    json row = {
        {"serial", hex8Text(s.serial_num)},
        {"module", s.module},
        {"router", s.router},
        {"model", s.model},
        {"modelName", rowModelName(d)},
        {"version", version},
        {"build", d.build},
        {"name", d.deviceName},
        {"transport", transportName(s.type)},
        {"address", s.type == TCPIP ? json(ipAddressText(s.ip_address)) : json(nullptr)},
        {"port", s.type == TCPIP ? json(s.ip_port) : json(nullptr)},
        // "error" is a text wherever it appears; the number has a name of its own.
        {"errorCode", int(d.error)},
        {"errorName", aError_GetErrorText(d.error)},
    };
    // Not read at all: what stopped it, in words.
    if (d.denied) {
      row["serial"] = d.spec.serial_num ? json(hex8Text(s.serial_num)) : json(nullptr);
      row["error"] = kDeniedText;
    }
    if (s.router_serial_num != 0 && s.router_serial_num != s.serial_num) {
      row["routerSerial"] = hex8Text(s.router_serial_num);
      row["busAddress"] = d.busAddress;
    }
    devices.push_back(row);
  }
  json document = {{"command", "discover"}, {"transport", searchedTransportName(searched)}};
  if (routerSerial != 0) document["routerSerial"] = hex8Text(routerSerial);
  document["devices"] = devices;
  printJson(document);
  printDeniedHint(display_, list);
}

void UpdaterApp::printBuildJson(const BuildList& list, uint32_t serial, bool local) {
  json builds = json::array();
  for (const BuildEntry& entry : ServerCommClass::sortBuildsByVersion(list)) {
    // A build is a number wherever it appears; a listed name that is none
    // (a file "beta.bird" in the store) keeps its text in "name" alone.
    uint32_t build = 0;
    const bool numbered = isBuildNumber(entry.first, build);
    builds.push_back({{"build", numbered ? json(build) : json()},
                      {"name", entry.first},
                      {"version", entry.second.empty() ? json() : json(entry.second)}});
  }
  printJson({{"command", "builds"},
             {"serial", hex8Text(serial)},
             {"source", local ? "store" : "server"},
             {"builds", builds}});
}
