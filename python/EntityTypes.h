// The Python face of an entity: the library's entity class bound to a
// corelatch.Module (kept alive by it) and the option numbers of its getters,
// from which streams are named.
#pragma once

#include <map>
#include <set>
#include <string>

#include "ModuleHandle.h"

namespace clpy {

struct PyEntityBase {
  virtual ~PyEntityBase() = default;
  py::object owner;  // the corelatch.Module
  PyModule* module = nullptr;
  CoreLatch::EntityClass* base = nullptr;
  unsigned char command = 0;
  unsigned char index = 0;
  const char* className = "";
  const std::map<std::string, unsigned char>* options = nullptr;  // "voltage" -> 3
  const std::set<unsigned char>* signedOptions = nullptr;         // i32 forms: samples as signed ints
};

template <class C>
struct PyEntity : PyEntityBase {
  C entity;
};

// An option given as a number or as a getter's name ("voltage", "get_voltage").
unsigned char optionOf(const PyEntityBase& e, const py::object& option);

}  // namespace clpy
