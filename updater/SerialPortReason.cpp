/*
 * Asks the stream layer what stops a named serial port from opening, and turns the system error
 * into one line for the user, with advice for access and busy errors.
 */
#include "updater/SerialPortReason.h"

#include <cerrno>
#include <cstring>

#include "aStream.h"
#include "updater/UpdaterDisplay.h"

std::string serialPortReason(const std::string& port) {
  // An empty name or "USB" gives an empty line without probing any port.
  if (port.empty() || port == "USB") return std::string();
  const int problem = aStream_SerialPortProblem(port.c_str());
  if (problem == 0) return std::string();
  std::string line = "Cannot open serial port " + port + ": " + std::strerror(problem);
  // Both EACCES and EPERM get the group advice.
  if (problem == EACCES || problem == EPERM)
    line += " (add your user to the group that owns the port, dialout or plugdev, and log in again)";
  else if (problem == EBUSY)
    line += " (another program holds it: close that program first)";
  return line;
}

void printSerialPortReason(UpdaterDisplayInterface* display, const std::string& port) {
  const std::string line = serialPortReason(port);
  if (!line.empty()) displayPrint(display, kDisplayError, "%s", line.c_str());
}
