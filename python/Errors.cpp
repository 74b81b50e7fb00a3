// corelatch.Error and one subclass per code of the library's error table, and
// the translation of CallError into them.
#include <cstdio>
#include <string>
#include <vector>

#include "Bindings.h"

namespace clpy {

namespace {

// Classes by code; index 0 (aErrNone) holds the base class.
std::vector<py::object>& errorClasses() {
  // Allocated and never deleted, so no py::object destructor runs at process exit.
  static auto* classes = new std::vector<py::object>();  // lives as long as the interpreter's module
  return *classes;
}

// "aErrNotFound" -> "NotFound".
std::string className(aErr code) {
  const std::string text = aError_GetErrorText(code);
  // Text without the prefix is kept whole.
  return text.rfind("aErr", 0) == 0 ? text.substr(4) : text;
}

}  // namespace

void check(aErr err, const char* what) {
  // The message is the caller's label plus the library's description, e.g. "read: " followed by
  // the text for the code.
  if (err != aErrNone) throw CallError(err, std::string(what) + ": " + aError_GetErrorDescription(err));
}

void registerErrors(py::module_& m) {
  py::object base = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "corelatch.Error", "A library call failed. code is the library's error number, name its name (\"Timeout\").",
      PyExc_Exception, nullptr));
  // Class-level defaults on the base; each subclass and each raised instance overwrite them.
  base.attr("code") = py::none();
  base.attr("name") = py::none();
  m.attr("Error") = base;
  auto& classes = errorClasses();
  // Resets the table to the base alone at index 0 before the subclasses are appended.
  classes.assign(1, base);
  // One class per code from aErrMemory up to but excluding aErrUnknown, appended in code order;
  // each subclasses Error, so except corelatch.Error catches them all.
  for (int code = aErrMemory; code < aErrUnknown; ++code) {
    const std::string name = className(static_cast<aErr>(code));
    const std::string qualified = "corelatch." + name;
    const std::string doc =
        std::string(aError_GetErrorDescription(static_cast<aErr>(code))) + " (code " + std::to_string(code) + ").";
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), doc.c_str(), base.ptr(), nullptr));
    cls.attr("code") = code;
    cls.attr("name") = name;
    m.attr(name.c_str()) = cls;
    classes.push_back(cls);
  }

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const CallError& e) {
      const auto& all = errorClasses();
      const int code = static_cast<int>(e.code());
      // Codes at or below zero, or past the table, fall back to the base Error class.
      const bool known = code > 0 && static_cast<size_t>(code) < all.size();
      const py::object& cls = known ? all[static_cast<size_t>(code)] : all[0];
      py::object instance = cls(e.what());
      // Instances carry the code too: an unknown code from a device is kept.
      instance.attr("code") = code;
      // A known code gets its stripped class name; an unknown one keeps the library's raw text.
      instance.attr("name") = known ? className(e.code()) : std::string(aError_GetErrorText(e.code()));
      PyErr_SetObject(cls.ptr(), instance.ptr());
    }
  });
}

namespace {
void requireInt(const py::handle& value, const char* what) {
  // PyLong_Check also accepts bool, a subclass of int, so True converts as 1; floats and strings
  // raise TypeError.
  if (!PyLong_Check(value.ptr()))
    throw py::type_error(std::string(what) + ": expected int, not " +
                         value.get_type().attr("__name__").cast<std::string>());
}
}  // namespace

unsigned long long toUnsigned(const py::handle& value, unsigned long long max, const char* what) {
  requireInt(value, what);
  int overflow = 0;
  // overflow is set for ints beyond long long, so huge values are rejected rather than wrapped;
  // e.g. 256 with max 255 raises "256 is not in 0..255".
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow || v < 0 || static_cast<unsigned long long>(v) > max)
    throw py::value_error(std::string(what) + ": " + py::repr(value).cast<std::string>() + " is not in 0.." +
                          std::to_string(max));
  return static_cast<unsigned long long>(v);
}

long long toSigned(const py::handle& value, long long min, long long max, const char* what) {
  requireInt(value, what);
  int overflow = 0;
  // As toUnsigned but with a lower bound, so -1 passes when min allows it.
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow || v < min || v > max)
    throw py::value_error(std::string(what) + ": " + py::repr(value).cast<std::string>() + " is not in " +
                          std::to_string(min) + ".." + std::to_string(max));
  return v;
}

std::string toBytes(const py::object& value, const char* what) {
  PyObject* o = value.ptr();
  // bytes and bytearray are copied directly, memoryview goes through tobytes(), and str raises
  // TypeError.
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o)) return std::string(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
  if (PyMemoryView_Check(o)) return py::bytes(value.attr("tobytes")()).cast<std::string>();
  throw py::type_error(std::string(what) + ": expected bytes, not " +
                       value.get_type().attr("__name__").cast<std::string>());
}

std::string snakeCase(const std::string& name) {
  // Each check is bounds-guarded, so looking past either end of the name reads as false.
  auto lowerAt = [&](size_t k) { return k < name.size() && name[k] >= 'a' && name[k] <= 'z'; };
  auto upperAt = [&](size_t k) { return k < name.size() && name[k] >= 'A' && name[k] <= 'Z'; };
  auto digitAt = [&](size_t k) { return k < name.size() && name[k] >= '0' && name[k] <= '9'; };
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (upperAt(i) && i > 0) {
      // A word starts after a lower-case letter, after a digit unless the name
      // ends there ("HS1Enabled", "IPv4DNS", not "I2C"), and at the end of a capital run
      // when a word follows ("MACAddress", not "IPv4").
      const bool start = lowerAt(i - 1) || (digitAt(i - 1) && i + 1 < name.size()) ||
                         (upperAt(i - 1) && lowerAt(i + 1) && lowerAt(i + 2));
      if (start) out += '_';
    }
    // Only A to Z are lowered; digits and other characters pass through, so "IPv4DNS" gives
    // "ipv4_dns".
    out += upperAt(i) ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
  }
  return out;
}

}  // namespace clpy
