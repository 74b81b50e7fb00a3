// corelatch.LinkSpec: the link specifier as a small value type with Python
// fields (transport as text, address as a dotted IPv4 address).
#pragma once

#include <cstdint>
#include <string>

#include "Bindings.h"

namespace clpy {

struct PySpec {
  std::string transport = "USB";
  uint32_t serial = 0;
  uint32_t model = 0;
  uint32_t module = 0;
  uint32_t router = 0;
  uint32_t routerSerial = 0;
  std::string address;     // network transports: dotted IPv4
  uint32_t port = 0;       // network transports
  std::string serialPort;  // SERIAL
  uint32_t baudRate = 0;   // SERIAL

  static PySpec fromC(const linkSpec& spec);
  // Raises ValueError for an unknown transport or address.
  linkSpec toC() const;
  std::string repr() const;
  bool operator==(const PySpec& o) const;
};

// "USB" -> USB; ValueError for a name the library does not know.
int32_t transportType(const std::string& name);

}  // namespace clpy
