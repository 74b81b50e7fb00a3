// The simulated device itself: its identity, its entities and their options, and
// the answers it gives to the packets a host sends. Knows nothing of transports:
// a connection hands it whole packets and sends whatever it answers. Packets are
// dispatched by command byte: a handler per non-UEI command, the entity store
// for the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimDescription.h"
#include "SimEntities.h"
#include "SimI2c.h"
#include "SimSlots.h"
#include "SimStreams.h"
#include "SimWire.h"

namespace sim {

class Upgrade;
class Router;

// What the device keeps per attached host: heartbeat bookkeeping and bytes-form
// writes in progress.
struct HostState {
  uint8_t hbValue = 0;
  bool hbAwaiting = false;
  uint32_t nextHeartbeat = 0;
  uint32_t hbAnswered = 0;
  BytesRuns pendingBytes;
  StreamHost streams;
};

class Device {
 public:
  using Replies = sim::Replies;
  // A handler for one command byte; it sees every packet addressed to the device
  // whose first data byte is that command.
  using CommandHandler = std::function<void(HostState& host, const Packet& request, Replies& replies)>;
  using Trace = std::function<void(const std::string& line)>;

  explicit Device(const Identity& identity);
  explicit Device(const Description& description);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Identity& identity() { return id_; }
  void setTrace(Trace trace) { trace_ = std::move(trace); }

  EntityStore& entities() { return store_; }
  I2cBuses& i2c() { return i2c_; }
  void setCommandHandler(uint8_t command, CommandHandler handler);

  // A host attached: its state starts afresh, the first heartbeat one interval later.
  void hostAttached(HostState& host, uint32_t nowMs);

  // One packet from the host; answers go into replies.
  void receive(HostState& host, const Packet& packet, Replies& replies);

  // Milliseconds until the host's next heartbeat is due (-1: heartbeats are off).
  int msUntilHeartbeat(const HostState& host, uint32_t nowMs) const;
  // When a heartbeat is due, answers true with the packet to send.
  bool takeHeartbeat(HostState& host, uint32_t nowMs, Packet& out);

  // Milliseconds until stream samples are due for the host (-1: none enabled),
  // of the device or of a module of its network.
  int msUntilSamples(const HostState& host) const;
  // The stream samples due now, the network's with their modules' addresses.
  void takeSamples(HostState& host, Replies& out);
  const Storage& storage() const { return storage_; }

  uint8_t routeValue() const { return route_; }
  uint8_t routeToMe() const { return routeToMe_; }

  // Firmware updates (command 0x5F); the state lives with the device.
  Upgrade& upgrade() { return *upgrade_; }
  // The version and build the device reports from now on.
  void setFirmware(uint32_t version, uint32_t build);
  // The device restarts: its transport goes away for ms (for ever when forever).
  // The port that carries the device takes the request after each packet.
  void requestRestart(uint32_t ms, bool forever);
  bool takeRestart(uint32_t& ms, bool& forever);
  // Answers the device sends later by itself: when the next is due (-1: none),
  // and the due one.
  int msUntilDue(uint32_t nowMs) const;
  bool takeDue(uint32_t nowMs, Packet& out);
  void traceLine(const std::string& line) const { trace(line); }

 private:
  void trace(const std::string& line) const {
    if (trace_) trace_(line);
  }
  void handleModuleQuery(const Packet& p, Replies& replies);
  void handleHeartbeatAnswer(HostState& host, const Packet& p);
  void addSystemEntity();

  Identity id_;
  Trace trace_;
  EntityStore store_;
  I2cBuses i2c_;
  StreamSource streams_;
  Storage storage_;
  std::map<uint8_t, CommandHandler> handlers_;
  uint8_t route_ = 0;
  uint8_t routeToMe_ = 0;
  std::unique_ptr<Upgrade> upgrade_;
  bool restartPending_ = false;
  uint32_t restartMs_ = 0;
  bool restartForever_ = false;
  std::unique_ptr<Router> router_;  // the modules behind the device, when it routes
};

}  // namespace sim
