// Streams: a Python callable registered for one option of an entity, called
// with each sample on the library's callback thread with the GIL taken.
#include <cstdio>
#include <string>

#include "EntityTypes.h"

namespace clpy {

namespace {

struct Sample {
  uint64_t timestamp = 0;
  py::object value;  // int, or None for a bytes sample
  unsigned subindex = 0;
  unsigned command = 0;
  unsigned option = 0;
  unsigned index = 0;
  unsigned kind = 0;
  py::bytes data;
};

// The library's callback: no C++ exception and no Python error may leave it.
uint8_t trampoline(const aPacket* packet, void* reference) noexcept {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return 0;
  try {
    py::gil_scoped_acquire gil;
    const auto* entry = static_cast<const StreamEntry*>(reference);
    // Copies first: the callable may remove its own registration, which
    // frees the entry while the call still runs.
    py::object callable = entry->callable;
    Sample s;
    const bool isSigned = entry->isSigned;
    s.command = entry->command;
    s.option = entry->option;
    s.index = entry->index;
    CoreLatch::Link::STREAM_PACKET kind = CoreLatch::Link::STREAM_PACKET_NONE;
    CoreLatch::Link::getStreamPacketType(packet, &kind);
    s.kind = kind;
    uint64_t timestamp = 0;
    unsigned value = 0;
    unsigned char subindex = 0;
    if (CoreLatch::Link::getStreamSample(packet, &timestamp, &value, &subindex) == aErrNone) {
      s.value = isSigned ? py::int_(static_cast<int32_t>(value)) : py::int_(value);
      s.timestamp = timestamp;
      s.subindex = subindex;
    } else {
      s.value = py::none();
    }
    s.data = py::bytes(reinterpret_cast<const char*>(packet->data), packet->dataSize);
    try {
      callable(s);
    } catch (py::error_already_set& e) {
      // Printed as Python prints an exception nobody can catch; the stream goes on.
      e.discard_as_unraisable(callable);
    }
  } catch (...) {
    // Nothing is left to report to: the sample is dropped.
  }
  return 0;
}

void registerCallback(PyEntityBase& e, const py::object& option, const py::object& callable) {
  if (!PyCallable_Check(callable.ptr())) throw py::type_error("register_callback: callback is not callable");
  const unsigned char opt = optionOf(e, option);
  const auto key = std::make_tuple(e.command, opt, e.index);
  auto& streams = e.module->streams;
  auto it = streams.find(key);
  if (it != streams.end()) {
    // Same reference for the library; a sample already queued sees the new callable.
    it->second->callable = callable;
  } else {
    auto entry = std::make_unique<StreamEntry>();
    entry->callable = callable;
    entry->command = e.command;
    entry->option = opt;
    entry->index = e.index;
    entry->isSigned = e.signedOptions->count(opt) > 0;
    it = streams.emplace(key, std::move(entry)).first;
  }
  StreamEntry* ref = it->second.get();
  aErr err;
  {
    py::gil_scoped_release release;
    err = e.base->registerOptionCallback(opt, true, trampoline, ref);
  }
  if (err != aErrNone) {
    // The library keeps no refused registration: neither do we.
    streams.erase(key);
    check(err, "register_callback");
  }
}

void removeCallback(PyEntityBase& e, const py::object& option) {
  const unsigned char opt = optionOf(e, option);
  const auto key = std::make_tuple(e.command, opt, e.index);
  aErr err;
  {
    py::gil_scoped_release release;
    err = e.base->registerOptionCallback(opt, false, nullptr, nullptr);
  }
  // No callback of the registration runs any more (but the one that may be
  // calling this, which holds its own reference to its callable).
  e.module->streams.erase(key);
  check(err, "remove_callback");
}

}  // namespace

void registerStreaming(py::module_& m) {
  py::class_<Sample>(m, "Sample", "One streamed sample of an option.")
      .def_readonly("timestamp", &Sample::timestamp, "The device's timestamp of the sample.")
      .def_readonly("value", &Sample::value, "The value (int); None for a bytes sample.")
      .def_readonly("subindex", &Sample::subindex)
      .def_readonly("command", &Sample::command)
      .def_readonly("option", &Sample::option)
      .def_readonly("index", &Sample::index)
      .def_readonly("kind", &Sample::kind, "The sample kind (1 byte, 2 short, 3 int, 4 bytes, 5..7 with subindex).")
      .def_readonly("data", &Sample::data, "The packet's data bytes.")
      .def("__repr__", [](const Sample& s) {
        return "Sample(option=" + std::to_string(s.option) + ", index=" + std::to_string(s.index) +
               ", value=" + py::repr(s.value).cast<std::string>() + ", timestamp=" + std::to_string(s.timestamp) + ")";
      });

  auto entity = py::reinterpret_borrow<py::class_<PyEntityBase>>(m.attr("Entity"));
  entity.def("register_callback", &registerCallback, py::arg("option"), py::arg("callback"),
             "Streams the option (a number or a getter's name such as \"voltage\"): callback(sample) is called "
             "for each sample on the library's callback thread. Registering again replaces the callback.");
  entity.def("remove_callback", &removeCallback, py::arg("option"),
             "Stops the option's stream; may be called from inside its own callback.");
  entity.def(
      "set_stream_enabled",
      [](PyEntityBase& e, bool on) {
        aErr err;
        {
          py::gil_scoped_release release;
          err = e.base->setStreamEnabled(on ? 1 : 0);
        }
        check(err, "set_stream_enabled");
      },
      py::arg("enabled"), "Streams all options of the entity, or none.");
}

}  // namespace clpy
