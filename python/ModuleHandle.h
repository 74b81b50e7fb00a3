// What a corelatch.Module holds: the library's Module and the Python callables
// registered for its streams, which the library calls back through a pointer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

#include "Bindings.h"

namespace clpy {

// One stream registration. The library holds its address as the callback's
// reference: it stays where it is until the registration is removed, and the
// callable in it is replaced in place when the stream is registered again.
struct StreamEntry {
  py::object callable;
  uint8_t command = 0;
  uint8_t option = 0;
  uint8_t index = 0;
  bool isSigned = false;  // the option's value is an i32
};

struct PyModule {
  explicit PyModule(CoreLatch::Module m);
  // Drops the link without the GIL (its callback thread may be waiting for
  // it), then the callables with it.
  ~PyModule();
  PyModule(const PyModule&) = delete;
  PyModule& operator=(const PyModule&) = delete;

  std::unique_ptr<CoreLatch::Module> module;
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::unique_ptr<StreamEntry>> streams;

  // Lets go of the link (without the GIL) and the callables; what uses the
  // module afterwards gets a Connection error. Run for every module still there
  // when the interpreter exits, while the library's own threads can still end
  // in order.
  void close();
  // The library's module; Connection error once closed.
  CoreLatch::Module& get();
};

}  // namespace clpy
