// The corelatch extension module: its parts in dependency order.
#include <string>

#include "Bindings.h"
#include "aVersion.h"

namespace py = pybind11;

PYBIND11_MODULE(_corelatch, m) {
  m.doc() = "CoreLatch devices from Python: discovery, modules, entities, streams and BIRD files.";
  m.attr("library_version") = aVersion_GetString();
  m.def(
      "version_text",
      [](uint32_t packed) {
        // The buffer starts as a terminated empty string, so it is a valid C string even before
        // aVersion_ParseString fills it.
        char text[32] = "";
        aVersion_ParseString(packed, text, sizeof text);
        return std::string(text);
      },
      py::arg("packed"), "A packed firmware version (SystemClass.get_version) as text: \"2.12.4\".");
  // Order matters: registerStreaming looks up the already registered "Entity" class on the module
  // to add its stream methods, so it must run after registerEntities.
  clpy::registerErrors(m);
  clpy::registerDiscovery(m);
  clpy::registerConnection(m);
  clpy::registerEntities(m);
  clpy::registerStreaming(m);
  clpy::registerBird(m);
}
