// Discovery (corelatch.find, corelatch.find_one) and the LinkSpec type.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "LinkSpecType.h"
#include "aDiscovery.h"

namespace clpy {

namespace {

// One row per transport name accepted from Python; transportName and transportType both scan this
// table, so a row added here becomes both parseable and printable.
struct Transport {
  const char* name;
  int32_t type;
};
const Transport kTransports[] = {{"USB", USB},
                                 {"TCPIP", TCPIP},
                                 {"SERIAL", SERIAL},
                                 {"AETHER", AETHER},
                                 {"AETHER_USB", AETHER_USB},
                                 {"AETHER_TCPIP", AETHER_TCPIP},
                                 {"AETHER_SERIAL", AETHER_SERIAL}};

// Types absent from the table come back as "UNKNOWN(n)", so fromC never fails on a device spec,
// but that text fails transportType if the spec is later converted back with toC.
std::string transportName(int32_t type) {
  for (const Transport& t : kTransports)
    if (t.type == type) return t.name;
  return "UNKNOWN(" + std::to_string(type) + ")";
}

// The transports whose specs carry an IPv4 address and port; fromC and toC fill address and port
// only for these, and only SERIAL gets the serial port fields.
bool isNetwork(int32_t type) { return type == TCPIP || type == AETHER || type == AETHER_USB || type == AETHER_TCPIP; }

// Enumeration callback: ref is the std::vector<linkSpec> that find passes in, and each spec is
// copied into it by value. It touches only that C++ vector, so it can run while the GIL is
// released.
uint8_t collect(const linkSpec* spec, bool* found, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *found = true;
  return 1;
}

}  // namespace

// Exact, case-sensitive match against the table, so "usb" is rejected; the error lists every known
// name, e.g. one of USB, TCPIP, SERIAL and so on.
int32_t transportType(const std::string& name) {
  for (const Transport& t : kTransports)
    if (name == t.name) return t.type;
  std::string known;
  // The separator is skipped only before the first name.
  for (const Transport& t : kTransports) known += std::string(known.empty() ? "" : ", ") + t.name;
  throw py::value_error("unknown transport \"" + name + "\" (one of " + known + ")");
}

// Fields that do not apply to the transport keep their PySpec defaults, so repr shows address and
// port only for network specs and serial_port only for serial ones.
PySpec PySpec::fromC(const linkSpec& spec) {
  PySpec s;
  s.transport = transportName(spec.type);
  s.serial = spec.serial_num;
  s.model = spec.model;
  s.module = spec.module;
  s.router = spec.router;
  s.routerSerial = spec.router_serial_num;
  if (isNetwork(spec.type)) {
    in_addr a{};
    a.s_addr = spec.ip_address;
    // Starts empty, so a failing inet_ntop leaves address as an empty string.
    char text[INET_ADDRSTRLEN] = "";
    // s_addr holds the address in network byte order, which is what inet_ntop expects, so the
    // dotted text matches the address the device reported.
    inet_ntop(AF_INET, &a, text, sizeof text);
    s.address = text;
    s.port = spec.ip_port;
  } else if (spec.type == SERIAL) {
    // strnlen bounds the length by the array size, so a name that fills the array without a
    // terminator still stops at the array's end.
    s.serialPort = std::string(spec.serial_port, strnlen(spec.serial_port, sizeof spec.serial_port));
    s.baudRate = spec.baud_rate;
  }
  return s;
}

linkSpec PySpec::toC() const {
  // Value-initialised, so every field not set below is zero, including the byte after the copied
  // serial port name.
  linkSpec spec{};
  spec.type = transportType(transport);
  spec.serial_num = serial;
  spec.model = model;
  spec.module = module;
  spec.router = router;
  spec.router_serial_num = routerSerial;
  if (isNetwork(spec.type)) {
    in_addr a{};
    if (inet_pton(AF_INET, address.empty() ? "127.0.0.1" : address.c_str(), &a) != 1)
      throw py::value_error("LinkSpec: \"" + address + "\" is not an IPv4 address");
    spec.ip_address = a.s_addr;
    spec.ip_port = port;
  } else if (spec.type == SERIAL) {
    // The name must be strictly shorter than the array so the zero byte left by spec{} still ends
    // it.
    if (serialPort.size() >= sizeof spec.serial_port)
      throw py::value_error("LinkSpec: serial port name longer than 99 characters");
    std::memcpy(spec.serial_port, serialPort.data(), serialPort.size());
    spec.baud_rate = baudRate;
  } else if (spec.type == USB) {
    spec.usb_id = serial;
  }
  return spec;
}

std::string PySpec::repr() const {
  char serialText[16];
  // The serial is shown as eight upper-case hex digits, e.g. 0x0012ABCD.
  snprintf(serialText, sizeof serialText, "0x%08X", serial);
  std::string r = "LinkSpec(transport='" + transport + "', serial=" + serialText + ", model=" + std::to_string(model) +
                  ", module=" + std::to_string(module);
  // Optional parts appear only when set: router when nonzero, address and port when address is
  // non-empty, serial port and baud rate when serial_port is non-empty; routerSerial is never
  // shown.
  if (router) r += ", router=" + std::to_string(router);
  if (!address.empty()) r += ", address='" + address + "', port=" + std::to_string(port);
  if (!serialPort.empty()) r += ", serial_port='" + serialPort + "', baud_rate=" + std::to_string(baudRate);
  return r + ")";
}

// Compares every field, including routerSerial, which repr leaves out.
bool PySpec::operator==(const PySpec& o) const {
  return transport == o.transport && serial == o.serial && model == o.model && module == o.module &&
         router == o.router && routerSerial == o.routerSerial && address == o.address && port == o.port &&
         serialPort == o.serialPort && baudRate == o.baudRate;
}

void registerDiscovery(py::module_& m) {
  // __hash__ hashes the repr, so equal specs hash equal, while specs that differ only in
  // routerSerial share a hash yet compare unequal.
  py::class_<PySpec>(m, "LinkSpec",
                     "How to reach one device: transport (\"USB\", \"TCPIP\", \"SERIAL\", \"AETHER\"...), "
                     "serial number, model and module address, and the transport's own fields.")
      .def(py::init([](const std::string& transport, uint32_t serial, uint32_t model, uint32_t module, uint32_t router,
                       uint32_t routerSerial, const std::string& address, uint32_t port, const std::string& serialPort,
                       uint32_t baudRate) {
             PySpec s;
             transportType(transport);  // an unknown name fails here, not at connect
             s.transport = transport;
             s.serial = serial;
             s.model = model;
             s.module = module;
             s.router = router;
             s.routerSerial = routerSerial;
             s.address = address;
             s.port = port;
             s.serialPort = serialPort;
             s.baudRate = baudRate;
             // Also rejects a serial port name too long for the C array; the built linkSpec is
             // discarded.
             s.toC();  // so is a bad address
             return s;
           }),
           py::kw_only(), py::arg("transport") = "USB", py::arg("serial") = 0, py::arg("model") = 0,
           py::arg("module") = 0, py::arg("router") = 0, py::arg("router_serial") = 0, py::arg("address") = "",
           py::arg("port") = 0, py::arg("serial_port") = "", py::arg("baud_rate") = 0)
      .def_readwrite("transport", &PySpec::transport)
      .def_readwrite("serial", &PySpec::serial)
      .def_readwrite("model", &PySpec::model)
      .def_readwrite("module", &PySpec::module)
      .def_readwrite("router", &PySpec::router)
      .def_readwrite("router_serial", &PySpec::routerSerial)
      .def_readwrite("address", &PySpec::address)
      .def_readwrite("port", &PySpec::port)
      .def_readwrite("serial_port", &PySpec::serialPort)
      .def_readwrite("baud_rate", &PySpec::baudRate)
      .def("__repr__", &PySpec::repr)
      .def(
          "__eq__", [](const PySpec& a, const PySpec& b) { return a == b; }, py::is_operator())
      .def("__hash__", [](const PySpec& s) { return py::hash(py::str(s.repr())); });

  m.def(
      "find",
      [](const std::string& transport) {
        // Parsed before the GIL is released, so a bad name raises ValueError without starting a
        // search.
        const int32_t type = transportType(transport);
        std::vector<linkSpec> found;
        {
          // The search can take seconds, about two for TCPIP, so other Python threads run
          // meanwhile.
          py::gil_scoped_release release;
          aDiscovery_EnumerateModules(type, collect, &found, 0);
        }
        std::vector<PySpec> out;
        // Converted after the GIL is back; a search that finds nothing gives an empty result, not
        // an error.
        for (const linkSpec& s : found) out.push_back(PySpec::fromC(s));
        return out;
      },
      py::arg("transport") = "USB",
      "The devices a search of the transport finds, one LinkSpec each. TCPIP searches every network "
      "interface by multicast and waits for replies for about two seconds.");

  m.def(
      "find_one",
      [](uint32_t serial, const std::string& transport) {
        const int32_t type = transportType(transport);
        // aDiscovery_FindModule gives the spec or null, and null is the not-found case below.
        linkSpec* spec = nullptr;
        {
          py::gil_scoped_release release;
          spec = aDiscovery_FindModule(type, serial, 0);
        }
        if (!spec) {
          char text[64];
          snprintf(text, sizeof text, "find_one: no device with serial number 0x%08X on %s", serial, transport.c_str());
          // Raised as CallError with aErrNotFound, which the error translator maps to the class
          // for that code; the message shows the serial in hex.
          throw CallError(aErrNotFound, text);
        }
        // Copied into the Python value before the library's spec is destroyed, so nothing returned
        // refers to it.
        PySpec s = PySpec::fromC(*spec);
        aLinkSpec_Destroy(&spec);
        return s;
      },
      py::arg("serial"), py::arg("transport") = "USB",
      "The device with the serial number; NotFound when the search does not find it.");
}

}  // namespace clpy
