// Private to the object layer (not installed): what a Link keeps behind its one
// pointer, and the state Module and EntityClass copies share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Link.h"
#include "Module.h"
#include "aLogger.h"
// Beside this file: outside the library's own sources "internal/" is common's.
#include "LinkStreams.h"

namespace CoreLatch {

struct LinkState {
  std::atomic<int32_t> linkId{0};
  // Guards config, spec and logger; never held across a device exchange.
  mutable std::mutex lock;
  aEtherConfig config;
  bool hasSpec = false;
  linkSpec spec{};
  std::string name;
  aLogger* logger = nullptr;
  LinkStreams streams;  // stream registry, value cache and callback thread
  // The packets of one bytes run go out together: a device (or a sharing
  // server pooling a client's runs) takes two threads' runs mixed as out of
  // sequence.
  std::mutex runLock;

  ~LinkState();
  bool connected() const;
};

struct ModuleState {
  explicit ModuleState(uint8_t address, bool networking, uint8_t model)
      : link("Link"), address(address), networking(networking), model(model) {}
  Link link;
  std::atomic<uint8_t> address;
  std::atomic<bool> networking;
  uint8_t model;
};

// The shared state records behind the exported classes, for the object layer's
// own files.
struct LinkAccess {
  static LinkState& state(const Link& link) { return *link.state_; }
  static std::shared_ptr<ModuleState> state(const Module& module) { return module.state_; }
};

// Module addresses are even and non-zero.
inline bool validModule(uint8_t module) { return module != 0 && (module & 1) == 0; }

}  // namespace CoreLatch
