// --json: the output of a command as one JSON document on standard output, for
// scripts and inventory tools. The fields are those of the human table.
#include <cstdio>
#include <string>

#include "server/ServerCommClass.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterApp_Discover.h"
#include "updater/UpdaterJson.h"

using json = JsonDocument;

std::string hex8Text(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

void printJson(const json& document) {
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void UpdaterApp::printDeviceJson(const std::vector<DiscoveredDevice>& list, int32_t transport) {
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
        {"error", int(d.error)},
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
  printJson({{"transport", transportName(transport)}, {"devices", devices}});
  printDeniedHint(display_, list);
}

void UpdaterApp::printBuildJson(const BuildList& list, uint32_t serial, bool local) {
  json builds = json::array();
  for (const BuildEntry& entry : ServerCommClass::sortBuildsByVersion(list))
    builds.push_back({{"build", entry.first}, {"version", entry.second}});
  printJson({{"serial", hex8Text(serial)}, {"source", local ? "store" : "server"}, {"builds", builds}});
}
