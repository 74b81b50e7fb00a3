// Why the device named on the command line could not be opened, and what to
// do about it, in the words of one error line: each text follows
// "cannot open device SERIAL" and brings its own ": " or " on ".
#pragma once

#include <cstdint>
#include <string>

// After a failed USB open of the device: denied access, not on the bus, or
// held by another program.
std::string usbOpenReason(uint32_t serial);
// After a failed open on the serial port: what the system says of the port.
std::string serialOpenReason(const std::string& port);
// After a failed TCP/IP open of the device at address:port.
std::string tcpOpenReason(const std::string& where);
