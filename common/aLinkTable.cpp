/* The process-wide link table: entries named by ids that are never reused,
 * newest first, each shared by whoever looks it up, so that a destroy on one
 * thread never frees an entry another thread is still using. */
#include <new>
#include <vector>

#include "internal/aLinkInternal.h"

namespace {

// The mutex guards both the entries and nextID. nextID only grows, so an id is never handed out
// twice.
struct Table {
  aMutex* mutex = aMutex_Create("aLink_Managed");
  std::vector<LinkRef> entries;  // oldest first: lookups walk from the back
  int32_t nextID = 1;
};

Table& table() {
  static Table t;
  return t;
}

// sAddHolder and sRemoveHolder take this lock and then call lookups that take it again on the same
// thread.
struct TableLock {
  TableLock() : m(table().mutex) { aMutex_Lock(m); }
  ~TableLock() { aMutex_Unlock(m); }
  aMutex* m;
};

// Walks from the back, so when several entries match, the one inserted last wins. The answer is a
// shared copy: the entry stays alive for its caller even if a destroy removes it from the table.
template <typename Match>
LinkRef newest(Match match) {
  TableLock lock;
  const auto& entries = table().entries;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (match(**it)) return *it;
  return nullptr;
}

}  // namespace

linkEntry::linkEntry()
    : id(0), linkedDeviceId(0), server(nullptr), ident0(0), ident1(0), ident2(0), type(0), use_count(0),
      link(new aLink()), transport(nullptr), spec() {}

// Runs only when the last LinkRef to the entry goes. It frees the parts of the link record along
// with the record itself.
linkEntry::~linkEntry() {
  aPacket_Destroy(&link->partial);
  aPacketLog_Destroy(&link->packetLog);
  if (link->logSema) aMutex_Destroy(&link->logSema);
  if (link->userFilterSema) aMutex_Destroy(&link->userFilterSema);
  delete link;
}

namespace {

/* A new entry, complete before others can find it in the table. */
int32_t insertNew(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type, const aTransport* transport,
                  const linkSpec* spec) {
  // All fields are filled in before the entry reaches the table.
  LinkRef entry;
  try {
    entry = std::make_shared<linkEntry>();
  } catch (...) {
    return 0;
  }
  entry->ident0 = ident0;
  entry->ident1 = ident1;
  entry->ident2 = ident2;
  entry->type = type;
  entry->transport = transport;
  if (spec) entry->spec = *spec;
  // The type argument always overrides whatever type the specifier carried.
  entry->spec.type = type;
  TableLock lock;
  Table& t = table();
  try {
    t.entries.push_back(entry);
  } catch (...) {
    return 0;
  }
  // The id is set under the same lock as the push, so no lookup ever sees the entry with id 0. A
  // failed push uses up no id.
  entry->id = entry->link->id = t.nextID++;
  return entry->id;
}

}  // namespace

int32_t sCreate(int32_t ident0, int32_t ident1, int32_t type) { return sCreate2(ident0, ident1, 0, type); }

int32_t sCreate2(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type) {
  return insertNew(ident0, ident1, ident2, type, nullptr, nullptr);
}

int32_t sCreateFromSpec(const aTransport* transport, const linkSpec* spec) {
  int32_t idents[3] = {0, 0, 0};
  // A transport without keys leaves all three idents at 0.
  if (transport->keys) transport->keys(spec, idents);
  return insertNew(idents[0], idents[1], idents[2], spec->type, transport, spec);
}

LinkRef sLookupEntryByID(int32_t id) {
  return newest([id](const linkEntry& e) { return e.id == id; });
}

LinkRecordRef sLookupLinkByID(int32_t id) {
  LinkRef e = sLookupEntryByID(id);
  return e ? LinkRecordRef(e, e->link) : nullptr;
}

LinkRef sLookupEntryByIdent(int32_t ident0, int32_t type) {
  return newest([=](const linkEntry& e) { return e.ident0 == ident0 && e.type == type; });
}

LinkRef sLookupEntryByIdents(int32_t ident0, int32_t ident1, int32_t ident2) {
  return newest([=](const linkEntry& e) { return e.ident0 == ident0 && e.ident1 == ident1 && e.ident2 == ident2; });
}

LinkRef sExtractEntry(int32_t id) {
  TableLock lock;
  auto& entries = table().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if ((*it)->id == id) {
      LinkRef e = *it;
      entries.erase(it);
      return e;
    }
  }
  return nullptr;
}

// The count is 16 bits and wraps silently. An unknown entry answers 0.
int16_t sChangeUseCount(const LinkRef& entry, int16_t delta) {
  if (!entry) return 0;
  TableLock lock;
  entry->use_count = static_cast<int16_t>(entry->use_count + delta);
  return entry->use_count;
}

// Answers 0 when no entry matches. With refuseServed, a served entry answers -1 and its count is
// untouched; otherwise the count goes up by one and the entry's id is answered.
int32_t sAddHolder(int32_t ident0, int32_t type, bool refuseServed) {
  TableLock lock;
  LinkRef e = sLookupEntryByIdent(ident0, type);
  if (!e) return 0;
  if (refuseServed && e->server) return -1;
  sChangeUseCount(e, 1);
  return e->id;
}

// Answers the entry only when this drop brings the count to 0 or below, for example from 1 to 0.
// Until then it answers null.
LinkRef sRemoveHolder(int32_t id, bool* found) {
  TableLock lock;
  LinkRef e = sLookupEntryByID(id);
  if (found) *found = e != nullptr;
  if (!e || sChangeUseCount(e, -1) > 0) return nullptr;
  return sExtractEntry(id);
}

// The leaked copy keeps the count above zero forever, so the entry and its record are never freed.
void sAbandonEntry(const LinkRef& entry) {
  // Deliberately never released: a thread that would not end still uses it.
  new (std::nothrow) LinkRef(entry);
}
