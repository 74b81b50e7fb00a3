// corelatch.Module and corelatch.Link: connect, disconnect, reconnect, context
// managers, the module queries, factory data and raw packets.
#include <set>
#include <vector>

#include "LinkSpecType.h"
#include "ModuleHandle.h"

namespace clpy {

namespace {

using GilFree = py::call_guard<py::gil_scoped_release>;

// Reads the current configuration and writes it back with both enabled and fallback set to
// sharing; a failed read is answered without writing anything.
aErr applySharing(CoreLatch::Module& m, bool sharing) {
  CoreLatch::aEtherConfig config;
  aErr err = m.getConfig(&config);
  if (err != aErrNone) return err;
  config.enabled = sharing;
  config.fallback = sharing;
  return m.setConfig(config);
}

// Connects by serial number (a search of the transport) or by LinkSpec.
std::unique_ptr<PyModule> connectModule(const py::object& target, const std::string& transport, unsigned address,
                                        unsigned model, bool networking, bool sharing) {
  // Accepts only even addresses in 2..254: 0, 3 and 256 are each rejected before any module is
  // built.
  if (address == 0 || address % 2 || address > 254) throw py::value_error("address must be even, 2..254");
  if (model > 255) throw py::value_error("model must be 0..255");
  CoreLatch::Module module(static_cast<unsigned char>(address), networking, static_cast<unsigned char>(model));
  // Sharing is applied to the still unconnected module, before either connect path runs.
  check(applySharing(module, sharing), "connect");
  aErr err;
  // A LinkSpec is tested first and any Python int is taken as a serial number; anything else is a
  // TypeError.
  if (py::isinstance<PySpec>(target)) {
    const linkSpec spec = target.cast<PySpec>().toC();
    // The GIL is released only after every Python argument has been turned into a C value, and it
    // is held again when the block ends.
    py::gil_scoped_release release;
    err = module.connectFromSpec(spec);
  } else if (py::isinstance<py::int_>(target)) {
    // A serial number must fit in 32 bits; a larger or negative int raises in toUnsigned.
    const auto serial = static_cast<unsigned>(toUnsigned(target, 0xFFFFFFFFu, "connect"));
    const int32_t type = transportType(transport);
    py::gil_scoped_release release;
    err = module.discoverAndConnect(static_cast<linkType>(type), serial);
  } else {
    throw py::type_error("connect: expected a serial number or a LinkSpec");
  }
  check(err, "connect");
  // The connected Module is moved into the wrapper, whose constructor adds it to liveModules.
  return std::make_unique<PyModule>(std::move(module));
}

// Raises CallError (aErrConnection) once the wrapper has been closed.
CoreLatch::Module& mod(PyModule& m) { return m.get(); }

// Every Module and Link object alive (changed with the GIL held).
std::set<PyModule*>& liveModules() {
  // Allocated once and never deleted, so the set stays usable by destructors and _close_all
  // however late in teardown they run.
  static auto* live = new std::set<PyModule*>();
  return *live;
}

// Copies only the first n bytes of v; n must not exceed v.size().
py::bytes bytesOf(const std::vector<unsigned char>& v, unsigned n) {
  return py::bytes(reinterpret_cast<const char*>(v.data()), n);
}

struct PyLink;
std::set<PyLink*>& liveLinks() {
  static auto* live = new std::set<PyLink*>();
  return *live;
}

// Owns a copy-constructed Link on the heap and is in liveLinks from construction to destruction;
// once close has emptied held, every use through link() raises CallError.
struct PyLink {
  explicit PyLink(const CoreLatch::Link& l) : held(std::make_unique<CoreLatch::Link>(l)) { liveLinks().insert(this); }
  // The new object registers its own address; the moved-from one stays registered until its
  // destructor removes it, and its close then finds held already empty.
  PyLink(PyLink&& other) noexcept : held(std::move(other.held)) { liveLinks().insert(this); }
  PyLink(const PyLink&) = delete;
  PyLink& operator=(const PyLink&) = delete;
  ~PyLink() {
    // Removed from the set before closing, so _close_all can never reach an object that is being
    // destroyed.
    liveLinks().erase(this);
    close();
  }
  void close() {
    // The Link is destroyed without the GIL held, so other Python threads keep running during its
    // teardown.
    py::gil_scoped_release release;
    held.reset();
  }
  CoreLatch::Link& link() {
    if (!held) throw CallError(aErrConnection, "the link was closed at exit");
    return *held;
  }
  std::unique_ptr<CoreLatch::Link> held;
};

}  // namespace

PyModule::PyModule(CoreLatch::Module m) : module(std::make_unique<CoreLatch::Module>(std::move(m))) {
  liveModules().insert(this);
}

PyModule::~PyModule() {
  liveModules().erase(this);
  close();
}

void PyModule::close() {
  {
    // Only the module's destruction runs without the GIL; streams is cleared after the scope ends,
    // with the GIL held again and the module already gone.
    py::gil_scoped_release release;
    module.reset();
  }
  streams.clear();
}

CoreLatch::Module& PyModule::get() {
  if (!module) throw CallError(aErrConnection, "the module was closed at exit");
  return *module;
}

void registerConnection(py::module_& m) {
  // Links are closed first, then modules; each closed wrapper stays alive but raises CallError on
  // any later use.
  m.def(
      "_close_all",
      [] {
        // Copies: closing does not change the sets, but stays safe if it did.
        for (PyLink* l : std::set<PyLink*>(liveLinks())) l->close();
        for (PyModule* p : std::set<PyModule*>(liveModules())) p->close();
      },
      "Closes every Module and Link still open; run at interpreter exit.");
  py::class_<PyLink>(m, "Link", "One connection to one device, opened from a LinkSpec.")
      .def_static(
          "connect",
          [](const PySpec& spec, bool sharing) {
            const linkSpec c = spec.toC();
            // The Link is built from the converted spec, and sharing is written into its
            // configuration before connect, which is the step that opens it.
            PyLink l{CoreLatch::Link(c, "Link")};
            CoreLatch::Link& link = l.link();
            CoreLatch::aEtherConfig config;
            link.getConfig(&config);
            config.enabled = sharing;
            config.fallback = sharing;
            check(link.setConfig(config), "connect");
            aErr err;
            {
              py::gil_scoped_release release;
              err = link.connect();
            }
            check(err, "connect");
            // Returned by value: pybind11 moves it into the Python object, and the move
            // constructor registers that new address.
            return l;
          },
          py::arg("spec"), py::kw_only(), py::arg("sharing") = true, "A connected Link to the LinkSpec's device.")
      .def(
          "disconnect", [](PyLink& self) { check(self.link().disconnect(), "disconnect"); }, GilFree())
      .def(
          "reconnect",
          [](PyLink& self) {
            // The result of disconnect is ignored, so reconnect also works on a link that was not
            // connected; only the connect error raises.
            self.link().disconnect();
            check(self.link().connect(), "reconnect");
          },
          GilFree(), "Closes the connection if open and opens it again.")
      .def_property_readonly("connected", [](PyLink& self) { return self.link().isConnected(); })
      .def_property_readonly("spec",
                             [](PyLink& self) {
                               // Zero-initialised before the library fills it.
                               linkSpec spec{};
                               check(self.link().getLinkSpecifier(&spec), "spec");
                               return PySpec::fromC(spec);
                             })
      .def(
          "module_address",
          [](PyLink& self) {
            unsigned char a = 0;
            check(self.link().getModuleAddress(&a), "module_address");
            return a;
          },
          GilFree(), "The module address the device reports.")
      .def(
          "send_packet",
          [](PyLink& self, unsigned char module, const py::object& data) {
            const std::string d = toBytes(data, "send_packet");
            // The first byte is the command and the rest its data, so b"\x10\x01\x02" sends
            // command 0x10 with two data bytes; 28 bytes allows at most 27 data bytes.
            if (d.empty() || d.size() > 28) throw py::value_error("send_packet: 1..28 bytes (command and data)");
            py::gil_scoped_release release;
            check(self.link().sendPacket(module, static_cast<unsigned char>(d[0]),
                                         static_cast<unsigned char>(d.size() - 1),
                                         reinterpret_cast<const unsigned char*>(d.data()) + 1),
                  "send_packet");
          },
          py::arg("module"), py::arg("data"), "Sends one packet: data is the command byte and its data.")
      .def(
          "receive_packet",
          [](PyLink& self, unsigned char module, const py::object& match) {
            const std::string d = toBytes(match, "receive_packet");
            if (d.size() > 28) throw py::value_error("receive_packet: match of at most 28 bytes");
            // length carries the match size in and is read back as the number of bytes of out to
            // return.
            unsigned char length = static_cast<unsigned char>(d.size());
            unsigned char out[32] = {};
            {
              py::gil_scoped_release release;
              check(self.link().receivePacket(module, reinterpret_cast<const unsigned char*>(d.data()), &length, out),
                    "receive_packet");
            }
            return py::bytes(reinterpret_cast<const char*>(out), length);
          },
          py::arg("module"), py::arg("match") = py::bytes(),
          "The data of the first incoming packet that starts with match, waiting up to one second.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyLink& self, py::args) {
        // Leaving a with block disconnects but keeps the Link object, which can connect again;
        // disconnect's error is ignored, and an exception raised inside the block still
        // propagates, since this returns None.
        py::gil_scoped_release release;
        self.link().disconnect();
      });

  py::class_<PyModule>(m, "Module",
                       "One device: its link, module address and model. Connect with Module.connect(); "
                       "entities are reached as module.system[0], module.port[2] and so on.")
      .def(py::init([](unsigned address, unsigned model, bool networking) {
             // The same address rule as Module.connect, checked before any module is built.
             if (address == 0 || address % 2 || address > 254) throw py::value_error("address must be even, 2..254");
             if (model > 255) throw py::value_error("model must be 0..255");
             return std::make_unique<PyModule>(
                 CoreLatch::Module(static_cast<unsigned char>(address), networking, static_cast<unsigned char>(model)));
           }),
           py::kw_only(), py::arg("address") = 2, py::arg("model") = 0, py::arg("networking") = true,
           "An unconnected module; networking: adopt the module address the device reports.")
      .def_static("connect", &connectModule, py::arg("target"), py::arg("transport") = "USB", py::kw_only(),
                  py::arg("address") = 2, py::arg("model") = 0, py::arg("networking") = true, py::arg("sharing") = true,
                  "A connected module: target is a serial number (searched on the transport) or a LinkSpec. "
                  "sharing puts the link behind a sharing server of its own (the library's default).")
      .def(
          "connect_spec",
          [](PyModule& self, const PySpec& spec) {
            const linkSpec c = spec.toC();
            aErr err;
            {
              py::gil_scoped_release release;
              err = mod(self).connectFromSpec(c);
            }
            check(err, "connect_spec");
          },
          py::arg("spec"), "Connects this module to the device of the LinkSpec.")
      .def(
          "set_sharing", [](PyModule& self, bool on) { check(applySharing(mod(self), on), "set_sharing"); },
          py::arg("enabled"), "Whether the next connect goes through a sharing server (not while connected).")
      .def(
          "disconnect", [](PyModule& self) { check(mod(self).disconnect(), "disconnect"); }, GilFree(),
          "Closes the link; stream registrations stay for a reconnect.")
      .def(
          "reconnect", [](PyModule& self) { check(mod(self).reconnect(), "reconnect"); }, GilFree(),
          "Connects the link again with its link specifier; registered streams are enabled again.")
      .def_property_readonly("connected", [](PyModule& self) { return mod(self).isConnected(); })
      .def_property_readonly(
          "status", [](PyModule& self) { return static_cast<int>(mod(self).getStatus()); },
          "The link's state number (2: running).")
      .def_property(
          "address", [](PyModule& self) { return mod(self).getModuleAddress(); },
          [](PyModule& self, const py::int_& a) {
            // toUnsigned rejects anything above 254 with a ValueError; the check after it rejects
            // 0 and odd values such as 7.
            const auto v = toUnsigned(a, 254, "address");
            if (v == 0 || v % 2) throw py::value_error("address must be even, 2..254");
            mod(self).setModuleAddress(static_cast<unsigned char>(v));
          },
          "The module address requests go to.")
      .def_property_readonly(
          "spec",
          [](PyModule& self) {
            linkSpec spec{};
            check(mod(self).getLinkSpecifier(&spec), "spec");
            return PySpec::fromC(spec);
          },
          "The LinkSpec of the device this module connects to.")
      .def_property_readonly(
          "link", [](PyModule& self) { return PyLink(*mod(self).getLink()); }, py::keep_alive<0, 1>(),
          "The module's Link (the same connection).")
      .def(
          "build",
          [](PyModule& self) {
            unsigned build = 0;
            check(mod(self).getBuild(&build), "build");
            return build;
          },
          GilFree(), "The device's firmware build number.")
      .def(
          "class_quantity",
          [](PyModule& self, unsigned char command) {
            unsigned char n = 0;
            check(mod(self).classQuantity(command, &n), "class_quantity");
            return n;
          },
          GilFree(), py::arg("command"), "How many entities of the class (its command byte) the device has.")
      .def(
          "factory_data",
          [](PyModule& self, unsigned char selector) {
            // 65536 bytes are offered to the library, and only the n bytes it reports are
            // returned.
            std::vector<unsigned char> buffer(65536);
            unsigned n = 0;
            aErr err;
            {
              py::gil_scoped_release release;
              // The request goes to the module's current address, the one the address property
              // answers and sets.
              err = mod(self).getLink()->getFactoryData(mod(self).getModuleAddress(), selector, buffer.data(),
                                                        static_cast<unsigned>(buffer.size()), &n);
            }
            check(err, "factory_data");
            return bytesOf(buffer, n);
          },
          py::arg("selector"), "The factory data of the selector (0..15) as bytes.")
      .def(
          "set_factory_data",
          [](PyModule& self, unsigned char selector, const py::object& data) {
            const std::string d = toBytes(data, "set_factory_data");
            aErr err;
            {
              py::gil_scoped_release release;
              // The bytes are copied out of the Python object before the GIL is released, so the
              // library reads a C++ string, not Python memory.
              err = mod(self).getLink()->setFactoryData(mod(self).getModuleAddress(), selector,
                                                        reinterpret_cast<const unsigned char*>(d.data()),
                                                        static_cast<unsigned>(d.size()));
            }
            check(err, "set_factory_data");
          },
          py::arg("selector"), py::arg("data"), "Writes the factory data of the selector (0..15).")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyModule& self, py::args) {
        // Disconnects without closing: the wrapper stays usable, and the module's stream
        // registrations are kept for a later reconnect.
        py::gil_scoped_release release;
        mod(self).disconnect();
      });
}

}  // namespace clpy
