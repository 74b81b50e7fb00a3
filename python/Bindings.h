// Shared pieces of the Python module: the error that carries a library error
// code to Python, the checks every call makes, and the parts' registrations.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "CoreLatch.h"

namespace clpy {

namespace py = pybind11;

// A library call that did not answer aErrNone; turned into the corelatch.Error
// subclass of its code at the Python boundary.
class CallError : public std::runtime_error {
 public:
  CallError(aErr code, const std::string& what) : std::runtime_error(what), code_(code) {}
  aErr code() const { return code_; }

 private:
  aErr code_;
};

// Raises the error of a call that failed; what names the call.
void check(aErr err, const char* what);

// A Python int as a number in range; a one-line TypeError (not an int) or
// ValueError (out of range) that names the call.
unsigned long long toUnsigned(const py::handle& value, unsigned long long max, const char* what);
long long toSigned(const py::handle& value, long long min, long long max, const char* what);
// bytes, bytearray or memoryview as a byte string; anything else a TypeError.
std::string toBytes(const py::object& value, const char* what);

// camelCase C++ member names as Python names: getIPv4Address -> get_ipv4_address.
std::string snakeCase(const std::string& name);

void registerErrors(py::module_& m);
void registerDiscovery(py::module_& m);
void registerConnection(py::module_& m);
void registerEntities(py::module_& m);
void registerStreaming(py::module_& m);
void registerBird(py::module_& m);

}  // namespace clpy
