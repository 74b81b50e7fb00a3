/*
 * Serves the get and set options of a simulated device's entities, each addressed by a command
 * byte and an index. addEntity and addOption fill two ordered maps, entities_ and slots_; request
 * parses a packet, joins multi-packet byte values in the caller's BytesRuns, applies the
 * configured faults and hands off to get or set, whose replies then pass through resize.
 * storeCommand saves, resets or reloads one entity's settable options, and restore replays
 * restored values through each option's onSet hook. Slot keys hold the command above the index
 * above the option, as forEachOption unpacks them.
 */
#include "SimEntities.h"

#include <algorithm>
#include <set>

#include "aError.h"

namespace sim {

namespace {

constexpr uint8_t kCmdEntityStore = 0x5C;
constexpr size_t kBytesPerPacket = 24;

// A Call option thus has width 0 and takes no value bytes, only its subindex byte when it has
// subindexes.
int widthOf(Form form) {
  switch (form) {
    case Form::U8:
      return 1;
    case Form::U16:
      return 2;
    case Form::U32:
      return 4;
    default:
      return 0;
  }
}

// An option without subindexes keeps its single value under subindex 0, which is where get and
// value() look.
std::map<uint8_t, std::vector<uint8_t>> initialValues(const OptionDef& def) {
  std::map<uint8_t, std::vector<uint8_t>> values = def.subValues;
  if (!def.subindexes) values[0] = def.value;
  return values;
}

// Call options are actions, not state, so save and restore pass over them even when settable.
bool isSetting(const OptionDef& def) { return def.canSet && def.form != Form::Call; }

}  // namespace

// The index byte gets 0x80 and the code becomes the fourth byte: index 3, code 5 gives [command,
// option, 0x83, 0x05].
Packet errorReply(uint8_t module, uint8_t command, uint8_t optionByte, uint8_t index, int code) {
  return Packet(module, {command, optionByte, static_cast<uint8_t>(index | 0x80), static_cast<uint8_t>(code)});
}

// A subindex with no stored value falls back to the definition's value.
const std::vector<uint8_t>& EntityStore::Slot::value(uint8_t subindex) const {
  auto it = values.find(subindex);
  return it != values.end() ? it->second : def.value;
}

// operator[] creates or reuses the entity, so this also fills in subclass and group for an entity
// that addOption made earlier.
void EntityStore::addEntity(uint8_t command, uint8_t index, uint8_t subclass, uint8_t group) {
  Entity& e = entities_[entityKey(command, index)];
  e.subclass = subclass;
  e.group = group;
}

void EntityStore::addOption(uint8_t command, uint8_t index, const OptionDef& def, OnSet onSet) {
  // emplace leaves an existing entity's subclass and group as they are.
  entities_.emplace(entityKey(command, index), Entity());
  // Adding the same option again replaces its definition, values and hook.
  Slot& s = slots_[key(command, index, def.option)];
  s.def = def;
  s.values = initialValues(def);
  s.onSet = std::move(onSet);
}

const EntityStore::Slot* EntityStore::find(uint8_t command, uint8_t index, uint8_t option) const {
  auto it = slots_.find(key(command, index, option));
  return it == slots_.end() ? nullptr : &it->second;
}

void EntityStore::forEachOption(
    const std::function<void(uint8_t command, uint8_t index, const Slot& slot)>& visit) const {
  for (const auto& [k, slot] : slots_) visit(static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), slot);
}

std::vector<uint8_t> EntityStore::value(uint8_t command, uint8_t index, uint8_t option) const {
  const Slot* s = find(command, index, option);
  // An unknown option gives an empty vector, which looks the same as an empty value.
  return s ? s->value(0) : std::vector<uint8_t>();
}

unsigned EntityStore::entityCount(uint8_t command) const {
  unsigned n = 0;
  for (const auto& [k, e] : entities_) n += (k >> 8) == command;
  return n;
}

unsigned EntityStore::subclassCount(uint8_t command, uint8_t subclass) const {
  unsigned n = 0;
  for (const auto& [k, e] : entities_) n += (k >> 8) == command && e.subclass == subclass;
  return n;
}

// Gives 0 also when no entity of that command has the subclass.
uint8_t EntityStore::groupOf(uint8_t command, uint8_t subclass) const {
  for (const auto& [k, e] : entities_)  // ordered by index: the lowest one of the subclass
    if ((k >> 8) == command && e.subclass == subclass) return e.group;
  return 0;
}

// The entity exists but lacks the option: invalid option; the command has other entities: index
// out of range; it has none: invalid entity.
int EntityStore::missing(uint8_t command, uint8_t index) const {
  if (entities_.count(entityKey(command, index))) return aErrInvalidOption;
  return entityCount(command) ? aErrIndexRange : aErrInvalidEntity;
}

// The first matching fault in list order wins. A negative index matches any index, and times 0
// lets a fault apply without limit; otherwise it stops after times uses, counted in faultUses_ at
// the same position.
const EntityFault* EntityStore::takeFault(uint8_t command, uint8_t index, uint8_t option, bool isGet) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    const EntityFault& f = faults_[i];
    if (f.command != command || f.option != option || (f.index >= 0 && f.index != index)) continue;
    if ((f.on == FaultOn::Get && !isGet) || (f.on == FaultOn::Set && isGet)) continue;
    if (f.times && faultUses_[i] >= f.times) continue;
    ++faultUses_[i];
    return &f;
  }
  return nullptr;
}

// True when the fault replaces the normal answer: Error sends one error reply, any other non-Size
// kind sends nothing. Size returns false so the normal answer is built and then cut.
bool EntityStore::faulted(const EntityFault* f, uint8_t module, uint8_t command, uint8_t replyOption, uint8_t index,
                          Replies& out) const {
  if (!f || f->kind == FaultKind::Size) return false;
  if (f->kind == FaultKind::Error) out.push_back(errorReply(module, command, replyOption, index, f->code));
  return true;  // Silent: nothing at all
}

void EntityStore::resize(const EntityFault* f, Replies& normal, Replies& out) {
  for (Packet& p : normal) {
    // Each packet is truncated or zero-padded to exactly f->size data bytes.
    if (f && f->kind == FaultKind::Size) p.data.resize(static_cast<size_t>(f->size), 0);
    out.push_back(std::move(p));
  }
}

void EntityStore::request(BytesRuns& runs, const Packet& p, uint8_t module, Replies& replies) {
  // Shorter packets are dropped without a reply.
  if (p.data.size() < 3) return;
  // Only the low five index bits and low six option bits count; 0x40 marks a get, 0x80 a set.
  const uint8_t command = p.data[0], optionByte = p.data[1], index = p.data[2] & 0x1F;
  const uint8_t option = optionByte & 0x3F;
  const bool isGet = optionByte & 0x40, isSet = optionByte & 0x80;
  if (isGet == isSet) return;  // not a request (an acknowledgement or a sample)
  // Set answers carry both flag bits on the option; get answers carry the bare option.
  const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | 0xC0);
  auto it = slots_.find(key(command, index, option));
  Slot* slot = it == slots_.end() ? nullptr : &it->second;
  std::vector<uint8_t> args(p.data.begin() + 3, p.data.end());

  // Joining runs before the fault lookup, so a fault is taken once per finished run, not once per
  // packet.
  if (slot && isSet && slot->def.form == Form::Bytes) {
    // A run of packets [command, option, index, up to 24 bytes, sequence]; the
    // answer comes after the last one (continue bit clear).
    if (args.empty()) {
      replies.push_back(errorReply(module, command, replyOption, index, aErrSize));
      return;
    }
    // The last byte is the sequence: the low seven bits count packets modulo 128, 0x80 means more
    // follow.
    const uint8_t seq = args.back();
    args.pop_back();
    BytesRun& run = runs[it->first];
    // A sequence of 0 in the middle of a run drops the partial run and starts over.
    if ((seq & 0x7F) == 0 && run.packets % 128 != 0) run = BytesRun();  // the host began anew
    // The first error sticks; later packets are still counted but their bytes are no longer kept.
    // Example: 0x80, 0x81, 0x02 is a good three-packet run.
    if ((seq & 0x7F) != run.packets % 128 && !run.error) run.error = aErrPacket;
    ++run.packets;
    if (!run.error) {
      run.bytes.insert(run.bytes.end(), args.begin(), args.end());
      if (run.bytes.size() > slot->def.maxBytes) run.error = aErrSize;
    }
    if (seq & 0x80) return;  // more packets follow
    const int err = run.error;
    // On success args becomes the whole joined value, so set sees it as if it came in one packet.
    args.swap(run.bytes);
    runs.erase(it->first);
    if (err) {
      replies.push_back(errorReply(module, command, replyOption, index, err));
      return;
    }
  }

  // Faults are looked up even for options absent from the store.
  const EntityFault* f = takeFault(command, index, option, isGet);
  if (faulted(f, module, command, replyOption, index, replies)) return;
  Replies normal;
  if (!slot)
    normal.push_back(errorReply(module, command, replyOption, index, missing(command, index)));
  else if (isGet)
    get(p, *slot, module, normal);
  else
    set(args, *slot, p, module, normal);
  resize(f, normal, replies);
}

void EntityStore::get(const Packet& p, Slot& slot, uint8_t module, Replies& out) {
  const uint8_t command = p.data[0], option = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
  const OptionDef& def = slot.def;
  // A get carries exactly one subindex byte when the option has subindexes, and none otherwise.
  if (p.data.size() != (def.subindexes ? 4u : 3u))
    return out.push_back(errorReply(module, command, option, index, aErrSize));
  const uint8_t sub = def.subindexes ? p.data[3] : 0;
  if (sub >= def.subindexes && def.subindexes)
    return out.push_back(errorReply(module, command, option, index, aErrIndexRange));
  if (!def.canGet) return out.push_back(errorReply(module, command, option, index, aErrPermission));
  const std::vector<uint8_t>& value = slot.value(sub);
  if (def.form != Form::Bytes) {
    std::vector<uint8_t> data{command, option, index};
    data.insert(data.end(), value.begin(), value.end());
    out.emplace_back(module, data);
    return;
  }
  // Example: 50 bytes go out as 24 (sequence 0x80), 24 (0x81) and 2 (0x02). An empty value still
  // sends one packet with sequence 0.
  size_t sent = 0;
  uint32_t seq = 0;
  do {
    size_t n = std::min(kBytesPerPacket, value.size() - sent);
    std::vector<uint8_t> data{command, option, index};
    data.insert(data.end(), value.begin() + static_cast<long>(sent), value.begin() + static_cast<long>(sent + n));
    sent += n;
    data.push_back(static_cast<uint8_t>((seq & 0x7F) | (sent < value.size() ? 0x80 : 0)));
    out.emplace_back(module, data);
    ++seq;
  } while (sent < value.size());
}

void EntityStore::set(const std::vector<uint8_t>& args, Slot& slot, const Packet& p, uint8_t module, Replies& out) {
  const uint8_t command = p.data[0], option = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
  const uint8_t ackOption = static_cast<uint8_t>(option | 0xC0);
  const OptionDef& def = slot.def;
  auto fail = [&](int code) { out.push_back(errorReply(module, command, ackOption, index, code)); };
  if (!def.canSet) return fail(aErrPermission);
  uint8_t sub = 0;
  std::vector<uint8_t> value;
  if (def.form == Form::Bytes) {
    // The length has to be a whole number of elements and no more than maxBytes.
    if (args.size() % def.elementSize || args.size() > def.maxBytes) return fail(aErrSize);
    value = args;
  } else {
    const size_t width = static_cast<size_t>(widthOf(def.form)), lead = def.subindexes ? 1 : 0;
    // Example: a U16 option with subindexes expects three bytes: the subindex, then two value
    // bytes.
    if (args.size() != lead + width) return fail(aErrSize);
    if (lead) {
      sub = args[0];
      if (sub >= def.subindexes) return fail(aErrIndexRange);
    }
    value.assign(args.begin() + static_cast<long>(lead), args.end());
  }
  // A non-zero code from the hook rejects the set, and nothing is stored.
  if (slot.onSet) {
    int err = slot.onSet(sub, value);
    if (err) return fail(err);
  }
  std::vector<uint8_t> ack{command, ackOption, index};
  // Call options store nothing, and a Bytes acknowledgement leaves out the value.
  if (def.form != Form::Call) {
    slot.values[sub] = value;
    if (def.form != Form::Bytes) ack.insert(ack.end(), value.begin(), value.end());
  }
  out.emplace_back(module, ack);
  if (def.resultOption < 0) return;
  // A later report of the outcome, as an application entity sends it.
  const std::vector<uint8_t>& result = def.resultIsConstant ? def.resultValue : value;
  auto r = slots_.find(key(command, index, static_cast<uint8_t>(def.resultOption)));
  // The result is stored only when the result option exists without subindexes, but the report
  // goes out either way.
  if (r != slots_.end() && !r->second.def.subindexes) r->second.values[0] = result;
  std::vector<uint8_t> report{command, static_cast<uint8_t>(def.resultOption), index};
  report.insert(report.end(), result.begin(), result.end());
  out.emplace_back(module, report);
}

// Options missing from saved go back to their defaults; onSet's return codes are ignored here.
void EntityStore::restore(uint8_t command, uint8_t index,
                          const std::map<uint8_t, std::map<uint8_t, std::vector<uint8_t>>>* saved) {
  for (auto& [k, slot] : slots_) {
    if ((k >> 16) != command || ((k >> 8) & 0xFF) != index || !isSetting(slot.def)) continue;
    const std::map<uint8_t, std::vector<uint8_t>>* kept = nullptr;
    if (saved) {
      auto s = saved->find(slot.def.option);
      if (s != saved->end()) kept = &s->second;
    }
    slot.values = kept ? *kept : initialValues(slot.def);
    if (slot.onSet)
      for (const auto& [sub, v] : slot.values) slot.onSet(sub, v);
  }
}

void EntityStore::storeCommand(const Packet& p, uint8_t module, Replies& replies) {
  if (p.data.size() < 3) return;
  const uint8_t optionByte = p.data[1], index = p.data[2] & 0x1F, option = optionByte & 0x3F;
  const bool isGet = optionByte & 0x40, isSet = optionByte & 0x80;
  if (isGet == isSet) return;
  const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | 0xC0);
  // Faults for store commands are keyed on the store command byte itself.
  const EntityFault* f = takeFault(kCmdEntityStore, index, option, isGet);
  if (faulted(f, module, kCmdEntityStore, replyOption, index, replies)) return;
  Replies normal;
  auto fail = [&](int code) { normal.push_back(errorReply(module, kCmdEntityStore, replyOption, index, code)); };
  const auto& d = p.data;
  // Only sets are served: option 0 saves, 1 resets to defaults, 2 loads. Example: [0x5C, 0x80, i,
  // 0, 0, cmd, idx] saves entity cmd/idx.
  if (isGet)
    fail(aErrPermission);
  else if (option > 2)
    fail(aErrInvalidOption);
  else if (d.size() != 7)
    fail(aErrSize);
  else if (d[3] || d[4] || !entities_.count(entityKey(d[5], d[6])))
    fail(aErrInvalidEntity);
  else {
    const uint16_t ek = entityKey(d[5], d[6]);
    if (option == 0) {  // save the entity's settings
      auto& saved = saved_[ek];
      saved.clear();
      for (const auto& [k, slot] : slots_)
        if ((k >> 16) == d[5] && ((k >> 8) & 0xFF) == d[6] && isSetting(slot.def)) saved[slot.def.option] = slot.values;
    } else if (option == 1) {  // factory defaults, also for a later load
      // Dropping the saved copy means a later load also gives the defaults.
      saved_.erase(ek);
      restore(d[5], d[6], nullptr);
    } else {
      auto s = saved_.find(ek);
      // A load with nothing saved resets to the defaults.
      restore(d[5], d[6], s == saved_.end() ? nullptr : &s->second);
    }
    // The acknowledgement echoes the request, with replyOption in place of the option byte.
    normal.emplace_back(module, std::vector<uint8_t>{kCmdEntityStore, replyOption, index, d[3], d[4], d[5], d[6]});
  }
  resize(f, normal, replies);
}

}  // namespace sim
