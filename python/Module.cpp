// The corelatch extension module: its parts in dependency order.
#include "Bindings.h"
#include "aVersion.h"

PYBIND11_MODULE(_corelatch, m) {
  m.doc() = "CoreLatch devices from Python: discovery, modules, entities, streams and BIRD files.";
  m.attr("library_version") = aVersion_GetString();
  clpy::registerErrors(m);
  clpy::registerDiscovery(m);
  clpy::registerConnection(m);
  clpy::registerEntities(m);
  clpy::registerStreaming(m);
  clpy::registerBird(m);
}
