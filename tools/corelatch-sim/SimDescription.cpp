/*
 * Reads the JSON description of a simulated device into a Description: its identity, entities and
 * their options, I2C buses and targets, injected faults, network devices, streaming settings,
 * storage slots and factory data. Each reader checks keys against an allowed list and numbers
 * against a range. On failure it throws Bad with a dotted path such as
 * "entities[2].options[0].form". loadDescription and loadState catch that and return path-prefixed
 * text, changing their output only when the whole file was read. Command-line switches add faults,
 * streaming and slot settings through the same integer parser.
 */
#include "SimDescription.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

using nlohmann::json;

// Maps the names accepted in a "class" key to command numbers; classCommand searches this table in
// order.
const struct {
  const char* name;
  uint8_t command;
} kClasses[] = {
    {"SystemClass", 3},       {"AppClass", 5},        {"MuxClass", 6},       {"PointerClass", 7},
    {"I2CClass", 8},          {"RCServoClass", 13},   {"SignalClass", 14},   {"EqualizerClass", 15},
    {"USBClass", 18},         {"AnalogClass", 30},    {"DigitalClass", 31},  {"RailClass", 32},
    {"TemperatureClass", 33}, {"RelayClass", 34},     {"UARTClass", 35},     {"PowerDeliveryClass", 36},
    {"PortClass", 37},        {"USBSystemClass", 38}, {"EthernetClass", 39}, {"PoEClass", 40},
    {"HDBaseTClass", 41},     {"StoreClass", 77},     {"TimerClass", 79},    {"ClockClass", 83},
};

// Thrown while reading a file; `where` is the path inside the document.
struct Bad : std::runtime_error {
  // The message reads "where: what", and the loaders prefix it with the file path.
  Bad(const std::string& where, const std::string& what) : std::runtime_error(where + ": " + what) {}
};

// Paths nest by chaining: at("entities", 2) gives "entities[2]", and at() of that with "index"
// gives "entities[2].index".
std::string at(const std::string& parent, const std::string& key) { return parent + "." + key; }
std::string at(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

// Rejects anything that is not an object and any key outside allowed, so a misspelt key fails
// instead of being ignored.
void onlyKeys(const json& j, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!j.is_object()) throw Bad(where, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || it.key() == a;
    if (!ok) throw Bad(where, "unknown key \"" + it.key() + "\"");
  }
}

// Takes JSON integers, or text parsed by strtoll with base 0, so "0x1F" is 31 and "017" is octal
// 15. An unsigned JSON value is compared with max before it is converted, so a huge value cannot
// wrap to a negative number that passes min. For example, 256 with max 255 fails as out of range.
long long integer(const json& j, const std::string& where, long long min, long long max) {
  long long v;
  if (j.is_number_integer()) {
    v = j.get<long long>();
  } else if (j.is_number_unsigned()) {
    if (j.get<unsigned long long>() > static_cast<unsigned long long>(max)) throw Bad(where, "out of range");
    v = static_cast<long long>(j.get<unsigned long long>());
  } else if (j.is_string()) {  // "0x1F" and the like
    const std::string s = j.get<std::string>();
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 0);
    // errno catches a strtoll overflow; *end catches trailing text such as "12k".
    if (s.empty() || *end || errno) throw Bad(where, "not a number: \"" + s + "\"");
  } else {
    throw Bad(where, "must be a number");
  }
  if (v < min || v > max) throw Bad(where, "out of range (" + std::to_string(min) + ".." + std::to_string(max) + ")");
  return v;
}

// An absent key gives the fallback. A present key must hold 0..255.
uint8_t byteAt(const json& j, const std::string& key, const std::string& where, uint8_t fallback = 0) {
  if (!j.contains(key)) return fallback;
  return static_cast<uint8_t>(integer(j[key], at(where, key), 0, 255));
}

bool flag(const json& j, const std::string& where) {
  if (!j.is_boolean()) throw Bad(where, "must be true or false");
  return j.get<bool>();
}

uint8_t commandOf(const json& j, const std::string& where) {
  // Exactly one of the two keys is required: when both or neither are present, the two contains()
  // results are equal.
  if (j.contains("class") == j.contains("command")) throw Bad(where, "give either \"class\" or \"command\"");
  if (j.contains("command")) return static_cast<uint8_t>(integer(j["command"], at(where, "command"), 0, 255));
  if (!j["class"].is_string()) throw Bad(at(where, "class"), "must be a class name");
  int c = classCommand(j["class"].get<std::string>());
  if (c < 0) throw Bad(at(where, "class"), "unknown class \"" + j["class"].get<std::string>() + "\"");
  return static_cast<uint8_t>(c);
}

// The signed forms share the unsigned Form and differ only in the range checked. element is 4 for
// u32list, which makes its byte count a multiple of four.
struct FormName {
  const char* name;
  Form form;
  int width;
  bool isSigned;
  unsigned element;
};
const FormName kForms[] = {
    {"call", Form::Call, 0, false, 1}, {"u8", Form::U8, 1, false, 1},       {"i8", Form::U8, 1, true, 1},
    {"u16", Form::U16, 2, false, 1},   {"i16", Form::U16, 2, true, 1},      {"u32", Form::U32, 4, false, 1},
    {"i32", Form::U32, 4, true, 1},    {"bytes", Form::Bytes, 0, false, 1}, {"u32list", Form::Bytes, 0, false, 4},
};

// The range comes from width and sign: i16 allows -32768..32767 and u16 allows 0..65535. Bytes are
// emitted most significant first, so u16 0x1234 gives {0x12, 0x34}. An i16 of -1 becomes {0xFF,
// 0xFF} through the conversion to uint64_t.
std::vector<uint8_t> scalar(const json& j, const std::string& where, const FormName& f) {
  long long bits = 8LL * f.width;
  long long min = f.isSigned ? -(1LL << (bits - 1)) : 0;
  long long max = f.isSigned ? (1LL << (bits - 1)) - 1 : (1LL << bits) - 1;
  uint64_t v = static_cast<uint64_t>(integer(j, where, min, max));
  std::vector<uint8_t> out;
  for (int i = f.width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Accepts three shapes. Text is copied byte for byte, but only for single-byte elements. An array
// holds numbers. {"size": N} generates a pattern, so size 4 gives 00 01 02 03 and size 300 wraps
// from 255 back to 0.
std::vector<uint8_t> bytesValue(const json& j, const std::string& where, const FormName& f) {
  std::vector<uint8_t> out;
  if (j.is_string() && f.element == 1) {
    const std::string s = j.get<std::string>();
    out.assign(s.begin(), s.end());
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      if (f.element == 1) {
        out.push_back(static_cast<uint8_t>(integer(j[i], at(where, i), 0, 255)));
      } else {  // list elements travel in the host's memory order
        // u32list elements may be given signed from -2^31 up to 0xFFFFFFFF. A negative one wraps,
        // so -1 is stored as 0xFFFFFFFF.
        uint32_t e = static_cast<uint32_t>(integer(j[i], at(where, i), -(1LL << 31), 0xFFFFFFFFLL));
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&e);
        out.insert(out.end(), b, b + 4);
      }
    }
  } else if (j.is_object()) {  // {"size": N}: the bytes 0, 1, 2, ... (modulo 256)
    onlyKeys(j, where, {"size"});
    if (!j.contains("size")) throw Bad(where, "needs \"size\"");
    long long n = integer(j["size"], at(where, "size"), 0, 65535);
    for (long long i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i));
  } else {
    throw Bad(where, f.element == 1 ? "must be a text, an array of bytes or {\"size\": N}"
                                    : "must be an array of numbers or {\"size\": N}");
  }
  // Only the {"size": N} shape can break this for u32list; for example, size 6 fails because it is
  // not a multiple of 4.
  if (out.size() % f.element) throw Bad(where, "size is not a multiple of " + std::to_string(f.element));
  return out;
}

// Call options never reach the byte readers. Bytes forms go to bytesValue, and number forms go to
// scalar with their width.
std::vector<uint8_t> valueOf(const json& j, const std::string& where, const FormName& f) {
  if (f.form == Form::Call) throw Bad(where, "a call holds no value");
  return f.form == Form::Bytes ? bytesValue(j, where, f) : scalar(j, where, f);
}

// Builds one option. The form name picks width, sign and element size, and the other keys are
// checked against what that form allows. The default value is width zero bytes, so a bytes option
// starts empty and a u32 option starts as four zero bytes.
OptionDef readOption(const json& j, const std::string& where) {
  onlyKeys(j, where, {"option", "form", "access", "value", "subindex", "values", "max", "result"});
  OptionDef o;
  if (!j.contains("option")) throw Bad(where, "needs \"option\"");
  o.option = static_cast<uint8_t>(integer(j["option"], at(where, "option"), 0, 63));
  if (!j.contains("form") || !j["form"].is_string()) throw Bad(where, "needs \"form\" (a name)");
  const FormName* f = nullptr;
  for (const FormName& n : kForms)
    if (j["form"].get<std::string>() == n.name) f = &n;
  if (!f) throw Bad(at(where, "form"), "unknown form \"" + j["form"].get<std::string>() + "\"");
  o.form = f->form;
  o.elementSize = f->element;
  // A call can never be read. "access" is rejected for a call, so nothing below sets canGet back.
  if (f->form == Form::Call) {
    o.canGet = false;
    if (j.contains("access") || j.contains("subindex") || j.contains("max"))
      throw Bad(where, "a call has no access, subindex or max");
  }
  if (j.contains("access")) {
    // A non-text access becomes "" and so fails the check below. "rw" sets both flags.
    const std::string a = j["access"].is_string() ? j["access"].get<std::string>() : "";
    if (a != "r" && a != "w" && a != "rw") throw Bad(at(where, "access"), "must be \"r\", \"w\" or \"rw\"");
    o.canGet = a != "w";
    o.canSet = a != "r";
  }
  if (f->form != Form::Call)
    o.value = j.contains("value") ? valueOf(j["value"], at(where, "value"), *f)
                                  : std::vector<uint8_t>(static_cast<size_t>(f->width), 0);
  else if (j.contains("value"))
    throw Bad(at(where, "value"), "a call holds no value");
  if (j.contains("subindex")) {
    if (f->form == Form::Bytes) throw Bad(at(where, "subindex"), "bytes values have no subindex");
    // true means 256 subindexes, false means none, and a number must be 1..256.
    o.subindexes = j["subindex"].is_boolean() ? (flag(j["subindex"], at(where, "subindex")) ? 256 : 0)
                                              : static_cast<int>(integer(j["subindex"], at(where, "subindex"), 1, 256));
  }
  if (j.contains("values")) {
    const std::string w = at(where, "values");
    if (!o.subindexes) throw Bad(w, "only an option with a subindex has \"values\"");
    if (!j["values"].is_object()) throw Bad(w, "must be an object of subindex: value");
    for (auto it = j["values"].begin(); it != j["values"].end(); ++it) {
      // JSON object keys are text, so each key is wrapped back into a json string for integer.
      // That allows "3" or "0x3", limited to 0..subindexes-1.
      long long sub = integer(json(it.key()), at(w, it.key()), 0, o.subindexes - 1);
      o.subValues[static_cast<uint8_t>(sub)] = valueOf(it.value(), at(w, it.key()), *f);
    }
  }
  if (j.contains("max")) {
    if (f->form != Form::Bytes) throw Bad(at(where, "max"), "only bytes values have a maximum size");
    o.maxBytes = static_cast<size_t>(integer(j["max"], at(where, "max"), 0, 65535));
  }
  if (j.contains("result")) {
    const std::string w = at(where, "result");
    onlyKeys(j["result"], w, {"option", "value"});
    // A constant result is encoded with the option's own width and sign, like its value.
    if (f->form == Form::Call || f->form == Form::Bytes) throw Bad(w, "only a number option reports a result");
    if (!j["result"].contains("option")) throw Bad(w, "needs \"option\"");
    o.resultOption = static_cast<int>(integer(j["result"]["option"], at(w, "option"), 0, 63));
    if (j["result"].contains("value")) {
      o.resultIsConstant = true;
      o.resultValue = scalar(j["result"]["value"], at(w, "value"), *f);
    }
  }
  return o;
}

// Reads one entity entry and appends one EntityDef per index, each with its own copy of the
// options. For example, "indices": [0, 1, 2] adds three entities. With neither "index" nor
// "indices", the index is 0.
void readEntity(const json& j, const std::string& where, Description& d) {
  onlyKeys(j, where, {"class", "command", "index", "indices", "subclass", "group", "options"});
  EntityDef e;
  e.command = commandOf(j, where);
  // Command 8 is the I2CClass entry of the class table, whose entities come only from the "i2c"
  // section.
  if (e.command == 8) throw Bad(where, "I2C entities are declared under \"i2c\"");
  e.subclass = byteAt(j, "subclass", where);
  e.group = byteAt(j, "group", where);
  std::vector<uint8_t> indices;
  if (j.contains("index") && j.contains("indices")) throw Bad(where, "give \"index\" or \"indices\", not both");
  if (j.contains("indices")) {
    if (!j["indices"].is_array() || j["indices"].empty()) throw Bad(at(where, "indices"), "must be a list of indices");
    for (size_t i = 0; i < j["indices"].size(); ++i)
      indices.push_back(static_cast<uint8_t>(integer(j["indices"][i], at(at(where, "indices"), i), 0, 31)));
  } else {
    indices.push_back(j.contains("index") ? static_cast<uint8_t>(integer(j["index"], at(where, "index"), 0, 31)) : 0);
  }
  if (!j.contains("options") || !j["options"].is_array()) throw Bad(where, "needs \"options\" (a list)");
  std::vector<OptionDef> options;
  // All options are read before any entity is appended, so a bad option adds nothing for this
  // entry.
  for (size_t i = 0; i < j["options"].size(); ++i)
    options.push_back(readOption(j["options"][i], at(at(where, "options"), i)));
  for (uint8_t index : indices) {
    e.index = index;
    e.options = options;
    d.entities.push_back(e);
  }
}

// Only the keys present overwrite id, so defaults survive. The byte fields pass the current value
// as their fallback for the same reason.
void readIdentity(const json& j, const std::string& where, Identity& id) {
  onlyKeys(j, where, {"serial", "model", "module", "router", "version", "build", "name", "features", "heartbeat"});
  if (j.contains("serial")) {
    const json& s = j["serial"];
    // A serial given as text is read as hex by prefixing "0x", so "1A2B" becomes 0x1A2B. A JSON
    // number is taken as it is.
    id.serial = static_cast<uint32_t>(
        s.is_string() ? integer(json("0x" + s.get<std::string>()), at(where, "serial"), 0, 0xFFFFFFFFLL)
                      : integer(s, at(where, "serial"), 0, 0xFFFFFFFFLL));
  }
  id.model = byteAt(j, "model", where, id.model);
  if (j.contains("module")) {
    // The module must be even and in 2..254, so 3 fails as odd and 256 fails as out of range.
    long long m = integer(j["module"], at(where, "module"), 2, 254);
    if (m & 1) throw Bad(at(where, "module"), "must be even");
    id.module = static_cast<uint8_t>(m);
  }
  id.router = byteAt(j, "router", where, id.router);
  if (j.contains("version")) {
    const json& v = j["version"];
    if (v.is_string()) {
      if (!parseVersion(v.get<std::string>(), id.version))
        throw Bad(at(where, "version"), "not a version: \"" + v.get<std::string>() + "\"");
    } else {
      id.version = static_cast<uint32_t>(integer(v, at(where, "version"), 0, 0xFFFFFFFFLL));
    }
  }
  if (j.contains("build")) id.build = static_cast<uint32_t>(integer(j["build"], at(where, "build"), 0, 0xFFFFFFFFLL));
  if (j.contains("name")) {
    if (!j["name"].is_string() || j["name"].get<std::string>().size() > 255)
      throw Bad(at(where, "name"), "must be a text of at most 255 bytes");
    id.name = j["name"].get<std::string>();
  }
  if (j.contains("features"))
    id.features = static_cast<uint32_t>(integer(j["features"], at(where, "features"), 0, 0xFFFFFFFFLL));
  if (j.contains("heartbeat"))
    id.heartbeatMs = static_cast<uint32_t>(integer(j["heartbeat"], at(where, "heartbeat"), 0, 600000));
}

// Each call declares one bus, defaulting to 0. The bus is recorded even without targets, and
// d.i2cBuses holds every bus read so far, so the same bus in two entries fails.
void readI2c(const json& j, const std::string& where, Description& d) {
  onlyKeys(j, where, {"bus", "targets"});
  uint8_t bus = static_cast<uint8_t>(j.contains("bus") ? integer(j["bus"], at(where, "bus"), 0, 31) : 0);
  for (uint8_t b : d.i2cBuses)
    if (b == bus) throw Bad(at(where, "bus"), "bus " + std::to_string(bus) + " is declared twice");
  d.i2cBuses.push_back(bus);
  if (!j.contains("targets")) return;
  if (!j["targets"].is_array()) throw Bad(at(where, "targets"), "must be a list");
  // seen is local to this bus, so one address may appear on several buses but only once on each.
  std::set<uint8_t> seen;
  for (size_t i = 0; i < j["targets"].size(); ++i) {
    const json& t = j["targets"][i];
    const std::string w = at(at(where, "targets"), i);
    onlyKeys(t, w, {"address", "data", "error"});
    I2cTargetDef def;
    def.bus = bus;
    if (!t.contains("address")) throw Bad(w, "needs \"address\"");
    long long a = integer(t["address"], at(w, "address"), 2, 254);
    if (a & 1) throw Bad(at(w, "address"), "must be even");
    def.address = static_cast<uint8_t>(a);
    if (!seen.insert(def.address).second) throw Bad(at(w, "address"), "declared twice on this bus");
    // kForms[7] is the "bytes" form, so target data takes the text, byte-array and size shapes.
    if (t.contains("data")) def.data = bytesValue(t["data"], at(w, "data"), kForms[7]);
    if (t.contains("error")) def.error = static_cast<int>(integer(t["error"], at(w, "error"), 1, 127));
    d.i2cTargets.push_back(def);
  }
}

// Reads one injected fault. An absent "index" leaves EntityFault's default. "error" sets only the
// code, leaving the kind at its default, while "silent" and "size" also set the kind.
EntityFault readFault(const json& j, const std::string& where) {
  onlyKeys(j, where, {"class", "command", "index", "option", "error", "silent", "size", "on", "times"});
  EntityFault f;
  f.command = commandOf(j, where);
  if (j.contains("index")) f.index = static_cast<int>(integer(j["index"], at(where, "index"), 0, 31));
  if (!j.contains("option")) throw Bad(where, "needs \"option\"");
  f.option = static_cast<uint8_t>(integer(j["option"], at(where, "option"), 0, 63));
  // Each contains() counts as 0 or 1, so their sum is the number of kind keys given.
  int kinds = j.contains("error") + j.contains("silent") + j.contains("size");
  if (kinds != 1) throw Bad(where, "needs exactly one of \"error\", \"silent\", \"size\"");
  if (j.contains("error")) f.code = static_cast<int>(integer(j["error"], at(where, "error"), 0, 255));
  if (j.contains("silent")) {
    if (!flag(j["silent"], at(where, "silent"))) throw Bad(at(where, "silent"), "must be true");
    f.kind = FaultKind::Silent;
  }
  if (j.contains("size")) {
    f.kind = FaultKind::Size;
    f.size = static_cast<int>(integer(j["size"], at(where, "size"), 0, 28));
  }
  if (j.contains("on")) {
    // A non-text value becomes "" and fails. "any", like an absent key, keeps the default.
    const std::string on = j["on"].is_string() ? j["on"].get<std::string>() : "";
    if (on == "get")
      f.on = FaultOn::Get;
    else if (on == "set")
      f.on = FaultOn::Set;
    else if (on != "any")
      throw Bad(at(where, "on"), "must be \"get\", \"set\" or \"any\"");
  }
  if (j.contains("times")) f.times = static_cast<unsigned>(integer(j["times"], at(where, "times"), 0, 1000000000));
  return f;
}

void readStreaming(const json& j, const std::string& where, StreamingDef& s) {
  // Each key present overwrites its field; the rest keep what s already held.
  onlyKeys(j, where, {"rate", "count", "clock"});
  if (j.contains("rate")) s.rate = static_cast<uint32_t>(integer(j["rate"], at(where, "rate"), 0, 1000000));
  if (j.contains("count")) s.count = flag(j["count"], at(where, "count"));
  if (j.contains("clock"))
    s.clock = static_cast<uint64_t>(integer(j["clock"], at(where, "clock"), 0, 0x7FFFFFFFFFFFFFFFLL));
}

// "slots" and "factory", shared by descriptions and state files.
void readStorage(const json& doc, Description& d) {
  // Both lists are type-checked before either is read, so a malformed "factory" fails before any
  // slot is changed.
  for (const char* list : {"slots", "factory"})
    if (doc.contains(list) && !doc[list].is_array()) throw Bad(list, "must be a list");
  if (doc.contains("slots")) {
    std::set<std::pair<uint8_t, uint8_t>> seen;
    // A document that has "slots" replaces every slot already in d. An absent key keeps them,
    // which lets a state file leave a description's slots alone.
    d.slots.clear();
    for (size_t i = 0; i < doc["slots"].size(); ++i) {
      const json& j = doc["slots"][i];
      const std::string w = at("slots", i);
      onlyKeys(j, w, {"store", "slot", "capacity", "data"});
      for (const char* key : {"store", "slot", "capacity"})
        if (!j.contains(key)) throw Bad(w, std::string("needs \"") + key + "\"");
      SlotDef s;
      s.store = byteAt(j, "store", w);
      s.slot = byteAt(j, "slot", w);
      s.capacity = static_cast<uint32_t>(integer(j["capacity"], at(w, "capacity"), 0, 65535));
      if (j.contains("data")) s.data = bytesValue(j["data"], at(w, "data"), kForms[7]);
      if (s.data.size() > s.capacity) throw Bad(at(w, "data"), "holds more than the capacity");
      // A store and slot pair may appear only once; the same slot number in two stores is allowed.
      if (!seen.insert({s.store, s.slot}).second) throw Bad(w, "store and slot declared twice");
      d.slots.push_back(std::move(s));
    }
  }
  if (doc.contains("factory")) {
    d.factory.clear();
    for (size_t i = 0; i < doc["factory"].size(); ++i) {
      const json& j = doc["factory"][i];
      const std::string w = at("factory", i);
      onlyKeys(j, w, {"selector", "data"});
      if (!j.contains("selector") || !j.contains("data")) throw Bad(w, "needs \"selector\" and \"data\"");
      uint8_t sel = static_cast<uint8_t>(integer(j["selector"], at(w, "selector"), 0, 15));
      // Selectors are 0..15, and each may appear once.
      if (d.factory.count(sel)) throw Bad(at(w, "selector"), "declared twice");
      d.factory[sel] = bytesValue(j["data"], at(w, "data"), kForms[7]);
      if (d.factory[sel].size() > kMaxFactoryData)
        throw Bad(at(w, "data"), "longer than " + std::to_string(kMaxFactoryData) + " bytes");
    }
  }
}

// Runs over the expanded entities, so two entries whose indices overlap and share an option
// collide here. For example, two entities of command 30 with index 0 that both declare option 2
// fail with "30/0/2".
void checkDuplicates(const Description& d) {
  std::set<std::tuple<int, int, int>> seen;
  for (const EntityDef& e : d.entities)
    for (const OptionDef& o : e.options) {
      std::string name = std::to_string(e.command) + "/" + std::to_string(e.index) + "/" + std::to_string(o.option);
      if (isIdentityOption(e.command, e.index, o.option))
        throw Bad("entities", "option " + name + " comes from \"identity\" and cannot be declared");
      if (!seen.insert({e.command, e.index, o.option}).second)
        throw Bad("entities", "option " + name + " is declared twice");
    }
}

}  // namespace

// The trailing %c makes sscanf return 4 when anything follows the patch number, so "1.2.3" passes
// and "1.2.3x" fails. "1.2.3" gives 0x12000003. "2.15.0" takes the other branch and gives
// 0x2F020F00.
bool parseVersion(const std::string& text, uint32_t& out) {
  unsigned major, minor, patch;
  char extra;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3) return false;
  if (major > 255 || minor > 255 || patch > 255) return false;
  if (major > 2 || (major == 2 && minor >= 15))
    out = 0x2F000000u | (major << 16) | (minor << 8) | patch;
  else
    out = ((major & 0xF) << 28) | ((minor & 0xF) << 24) | patch;
  return true;
}

// Returns -1 for a name not in the table; the match is exact and case-sensitive.
int classCommand(const std::string& name) {
  for (const auto& c : kClasses)
    if (name == c.name) return c.command;
  return -1;
}

// True only for command 3, index 0 and the listed options. These values come from the "identity"
// section, and checkDuplicates rejects them in entities.
bool isIdentityOption(uint8_t command, uint8_t index, uint8_t option) {
  static const std::set<uint8_t> kOwned{1, 2, 3, 7, 8, 9, 20, 32, 43, 45};
  return command == 3 && index == 0 && kOwned.count(option);
}

namespace {

// Reads a JSON file (comments allowed); answers an error text, empty on success.
std::string readJson(const std::string& path, json& doc) {
  // errno after a failed open is what the strerror text below reports.
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot be read: " + std::strerror(errno);
  std::stringstream text;
  text << in.rdbuf();
  try {
    // The last argument lets the file contain comments. The null callback keeps the whole
    // document, and true makes parse errors throw.
    doc = json::parse(text.str(), nullptr, true, /*ignore_comments=*/true);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    size_t cut = what.find("] ");  // drop the library's "[json.exception...] " prefix
    return path + ": not JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2));
  }
  return "";
}

}  // namespace

// Gives "<stateDir>/<serial>/storage.json" with the serial as eight uppercase hex digits, so
// serial 0x1A2B gives ".../00001A2B/storage.json". It is empty when no state directory is set.
std::string storagePath(const Description& d) {
  if (d.upgrade.stateDir.empty()) return "";
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", d.identity.serial);
  return d.upgrade.stateDir + "/" + serial + "/storage.json";
}

std::string loadState(const std::string& path, Description& out) {
  // A missing state file is not an error: out is left as it was. Any other access failure falls
  // through, and readJson reports it.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return "";
  json doc;
  std::string err = readJson(path, doc);
  if (!err.empty()) return err;
  // Works on a copy, so a failure partway through leaves out unchanged.
  Description d = out;
  try {
    onlyKeys(doc, "(top)", {"slots", "factory"});
    readStorage(doc, d);
  } catch (const Bad& e) {
    return path + ": " + e.what();
  } catch (const json::exception& e) {
    return path + ": " + e.what();
  }
  out = std::move(d);
  return "";
}

std::string loadDescription(const std::string& path, Description& out) {
  json doc;
  std::string err = readJson(path, doc);
  if (!err.empty()) return err;
  // Starts from a default Description, so unlike loadState nothing already in out survives.
  Description d;
  try {
    onlyKeys(doc, "(top)", {"identity", "entities", "i2c", "faults", "network", "streaming", "slots", "factory"});
    if (doc.contains("identity")) readIdentity(doc["identity"], "identity", d.identity);
    // Each list's type is checked before any of them is read, so a later list that is not an array
    // fails before the earlier ones are parsed.
    for (const char* list : {"entities", "i2c", "faults", "network"})
      if (doc.contains(list) && !doc[list].is_array()) throw Bad(list, "must be a list");
    if (doc.contains("entities"))
      for (size_t i = 0; i < doc["entities"].size(); ++i) readEntity(doc["entities"][i], at("entities", i), d);
    if (doc.contains("i2c"))
      for (size_t i = 0; i < doc["i2c"].size(); ++i) readI2c(doc["i2c"][i], at("i2c", i), d);
    if (doc.contains("faults"))
      for (size_t i = 0; i < doc["faults"].size(); ++i)
        d.faults.push_back(readFault(doc["faults"][i], at("faults", i)));
    if (doc.contains("network"))
      for (size_t i = 0; i < doc["network"].size(); ++i) {
        const json& m = doc["network"][i];
        const std::string where = at("network", i);
        // A network device must name its serial and module. Everything else is optional and read
        // by the same reader as the main identity.
        for (const char* key : {"serial", "module"})
          if (!m.is_object() || !m.contains(key)) throw Bad(where, std::string("needs \"") + key + "\"");
        if (m.contains("heartbeat")) throw Bad(where, "a network device sends no heartbeats");
        d.network.emplace_back();
        readIdentity(m, where, d.network.back());
      }
    if (doc.contains("streaming")) readStreaming(doc["streaming"], "streaming", d.streaming);
    readStorage(doc, d);
    // Duplicates can only be judged once every entity has been expanded, so this runs last.
    checkDuplicates(d);
  } catch (const Bad& e) {
    return path + ": " + e.what();
  } catch (const json::exception& e) {
    return path + ": " + e.what();
  }
  out = std::move(d);
  return "";
}

// COMMAND.INDEX.OPTION[=N]; INDEX may be '*' for every index.
std::string addFaultSwitch(const std::string& name, const std::string& value, Description& out) {
  EntityFault f;
  std::string target = value, arg;
  size_t eq = value.find('=');
  if (eq != std::string::npos) {
    target = value.substr(0, eq);
    arg = value.substr(eq + 1);
  }
  // --uei-silent takes no "=N", while --uei-error and --uei-size need one. For example,
  // "--uei-error 30.0.5=2" passes, while "30.0.5" alone or "30.0.5=" fails.
  bool wantsArg = name != "--uei-silent";
  if (wantsArg == arg.empty() || (!wantsArg && eq != std::string::npos))
    return "bad value for " + name + ": " + value +
           (wantsArg ? " (COMMAND.INDEX.OPTION=N)" : " (COMMAND.INDEX.OPTION)");
  try {
    size_t d1 = target.find('.'), d2 = target.find('.', d1 == std::string::npos ? d1 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos) throw Bad(name, "bad value " + value);
    f.command = static_cast<uint8_t>(integer(json(target.substr(0, d1)), name, 0, 255));
    std::string index = target.substr(d1 + 1, d2 - d1 - 1);
    // "*" leaves f.index at its default, which stands for every index.
    if (index != "*") f.index = static_cast<int>(integer(json(index), name, 0, 31));
    f.option = static_cast<uint8_t>(integer(json(target.substr(d2 + 1)), name, 0, 63));
    if (name == "--uei-error") f.code = static_cast<int>(integer(json(arg), name, 0, 255));
    if (name == "--uei-silent") f.kind = FaultKind::Silent;
    if (name == "--uei-size") {
      f.kind = FaultKind::Size;
      f.size = static_cast<int>(integer(json(arg), name, 0, 28));
    }
  } catch (const Bad&) {
    return "bad value for " + name + ": " + value;
  }
  // switchFaults counts the faults added by switches. Inserting at that position keeps them in
  // command-line order and ahead of every other fault in the list.
  out.faults.insert(out.faults.begin() + static_cast<long>(out.switchFaults++), f);
  return "";
}

}  // namespace sim

namespace sim {

// --stream-refuse C.I.O=CODE (I and O may be *), --slot-no-open STORE.SLOT.
std::string addStorageSwitch(const std::string& name, const std::string& value, Description& out) {
  const std::string bad = "bad value for " + name + ": " + value;
  // Each number is parsed by integer, so hex text such as "0x10" works, limited to 0..max.
  auto num = [&](const std::string& text, long long max) { return integer(json(text), name, 0, max); };
  try {
    if (name == "--stream-rate") {
      out.streaming.rate = static_cast<uint32_t>(num(value, 1000000));
    } else if (name == "--slot-bad-sum") {
      out.slotFaults.badSum = static_cast<unsigned>(num(value, 1000000));
      // Zero is rejected because counting starts at 1, the first write.
      if (!out.slotFaults.badSum) return bad + " (1 is the first write)";
    } else if (name == "--slot-no-open") {
      // The value is split at the first dot, so "2.3.4" leaves "3.4" as the slot, which fails.
      size_t dot = value.find('.');
      if (dot == std::string::npos) return bad + " (STORE.SLOT)";
      out.slotFaults.noOpen.emplace_back(static_cast<uint8_t>(num(value.substr(0, dot), 255)),
                                         static_cast<uint8_t>(num(value.substr(dot + 1), 255)));
    } else {  // --stream-refuse
      // Any name not matched above is treated as --stream-refuse. The dots must come before the
      // "=", so "30.*.*=5" gives command 30 and code 5, with index and option left at their
      // defaults.
      size_t eq = value.find('='), d1 = value.find('.'), d2 = d1 == std::string::npos ? d1 : value.find('.', d1 + 1);
      if (eq == std::string::npos || d2 == std::string::npos || d2 > eq) return bad + " (COMMAND.INDEX.OPTION=CODE)";
      StreamRefusal r;
      r.command = static_cast<int>(num(value.substr(0, d1), 255));
      std::string index = value.substr(d1 + 1, d2 - d1 - 1), option = value.substr(d2 + 1, eq - d2 - 1);
      if (index != "*") r.index = static_cast<int>(num(index, 31));
      if (option != "*") r.option = static_cast<int>(num(option, 63));
      r.code = static_cast<int>(num(value.substr(eq + 1), 255));
      out.streamRefusals.push_back(r);
    }
  } catch (const Bad&) {
    return bad;
  }
  return "";
}

}  // namespace sim
