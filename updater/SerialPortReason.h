// Why a serial port named on the command line cannot be used, in words a user
// can act on, for the line that follows a command's own failure message.
#pragma once

#include <string>

// "Cannot open serial port PATH: <the system's reason>", with what to do when
// the reason is access; empty when the port opens (the failure was elsewhere)
// or names the USB boot ROM ("USB").
std::string serialPortReason(const std::string& port);

class UpdaterDisplayInterface;
// That line at the error level, when there is one.
void printSerialPortReason(UpdaterDisplayInterface* display, const std::string& port);
