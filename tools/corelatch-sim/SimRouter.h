// A routing device's network: the modules on its I2C bus 0, each a device of its
// own (serial number, module address, model, version, build, name). The host
// reaches them through the router's link by module address; their replies go back
// on that link with their own address, and so do the samples of the streams
// the host enables on them. The router's I2C write answers for every
// address that carries a module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimDescription.h"
#include "SimEntities.h"
#include "SimWire.h"

namespace sim {

class Device;
struct HostState;

class Router {
 public:
  // Puts one module per identity on the router's I2C bus 0 (made when missing);
  // the modules stream as the router does.
  Router(Device& router, const std::vector<Identity>& network, const StreamingDef& streaming);
  ~Router();

  // A packet from the host for another module address: answers true when a module
  // of the network took it (its replies go into replies).
  bool forward(const Packet& packet, Replies& replies);

  // The router's route-to-me setting: while it is on, every module of the
  // network reports the router's module address as its router.
  void setRouteToMe(bool on);

  // The modules' stream samples: when the next are due (-1: none enabled), and
  // the due ones, each with its module's address.
  int msUntilSamples() const;
  void takeSamples(Replies& out);

  // The host attached afresh: bytes runs in progress on the modules are dropped.
  void hostAttached();

 private:
  struct Member;
  void applyRouter(Member& m);

  Device& router_;
  std::vector<std::unique_ptr<Member>> members_;
  bool routeToMe_ = false;
};

// Checks a network against its router: module addresses even, distinct, not the
// router's, not a plain I2C target's on bus 0. Answers an error text (empty: fine).
std::string checkNetwork(const Description& description);

// Identity switches in KEY=VALUE,... form: serial (hex), module, model, router,
// version, build, name, features change id; given (when not null) receives the
// keys seen. For --usb-device and --tcp-device the first item may be the bare
// serial number.
// Answers an error text (empty: fine).
std::string applyIdentityItems(const std::string& value, const std::string& name, Identity& id,
                               std::vector<std::string>* given);

// --network-device KEY=VALUE,...: serial (hex, required), module (required), model,
// router, version, build, name, features. Answers an error text (empty: fine).
std::string addNetworkSwitch(const std::string& value, Description& out);

}  // namespace sim
