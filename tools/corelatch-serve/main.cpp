// corelatch-serve: one device, served to any number of client processes.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "OpenReason.h"
#include "aLink.h"
#include "aTime.h"

namespace {

// Printed by --help. It also documents the output lines main prints, so the two must change
// together.
const char kUsage[] =
    "Usage: corelatch-serve --serial HEX (--usb | --tcp ADDRESS:PORT | --port PATH [--baud N])\n"
    "                       [--listen ADDRESS]\n"
    "Opens one CoreLatch device and serves its link to other programs through a link\n"
    "sharing server until Ctrl-C (or SIGTERM).\n"
    "\n"
    "  --serial HEX          the device's serial number, hexadecimal\n"
    "  --usb                 the device is attached over USB\n"
    "  --tcp ADDRESS:PORT    the device is reached over TCP/IP\n"
    "  --port PATH           the device is on a serial port (framed packets)\n"
    "  --baud N              its rate in bits per second (default 115200)\n"
    "  --listen ADDRESS      serve on this IPv4 interface instead of 127.0.0.1 and answer\n"
    "                        discovery probes from other hosts\n"
    "  --help                print this text\n"
    "\n"
    "By default the server listens on 127.0.0.1 only: only programs on this host can use\n"
    "the device. With --listen ANYONE WHO CAN REACH THE PORT CAN DRIVE THE DEVICE; there\n"
    "is no authentication. Use it only on a network you trust.\n"
    "\n"
    "Standard output: \"serving SERIAL on ADDRESS port PORT\", a line saying how clients\n"
    "find the server, then \"stopped\" when it ends. Exit status 0 after Ctrl-C, 1 when\n"
    "the device cannot be opened or served.\n";

// Written by the SIGINT/SIGTERM handler and polled by main's sleep loop; volatile sig_atomic_t
// makes the handler's store visible to that loop.
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Writes one prefixed line to stderr and returns exit status 1, so callers can end with return
// fail(...).
int fail(const std::string& message) {
  fprintf(stderr, "corelatch-serve: %s\n", message.c_str());
  return 1;
}

// Accepts one to eight hex digits with nothing after them, so the value always fits in 32 bits.
// For example, "1A2B" gives 0x1A2B, while "1A2G" fails at the check on *end.
bool parseHex(const char* text, uint32_t* value) {
  char* end = nullptr;
  if (!text || !*text || strlen(text) > 8) return false;
  unsigned long v = strtoul(text, &end, 16);
  if (*end) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The address stays in the network byte order that inet_pton leaves in in_addr and is passed on
// unchanged.
bool parseAddress(const std::string& text, uint32_t* address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t serial = 0;
  bool haveSerial = false;
  enum { None, Usb, Tcp, Port } kind = None;
  std::string tcp, portName, listen;
  uint32_t baud = 115200;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that takes a value matches only when another argument follows it. Otherwise it
    // falls through to the unknown-or-incomplete error.
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--serial" && hasValue) {
      if (!parseHex(argv[++i], &serial)) return fail(std::string("not a hexadecimal serial number: ") + argv[i]);
      haveSerial = true;
    } else if (a == "--usb") {
      // Each of --usb, --tcp and --port overwrites kind, so the last one given wins.
      kind = Usb;
    } else if (a == "--tcp" && hasValue) {
      kind = Tcp;
      tcp = argv[++i];
    } else if (a == "--port" && hasValue) {
      kind = Port;
      portName = argv[++i];
    } else if (a == "--baud" && hasValue) {
      char* end = nullptr;
      unsigned long v = strtoul(argv[++i], &end, 10);
      // Rejects trailing text, zero, and rates above 230400. For example, "9600" passes, while
      // "9600x" stops at the x.
      if (*end || v == 0 || v > 230400) return fail(std::string("not a baud rate: ") + argv[i]);
      baud = static_cast<uint32_t>(v);
    } else if (a == "--listen" && hasValue) {
      listen = argv[++i];
    } else {
      return fail("unknown or incomplete option " + a + " (see --help)");
    }
  }
  if (!haveSerial || kind == None) return fail("name the device: --serial HEX and one of --usb, --tcp, --port");

  int32_t device = 0;
  if (kind == Usb) {
    device = aLink_CreateUSB(serial);
  } else if (kind == Tcp) {
    const size_t colon = tcp.rfind(':');
    uint32_t address = 0;
    const unsigned long port = colon == std::string::npos ? 0 : strtoul(tcp.c_str() + colon + 1, nullptr, 10);
    if (colon == std::string::npos || !parseAddress(tcp.substr(0, colon), &address) || port == 0 || port > 65535)
      return fail("--tcp needs ADDRESS:PORT, not " + tcp);
    device = aLink_CreateTCPIP(serial, address, static_cast<uint32_t>(port));
  } else {
    device = aLink_CreateSerial(serial, portName.c_str(), baud);
  }
  char serialText[16];
  // The serial as eight uppercase hex digits, the same form used by the output and error lines.
  snprintf(serialText, sizeof serialText, "%08X", serial);
  // A zero handle means the open failed. The reason is then chosen by how the device was to be
  // reached.
  if (device == 0) {
    const std::string why = kind == Usb   ? usbOpenReason(serial)
                            : kind == Tcp ? tcpOpenReason(tcp)
                                          : serialOpenReason(portName);
    return fail(std::string("cannot open device ") + serialText + why);
  }

  // With no --listen, the server gets interface address 0 and localOnly 1. --listen replaces these
  // with the parsed address and 0.
  uint32_t interfaceAddress = 0;
  uint8_t localOnly = 1;
  if (!listen.empty()) {
    if (!parseAddress(listen, &interfaceAddress)) {
      aLink_Destroy(&device);
      return fail("--listen needs an IPv4 address, not " + listen);
    }
    localOnly = 0;
  }
  uint16_t port = 0;
  // port and interfaceAddress go in by pointer and are printed afterwards, so the lines below show
  // whatever this call leaves in them.
  int32_t client = aLink_CreateServer(device, &port, &interfaceAddress, localOnly);
  if (client == 0) {
    // A failed serve leaves the device link with us.
    aLink_Destroy(&device);
    return fail(std::string("cannot serve device ") + serialText + " (it did not answer through the server)");
  }
  // where keeps "?" if inet_ntop fails.
  char where[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = interfaceAddress;
  inet_ntop(AF_INET, &a, where, sizeof where);

  // The handlers are installed only once the server is up. A signal before this point ends the
  // process with the default action.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  printf("serving %s on %s port %u\n", serialText, where, unsigned(port));
  printf(
      "clients connect with aLink_CreateClient(%s, %u) or find it with a sharing-server "
      "(beacon) discovery %s\n",
      where, unsigned(port), localOnly ? "on this host" : "on the network");
  if (!localOnly) printf("warning: anyone who can reach %s port %u can drive the device\n", where, unsigned(port));
  // The explicit flush makes the lines reach a pipe or file now, since nothing else is written
  // until the loop ends.
  fflush(stdout);

  while (!gStop) aTime_MSSleep(100);
  aLink_Destroy(&client);
  printf("stopped\n");
  return 0;
}
