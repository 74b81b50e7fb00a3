// The entity classes with every getter, setter and action of the option table
// (objects/EntityOptions.h), the same rows the C++ classes are declared from,
// under Python names: getSerialNumber -> get_serial_number.
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "EntityTypes.h"

namespace clpy {

namespace {

// Each entity class binds PyEntity<C> with PyEntityBase as its Python base, so index, command,
// module, options and __repr__ come from Entity.
template <class C>
using Cls = py::class_<PyEntity<C>, PyEntityBase>;

// The Python class of each entity class while the module is set up.
template <class C>
struct Holder {
  // Set by defineClass; every def helper dereferences it, so a class's rows must be registered
  // after its defineClass call.
  static Cls<C>* cls;
  // Getter name without "get_" mapped to its option number; shared by every entity of the class
  // through PyEntityBase::options.
  static std::map<std::string, unsigned char> options;
  // Options whose getter returns a signed type; entities see it through signedOptions.
  static std::set<unsigned char> signedOptions;
};
template <class C>
Cls<C>* Holder<C>::cls = nullptr;
template <class C>
std::map<std::string, unsigned char> Holder<C>::options;
template <class C>
std::set<unsigned char> Holder<C>::signedOptions;

using Release = py::gil_scoped_release;

// Runs a device call without the GIL (other Python threads go on while it
// waits on the wire), then raises for its error.
template <class Call>
void released(const char* what, Call&& call) {
  // Filled inside the released block and checked after the GIL is reacquired.
  aErr err;
  {
    Release r;
    // The callable runs without the GIL, so it must not touch Python objects; every caller
    // converts arguments before and builds results after.
    err = call();
  }
  check(err, what);
}

// The range follows V: 0..255 for unsigned char, 0..65535 for unsigned short, the full signed
// range for int; out-of-range or non-int values raise before any device call.
template <class V>
V toValue(const py::handle& v, const char* what) {
  if (std::numeric_limits<V>::is_signed)
    return static_cast<V>(toSigned(v, std::numeric_limits<V>::min(), std::numeric_limits<V>::max(), what));
  return static_cast<V>(toUnsigned(v, std::numeric_limits<V>::max(), what));
}

// optionDoc("SystemClass", 3, "u8") gives "SystemClass option 3 (u8).".
std::string optionDoc(const char* cls, unsigned option, const char* form) {
  return std::string(cls) + " option " + std::to_string(option) + " (" + form + ").";
}

// Only getters feed the name map, so optionOf and the options property know getter names only;
// setters and actions are not listed.
template <class C>
void noteGetter(const std::string& name, unsigned char option) {
  // "get_voltage" is stored as "voltage"; emplace keeps the first option when two getters share a
  // key.
  const std::string key = name.rfind("get_", 0) == 0 ? name.substr(4) : name;
  Holder<C>::options.emplace(key, option);
}

template <class C, class V>
void defGet(const char* cname, const char* clsName, unsigned char option, const char* form, aErr (C::*f)(V*)) {
  const std::string name = snakeCase(cname);
  noteGetter<C>(name, option);
  if (std::is_signed<V>::value) Holder<C>::signedOptions.insert(option);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e) {
        V v{};
        released(name.c_str(), [&] { return (e.entity.*f)(&v); });
        return v;
      },
      optionDoc(clsName, option, form).c_str());
}

template <class C, class V>
void defGetSub(const char* cname, const char* clsName, unsigned char option, const char* form,
               aErr (C::*f)(unsigned char, V*)) {
  const std::string name = snakeCase(cname);
  noteGetter<C>(name, option);
  if (std::is_signed<V>::value) Holder<C>::signedOptions.insert(option);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e, const py::object& sub) {
        // The subindex is checked to 0..255 before the device call; 256 raises ValueError naming
        // the method.
        const auto s = static_cast<unsigned char>(toUnsigned(sub, 255, name.c_str()));
        V v{};
        released(name.c_str(), [&] { return (e.entity.*f)(s, &v); });
        return v;
      },
      py::arg("subindex"), optionDoc(clsName, option, form).c_str());
}

// Bytes and lists: a buffer that grows while the value does not fit.
template <class C, class E>
std::vector<E> readAll(PyEntity<C>& e, aErr (C::*f)(E*, unsigned, unsigned*), const std::string& name) {
  constexpr unsigned kMax = 1u << 20;
  for (unsigned capacity = 4096;; capacity *= 2) {
    std::vector<E> buffer(capacity);
    unsigned count = 0;
    aErr err;
    {
      Release r;
      err = (e.entity.*f)(buffer.data(), capacity, &count);
    }
    if (err == aErrMemory && capacity < kMax) continue;
    check(err, name.c_str());
    // Trims to the element count the device reported.
    buffer.resize(count);
    return buffer;
  }
}

template <class C>
void defGetBytes(const char* cname, const char* clsName, unsigned char option,
                 aErr (C::*f)(unsigned char*, unsigned, unsigned*)) {
  const std::string name = snakeCase(cname);
  noteGetter<C>(name, option);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e) {
        const std::vector<unsigned char> v = readAll(e, f, name);
        // Copied into an immutable Python bytes object of exactly the reported length.
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
      },
      optionDoc(clsName, option, "bytes").c_str());
}

template <class C>
void defGetList(const char* cname, const char* clsName, unsigned char option,
                aErr (C::*f)(unsigned int*, unsigned, unsigned*)) {
  const std::string name = snakeCase(cname);
  noteGetter<C>(name, option);
  Holder<C>::cls->def(
      name.c_str(), [f, name](PyEntity<C>& e) { return readAll(e, f, name); },
      optionDoc(clsName, option, "list of u32").c_str());
}

template <class C, class V>
void defSet(const char* cname, const char* clsName, unsigned char option, const char* form, aErr (C::*f)(V)) {
  const std::string name = snakeCase(cname);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e, const py::object& value) {
        // Converted while the GIL is held, so a bad value raises ValueError or TypeError and
        // nothing is sent.
        const V v = toValue<V>(value, name.c_str());
        released(name.c_str(), [&] { return (e.entity.*f)(v); });
      },
      py::arg("value"), optionDoc(clsName, option, form).c_str());
}

template <class C, class V>
void defSetSub(const char* cname, const char* clsName, unsigned char option, const char* form,
               aErr (C::*f)(unsigned char, V)) {
  const std::string name = snakeCase(cname);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e, const py::object& sub, const py::object& value) {
        // Both arguments are checked before the device call, subindex first.
        const auto s = static_cast<unsigned char>(toUnsigned(sub, 255, name.c_str()));
        const V v = toValue<V>(value, name.c_str());
        released(name.c_str(), [&] { return (e.entity.*f)(s, v); });
      },
      py::arg("subindex"), py::arg("value"), optionDoc(clsName, option, form).c_str());
}

template <class C>
void defSetBytes(const char* cname, const char* clsName, unsigned char option,
                 aErr (C::*f)(const unsigned char*, unsigned)) {
  const std::string name = snakeCase(cname);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e, const py::object& data) {
        // Accepts bytes, bytearray or memoryview, copied into a std::string that stays alive
        // through the released call.
        const std::string d = toBytes(data, name.c_str());
        released(name.c_str(), [&] {
          return (e.entity.*f)(reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned>(d.size()));
        });
      },
      py::arg("data"), optionDoc(clsName, option, "bytes").c_str());
}

template <class C>
void defSetList(const char* cname, const char* clsName, unsigned char option,
                aErr (C::*f)(const unsigned int*, unsigned)) {
  const std::string name = snakeCase(cname);
  Holder<C>::cls->def(
      name.c_str(),
      [f, name](PyEntity<C>& e, const py::iterable& values) {
        std::vector<unsigned> v;
        // Every item is converted before the single device call, so one bad item (negative, above
        // 0xFFFFFFFF, or not an int) aborts the whole write.
        for (py::handle item : values) {
          v.push_back(static_cast<unsigned>(toUnsigned(item, 0xFFFFFFFFu, name.c_str())));
        }
        released(name.c_str(), [&] { return (e.entity.*f)(v.data(), static_cast<unsigned>(v.size())); });
      },
      py::arg("values"), optionDoc(clsName, option, "list of u32").c_str());
}

template <class C>
void defCall(const char* cname, const char* clsName, unsigned char option, aErr (C::*f)()) {
  const std::string name = snakeCase(cname);
  Holder<C>::cls->def(
      name.c_str(), [f, name](PyEntity<C>& e) { released(name.c_str(), [&] { return (e.entity.*f)(); }); },
      optionDoc(clsName, option, "action").c_str());
}

// One row of the table per value form.
#define CL_PY_GET_u8(cls, o, get) defGet<cls, unsigned char>(#get, #cls, o, "u8", &cls::get);
#define CL_PY_GET_u16(cls, o, get) defGet<cls, unsigned short>(#get, #cls, o, "u16", &cls::get);
#define CL_PY_GET_u32(cls, o, get) defGet<cls, unsigned int>(#get, #cls, o, "u32", &cls::get);
#define CL_PY_GET_i32(cls, o, get) defGet<cls, int>(#get, #cls, o, "i32", &cls::get);
#define CL_PY_GET_sub_u8(cls, o, get) defGetSub<cls, unsigned char>(#get, #cls, o, "u8 by subindex", &cls::get);
#define CL_PY_GET_sub_u16(cls, o, get) defGetSub<cls, unsigned short>(#get, #cls, o, "u16 by subindex", &cls::get);
#define CL_PY_GET_sub_u32(cls, o, get) defGetSub<cls, unsigned int>(#get, #cls, o, "u32 by subindex", &cls::get);
#define CL_PY_GET_sub_i32(cls, o, get) defGetSub<cls, int>(#get, #cls, o, "i32 by subindex", &cls::get);
#define CL_PY_GET_bytes(cls, o, get) defGetBytes<cls>(#get, #cls, o, &cls::get);
#define CL_PY_GET_u32list(cls, o, get) defGetList<cls>(#get, #cls, o, &cls::get);

#define CL_PY_SET_u8(cls, o, set) defSet<cls, unsigned char>(#set, #cls, o, "u8", &cls::set);
#define CL_PY_SET_u16(cls, o, set) defSet<cls, unsigned short>(#set, #cls, o, "u16", &cls::set);
#define CL_PY_SET_u32(cls, o, set) defSet<cls, unsigned int>(#set, #cls, o, "u32", &cls::set);
#define CL_PY_SET_i32(cls, o, set) defSet<cls, int>(#set, #cls, o, "i32", &cls::set);
#define CL_PY_SET_sub_u8(cls, o, set) defSetSub<cls, unsigned char>(#set, #cls, o, "u8 by subindex", &cls::set);
#define CL_PY_SET_sub_u16(cls, o, set) defSetSub<cls, unsigned short>(#set, #cls, o, "u16 by subindex", &cls::set);
#define CL_PY_SET_sub_u32(cls, o, set) defSetSub<cls, unsigned int>(#set, #cls, o, "u32 by subindex", &cls::set);
#define CL_PY_SET_sub_i32(cls, o, set) defSetSub<cls, int>(#set, #cls, o, "i32 by subindex", &cls::set);
#define CL_PY_SET_bytes(cls, o, set) defSetBytes<cls>(#set, #cls, o, &cls::set);
#define CL_PY_SET_u32list(cls, o, set) defSetList<cls>(#set, #cls, o, &cls::set);

// The form is pasted into the macro name: CL_PY_G(SystemClass, 3, getX, u8) becomes
// defGet<SystemClass, unsigned char>("getX", "SystemClass", 3, "u8", &SystemClass::getX); each
// expansion ends in its own semicolon.
#define CL_PY_G(cls, option, get, form) CL_PY_GET_##form(cls, option, get)
#define CL_PY_S(cls, option, set, form) CL_PY_SET_##form(cls, option, set)
// A read-write row expands to its getter and then its setter, with the same option and form.
#define CL_PY_GS(cls, option, get, set, form) CL_PY_G(cls, option, get, form) CL_PY_S(cls, option, set, form)
// Actions have no form, so they bypass the form dispatch.
#define CL_PY_C(cls, option, name) defCall<cls>(#name, #cls, option, &cls::name);

// The attribute of a Module that indexes the class: SystemClass -> system.
std::string attributeName(const std::string& cls) {
  // Drops the last five characters: "SystemClass" becomes "System", which snakeCase turns into
  // "system".
  const std::string stem = cls.substr(0, cls.size() - 5);  // without "Class"
  // Two names whose capitals are not word starts.
  if (stem == "PoE") return "poe";
  if (stem == "HDBaseT") return "hdbaset";
  return snakeCase(stem);
}

// module.system[0]: an entity of the class by index.
struct Indexer {
  // The Module object the entities are built on; __getitem__ calls cls(module, index).
  py::object module;
  py::object cls;
  std::string name;
};

template <class C>
void defineClass(py::module_& m, const char* name, unsigned char command,
                 std::vector<std::pair<std::string, py::object>>& attributes) {
  const std::string doc = std::string("The ") + name + " entities of a module (command " + std::to_string(command) +
                          "): " + name + "(module, index).";
  // Allocated once per class and kept for the life of the process, so Holder<C>::cls stays valid
  // for the rows and extras registered after it.
  Holder<C>::cls = new Cls<C>(m, name, doc.c_str());
  Holder<C>::cls->def(py::init([name, command](py::object module, const py::int_& index) {
                        auto e = std::make_unique<PyEntity<C>>();
                        // Holding the Python Module keeps it alive while the entity exists, and
                        // with it the PyModule pointer set below.
                        e->owner = module;
                        e->module = module.cast<PyModule*>();
                        e->command = command;
                        // Index 0..255, default 0; 256 raises ValueError.
                        e->index = static_cast<unsigned char>(toUnsigned(index, 255, name));
                        e->className = name;
                        // Points at the class-wide statics, so every entity of the class shares
                        // one map and one set.
                        e->options = &Holder<C>::options;
                        e->signedOptions = &Holder<C>::signedOptions;
                        // base points into the same heap object as entity, whose ownership passes
                        // to pybind11 through the unique_ptr, so the address does not change.
                        e->base = &e->entity;
                        // The entity is bound to the module's handle and index only after every
                        // field above is set.
                        e->entity.init(&e->module->get(), e->index);
                        return e;
                      }),
                      py::arg("module"), py::arg("index") = 0);
  // Saved so registerEntities can add a Module property for the class, e.g. module.system.
  attributes.emplace_back(attributeName(name), *Holder<C>::cls);
}

// The members a class has besides its table rows.
void defineExtras() {
  // Each Holder<...>::cls dereferenced here must already be set by defineClass.
  auto& store = *Holder<CoreLatch::StoreClass>::cls;
  store.def(
      "slot_capacity",
      [](PyEntity<CoreLatch::StoreClass>& e, unsigned char slot) {
        unsigned n = 0;
        released("slot_capacity", [&] { return e.entity.getSlotCapacity(slot, &n); });
        return n;
      },
      py::arg("slot"), "The slot's capacity in bytes.");
  store.def(
      "slot_size",
      [](PyEntity<CoreLatch::StoreClass>& e, unsigned char slot) {
        unsigned n = 0;
        released("slot_size", [&] { return e.entity.getSlotSize(slot, &n); });
        return n;
      },
      py::arg("slot"), "How many bytes the slot holds.");
  store.def(
      "load_slot",
      [](PyEntity<CoreLatch::StoreClass>& e, unsigned char slot, const py::object& data) {
        const std::string d = toBytes(data, "load_slot");
        // The length reaches loadSlot as an unsigned short, so anything above 65535 bytes is
        // refused first.
        if (d.size() > 0xFFFF) throw py::value_error("load_slot: at most 65535 bytes");
        // Data that cannot fit is refused before the first chunk: the device
        // would take the chunks that fit and lose what the slot held.
        unsigned capacity = 0;
        // If getSlotCapacity fails, that error is what check raises and loadSlot is not attempted.
        aErr err;
        {
          Release r;
          err = e.entity.getSlotCapacity(slot, &capacity);
          // Example: 300 bytes for a 256-byte slot skip loadSlot, err stays aErrNone, and the Size
          // error below is raised.
          if (err == aErrNone && d.size() <= capacity)
            err = e.entity.loadSlot(slot, reinterpret_cast<const unsigned char*>(d.data()),
                                    static_cast<unsigned short>(d.size()));
        }
        check(err, "load_slot");
        // Reached only with err clear; when the data fitted and was loaded, this test is false.
        if (d.size() > capacity)
          throw CallError(aErrSize, "load_slot: " + std::to_string(d.size()) + " bytes do not fit slot " +
                                        std::to_string(slot) + " (" + std::to_string(capacity) + " bytes)");
      },
      py::arg("slot"), py::arg("data"),
      "Writes the bytes into the slot (checked chunk by chunk); Size, with the slot untouched, when they do "
      "not fit.");
  store.def(
      "unload_slot",
      [](PyEntity<CoreLatch::StoreClass>& e, unsigned char slot) {
        unsigned size = 0;
        std::vector<unsigned char> buffer;
        unsigned n = 0;
        aErr err;
        {
          Release r;
          err = e.entity.getSlotSize(slot, &size);
          if (err == aErrNone) {
            // A zero-size slot still gets a one-byte buffer so data() points at storage; the
            // result holds the n bytes unloadSlot reports.
            buffer.resize(size ? size : 1);
            err = e.entity.unloadSlot(slot, size, buffer.data(), &n);
          }
        }
        check(err, "unload_slot");
        return py::bytes(reinterpret_cast<const char*>(buffer.data()), n);
      },
      py::arg("slot"), "The bytes the slot holds.");

  auto& app = *Holder<CoreLatch::AppClass>::cls;
  app.def(
      "run",
      [](PyEntity<CoreLatch::AppClass>& e, const py::int_& parameter) {
        // The parameter must be an int in 0..0xFFFFFFFF.
        const auto p = static_cast<unsigned>(toUnsigned(parameter, 0xFFFFFFFFu, "run"));
        unsigned result = 0;
        released("run", [&] { return e.entity.execute(p, &result, 0); });
        return result;
      },
      py::arg("parameter"), "Starts the application with the parameter and answers the result it reports.");

  // Power data objects are addressed by partner, power role and rule index.
  using PD = PyEntity<CoreLatch::PowerDeliveryClass>;
  // Shared checker for the byte-sized power delivery arguments; the method name goes into the
  // error text.
  auto byte = [](const py::object& v, const char* what) {
    return static_cast<unsigned char>(toUnsigned(v, 255, what));
  };
  auto& pd = *Holder<CoreLatch::PowerDeliveryClass>::cls;
  pd.def(
      "get_number_of_power_data_objects",
      [byte](PD& e, const py::object& partner, const py::object& role) {
        const char* what = "get_number_of_power_data_objects";
        // Partner is checked before role; either one above 255 raises ValueError naming the
        // method.
        const unsigned char p = byte(partner, what), r = byte(role, what);
        unsigned char n = 0;
        released(what, [&] { return e.entity.getNumberOfPowerDataObjects(p, r, &n); });
        return n;
      },
      py::arg("partner"), py::arg("power_role"),
      "How many power data objects the partner (0, 1) has in the role (1, 2).");
  pd.def(
      "get_power_data_object",
      [byte](PD& e, const py::object& partner, const py::object& role, const py::object& rule) {
        const char* what = "get_power_data_object";
        const unsigned char p = byte(partner, what), r = byte(role, what), i = byte(rule, what);
        unsigned pdo = 0;
        released(what, [&] { return e.entity.getPowerDataObject(p, r, i, &pdo); });
        return pdo;
      },
      py::arg("partner"), py::arg("power_role"), py::arg("rule_index"));
  pd.def(
      "set_power_data_object",
      [byte](PD& e, const py::object& role, const py::object& rule, const py::object& pdo) {
        const char* what = "set_power_data_object";
        const unsigned char r = byte(role, what), i = byte(rule, what);
        // The object value is a full 32-bit word, checked to 0..0xFFFFFFFF, while role and rule
        // are single bytes.
        const auto v = static_cast<unsigned>(toUnsigned(pdo, 0xFFFFFFFFu, what));
        released(what, [&] { return e.entity.setPowerDataObject(r, i, v); });
      },
      py::arg("power_role"), py::arg("rule_index"), py::arg("value"));
  pd.def(
      "get_power_data_object_enabled",
      [byte](PD& e, const py::object& role, const py::object& rule) {
        const char* what = "get_power_data_object_enabled";
        const unsigned char r = byte(role, what), i = byte(rule, what);
        unsigned char on = 0;
        released(what, [&] { return e.entity.getPowerDataObjectEnabled(r, i, &on); });
        return on;
      },
      py::arg("power_role"), py::arg("rule_index"));
  pd.def(
      "set_power_data_object_enabled",
      [byte](PD& e, const py::object& role, const py::object& rule, const py::object& on) {
        const char* what = "set_power_data_object_enabled";
        // The flag is passed as a byte, so any value 0..255 is accepted and sent as is.
        const unsigned char r = byte(role, what), i = byte(rule, what), v = byte(on, what);
        released(what, [&] { return e.entity.setPowerDataObjectEnabled(r, i, v); });
      },
      py::arg("power_role"), py::arg("rule_index"), py::arg("value"));
  pd.def(
      "get_request_data_object",
      [byte](PD& e, const py::object& partner) {
        const char* what = "get_request_data_object";
        const unsigned char p = byte(partner, what);
        unsigned rdo = 0;
        released(what, [&] { return e.entity.getRequestDataObject(p, &rdo); });
        return rdo;
      },
      py::arg("partner"));
  pd.def(
      "set_request_data_object",
      [](PD& e, const py::object& rdo) {
        const auto v = static_cast<unsigned>(toUnsigned(rdo, 0xFFFFFFFFu, "set_request_data_object"));
        released("set_request_data_object", [&] { return e.entity.setRequestDataObject(v); });
      },
      py::arg("value"));

  auto& i2c = *Holder<CoreLatch::I2CClass>::cls;
  i2c.def(
      "read",
      [](PyEntity<CoreLatch::I2CClass>& e, unsigned char address, unsigned char length) {
        // The length is checked first and the fixed 23-byte buffer is zeroed, so the returned
        // bytes are exactly length long.
        if (length > 23) throw py::value_error("read: at most 23 bytes per transfer");
        unsigned char buffer[23] = {};
        released("read", [&] { return e.entity.read(address, length, buffer); });
        return py::bytes(reinterpret_cast<const char*>(buffer), length);
      },
      py::arg("address"), py::arg("length"), "Reads bytes from the bus address.");
  i2c.def(
      "write",
      [](PyEntity<CoreLatch::I2CClass>& e, unsigned char address, const py::object& data) {
        const std::string d = toBytes(data, "write");
        // Same 23-byte limit; with it the size fits the unsigned char cast below.
        if (d.size() > 23) throw py::value_error("write: at most 23 bytes per transfer");
        released("write", [&] {
          return e.entity.write(address, static_cast<unsigned char>(d.size()),
                                reinterpret_cast<const unsigned char*>(d.data()));
        });
      },
      py::arg("address"), py::arg("data"), "Writes bytes to the bus address.");
  i2c.def(
      "set_speed",
      [](PyEntity<CoreLatch::I2CClass>& e, unsigned char speed) {
        // speed goes through pybind11's unsigned char conversion only; the 0..3 in the docstring
        // is not checked here.
        released("set_speed", [&] { return e.entity.setSpeed(speed); });
      },
      py::arg("speed"), "Bus speed 0..3 for the transfers that follow.");
  i2c.def(
      "set_pullup",
      [](PyEntity<CoreLatch::I2CClass>& e, unsigned char on) {
        released("set_pullup", [&] { return e.entity.setPullup(on); });
      },
      py::arg("enable"));
}

}  // namespace

// Numbers are taken as is in 0..255; names are looked up in the class's getter map, so
// "get_voltage" and "voltage" give the same option; other types raise TypeError.
unsigned char optionOf(const PyEntityBase& e, const py::object& option) {
  if (py::isinstance<py::int_>(option)) return static_cast<unsigned char>(toUnsigned(option, 255, "option"));
  if (py::isinstance<py::str>(option)) {
    std::string name = option.cast<std::string>();
    // Only a leading "get_" is removed, as in noteGetter.
    if (name.rfind("get_", 0) == 0) name = name.substr(4);
    const auto it = e.options->find(name);
    if (it != e.options->end()) return it->second;
    // Setter and action names are not in the map and end here too.
    throw py::value_error(std::string(e.className) + " has no option \"" + name + "\"");
  }
  throw py::type_error("option: expected a number or a getter's name");
}

void registerEntities(py::module_& m) {
  // Registered before any entity class because every Cls<C> names PyEntityBase as its Python base.
  py::class_<PyEntityBase>(m, "Entity", "One entity of a module: a class of device function and an index.")
      .def_property_readonly("index", [](const PyEntityBase& e) { return e.index; })
      .def_property_readonly(
          "command", [](const PyEntityBase& e) { return e.command; }, "The class's command byte.")
      .def_property_readonly("module", [](const PyEntityBase& e) { return e.owner; })
      .def_property_readonly(
          "options", [](const PyEntityBase& e) { return *e.options; },
          "The class's readable options by name (\"voltage\": 1).")
      .def("__repr__",
           [](const PyEntityBase& e) { return std::string(e.className) + "(index=" + std::to_string(e.index) + ")"; });

  // Collects (attribute name, Python class) pairs from defineClass for the Module properties
  // below.
  std::vector<std::pair<std::string, py::object>> attributes;
#define CL_PY_CLASS(cls, command) defineClass<CoreLatch::cls>(m, #cls, command, attributes);
  CL_ENTITY_CLASSES(CL_PY_CLASS)
#undef CL_PY_CLASS
  using namespace CoreLatch;
  // Expands the option table with the four row macros: read-write, read-only, write-only and
  // action rows, after every class exists.
  CL_ENTITY_OPTIONS(CL_PY_GS, CL_PY_G, CL_PY_S, CL_PY_C)
  defineExtras();

  py::class_<Indexer>(m, "_Entities", "The entities of one class of a module, by index: module.port[2].")
      .def("__getitem__", [](const Indexer& i, const py::int_& index) { return i.cls(i.module, index); })
      .def("__repr__", [](const Indexer& i) { return "<" + i.name + " entities>"; });
  // Borrows the already registered Module class, so this must run after Module is defined on m.
  auto moduleClass = py::reinterpret_borrow<py::class_<PyModule>>(m.attr("Module"));
  py::list names;
  for (const auto& [attr, cls] : attributes) {
    const std::string clsName = cls.attr("__name__").cast<std::string>();
    // One read-only property per class; each access builds a fresh Indexer bound to that Module
    // instance.
    moduleClass.def_property_readonly(
        attr.c_str(),
        [cls = cls, clsName](py::object self) {
          return Indexer{self, cls, clsName};
        },
        (clsName + " entities by index").c_str());
    // ENTITY_CLASSES lists (attribute, class name) pairs in registration order, e.g. ("system",
    // "SystemClass").
    names.append(py::make_tuple(attr, clsName));
  }
  m.attr("ENTITY_CLASSES") = names;
}

}  // namespace clpy
