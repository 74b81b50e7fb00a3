/*
 * Builds the end of a "cannot open device" error line for each way of reaching a device: USB,
 * serial port or TCP/IP. The USB text first asks discovery which serials this user was denied,
 * then whether the serial can be found at all, and only then blames silence or another program.
 * The serial-port text turns the errno the stream layer reports for the port into advice. The TCP
 * text carries only the address it was given.
 */
#include "OpenReason.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "aDiscovery.h"
#include "aStream.h"

std::string usbOpenReason(uint32_t serial) {
  std::vector<uint32_t> denied(aDISCOVERY_MAX_USB);
  uint32_t count = 0;
  // The buffer holds the most USB entries discovery can report, so the call can fill it
  // completely.
  const aErr err = aDiscovery_ListDeniedUSB(denied.data(), static_cast<uint32_t>(denied.size()), &count);
  // A permission error from the listing itself counts as denied even when the serial is not in the
  // returned list.
  bool isDenied = err == aErrPermission;
  // The loop is bounded by the vector size as well as by count, so a count larger than the buffer
  // never reads past it.
  for (uint32_t i = 0; i < count && i < denied.size(); ++i) isDenied = isDenied || denied[i] == serial;
  if (isDenied)
    return ": permission denied on USB (install the udev rule 60-corelatch.rules, add your user to the plugdev "
           "group, log in again and replug the device)";
  // The found spec is needed only as proof that the device is on the bus, so it is released at
  // once.
  linkSpec* found = aDiscovery_FindModule(USB, serial, 0);
  if (!found) return ": not found on USB (is it plugged in? Updater -D lists the devices this user can reach)";
  aLinkSpec_Destroy(&found);
  return ": it is on USB but did not answer, or another program holds it (close that program and try again)";
}

std::string serialOpenReason(const std::string& port) {
  const int problem = aStream_SerialPortProblem(port.c_str());
  std::string text = " on " + port + ": ";
  // Case 0 means the port itself opened, so the device, not the port, is blamed.
  switch (problem) {
    case 0:
      return text + "the port opened but the device did not answer (is it the right port, and the device on?)";
    case ENOENT:
      return text + std::strerror(problem) + " (check the port name; ls /dev/ttyUSB* /dev/ttyACM* lists them)";
    case EACCES:
    case EPERM:
      return text + std::strerror(problem) +
             " (add your user to the group that owns the port, dialout or plugdev, and log in again)";
    case EBUSY:
      return text + std::strerror(problem) + " (another program holds it: close that program first)";
    case ENOTTY:
      return text + "not a serial port";
    default:
      return text + std::strerror(problem);
  }
}

std::string tcpOpenReason(const std::string& where) {
  return " at " + where + ": no answer (is the device on, and the address and port right?)";
}
