// What a simulated device is: its identity, its entities with their options and
// initial values, the targets on its I2C buses and the entity faults it shows.
// Read from a JSON device-description file (--device FILE) or built in; the
// format is described in the README's simulator section.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct Identity {
  uint32_t serial = 0x40F5849A;
  uint8_t model = 13;
  uint8_t module = 6;
  uint8_t router = 0;
  uint32_t version = 0x2F020C04;  // 2.12.4, current packing
  uint32_t build = 1234;
  std::string name = "corelatch-sim";
  uint32_t features = 0;
  uint32_t heartbeatMs = 1000;  // 0: no heartbeats
  // What the system entity reports as the serial number; 0: the serial above.
  // Another value makes a device whose entity disagrees with its bus identity.
  uint32_t systemSerial = 0;
};

// How an option's value travels. Signed forms travel as the unsigned bytes of
// their two's complement; a u32 list is a bytes value of 4-byte elements.
enum class Form { Call, U8, U16, U32, Bytes };

struct OptionDef {
  uint8_t option = 0;
  Form form = Form::U8;
  bool canGet = true;
  bool canSet = true;                                 // for Form::Call: the option can be called
  int subindexes = 0;                                 // 0: no subindex; N: subindexes 0..N-1 (256: any)
  unsigned elementSize = 1;                           // bytes values: lengths are multiples of it
  size_t maxBytes = 65535;                            // bytes values: longest value a set may store
  std::vector<uint8_t> value;                         // initial value (scalars big-endian)
  std::map<uint8_t, std::vector<uint8_t>> subValues;  // initial values of single subindexes
  int resultOption = -1;                              // >= 0: after a set, also report this option...
  bool resultIsConstant = false;                      // ...with resultValue, else with the value just set
  std::vector<uint8_t> resultValue;
};

struct EntityDef {
  uint8_t command = 0;
  uint8_t index = 0;
  uint8_t subclass = 0;  // answers of the module queries 0x05 and 0x06
  uint8_t group = 0;
  std::vector<OptionDef> options;
};

// Something on an I2C bus of the device, at an even 8-bit bus address. Reads
// answer `data` (zero-padded); a write replaces `data` with its bytes.
struct I2cTargetDef {
  uint8_t bus = 0;
  uint8_t address = 0;
  std::vector<uint8_t> data;
  int error = 0;  // non-zero: every transfer to it fails with this aErr
};

enum class FaultKind { Error, Silent, Size };
enum class FaultOn { Any, Get, Set };

// Misbehaviour of one option of one entity (every index when index is -1).
struct EntityFault {
  uint8_t command = 0;
  int index = -1;
  uint8_t option = 0;
  FaultKind kind = FaultKind::Error;
  int code = 0;  // Error: the aErr of the error reply
  int size = 0;  // Size: data bytes of every reply packet (cut or zero-padded)
  FaultOn on = FaultOn::Any;
  unsigned times = 0;  // 0: always; N: only the first N matching requests
};

// How the device streams the options the host enables (command 0x5D).
struct StreamingDef {
  uint32_t rate = 10;  // samples per second of each enabled option; 0: as fast as the link takes them
  bool count = false;  // each sample of an option carries the one before plus 1 (from its stored value)
  uint64_t clock = 0;  // sample timestamp (microseconds) at the device's start
};

// Refuse stream enables of matching options with an error reply (-1: any).
struct StreamRefusal {
  int command = -1, index = -1, option = -1;
  int code = 0;
};

// One slot of one store: how much it holds and what it holds now.
struct SlotDef {
  uint8_t store = 0, slot = 0;
  uint32_t capacity = 0;  // at most 65535 (the replies carry 16 bits)
  std::vector<uint8_t> data;
};

// Longest factory data a selector holds.
constexpr size_t kMaxFactoryData = 1024;

// Store-slot and factory-data faults of the command line.
struct SlotFaults {
  unsigned badSum = 0;                              // N: the Nth write of every handle answers a wrong sum
  std::vector<std::pair<uint8_t, uint8_t>> noOpen;  // (store, slot) pairs that cannot be opened
};

// How the device takes firmware updates (the upgrade command, 0x5F), and the
// ways it can fail at it. Set from the command line.
struct UpgradeSettings {
  uint16_t blockSize = 1024;       // answered to PREPARE in the loader
  uint32_t loadBase = 0x20000000;  // answered to INIT
  bool ueiBytes = true;            // option 10 (data as UEI bytes) is accepted
  uint32_t restartMs = 500;        // how long a restart keeps the device away
  std::string stateDir;            // flash and identity kept here across runs
  bool startInLoader = false;      // the device starts in its loader (a RAM-loaded liveloader)
  // Fault switches.
  unsigned shortCount = 0;       // the first N data chunks are answered one short and not taken
  unsigned badSumSlice = 0;      // the sum of the Kth firmware slice is answered wrong (once)
  unsigned writeErrorAt = 0;     // the Kth firmware WRITE answers status 3 and writes nothing (once)
  bool loadSilent = false;       // LOAD is answered only once the host is back after the restart
  bool noReturn = false;         // after LOAD the device never comes back
  unsigned dropAtWrite = 0;      // the link drops after the Kth firmware WRITE (once)
  bool rebootStays = false;      // REBOOT is taken, but the device keeps its link and its loader
  bool rebootNoReturn = false;   // after REBOOT the device never comes back
  bool anonymousLoader = false;  // in its loader the device is on the USB bus as DEADDEAD
};

struct Description {
  Identity identity;
  StreamingDef streaming;
  std::vector<StreamRefusal> streamRefusals;
  std::vector<SlotDef> slots;
  std::map<uint8_t, std::vector<uint8_t>> factory;  // factory data by selector (0..15)
  SlotFaults slotFaults;
  std::vector<EntityDef> entities;
  std::vector<uint8_t> i2cBuses;  // indices of the device's I2C entities
  std::vector<I2cTargetDef> i2cTargets;
  std::vector<EntityFault> faults;  // the first that matches a request applies
  std::vector<Identity> network;    // modules behind the device when it routes (SimRouter.h)
  size_t switchFaults = 0;          // leading faults that came from the command line
  UpgradeSettings upgrade;
};

// Options of system entity 0 that the identity defines; a description may not
// declare them again.
bool isIdentityOption(uint8_t command, uint8_t index, uint8_t option);

// Loads a description file; answers an error text (empty on success). The text
// names the place in the file that is wrong.
std::string loadDescription(const std::string& path, Description& out);

// Entity fault switches of the command line (--uei-error, --uei-silent,
// --uei-size); answers an error text (empty on success).
std::string addFaultSwitch(const std::string& name, const std::string& value, Description& out);

// Store slots and factory data are kept, with the upgrade state, under --state
// DIR: in DIR/SERIAL/storage.json, a description holding only "slots" and
// "factory". storagePath answers that file ("" without --state). loadState
// leaves the description as it is when the file does not exist; one that
// exists replaces its slot contents and factory data.
std::string storagePath(const Description& description);
std::string loadState(const std::string& path, Description& out);

// Streaming and store-slot switches (--stream-rate, --stream-refuse,
// --slot-bad-sum, --slot-no-open); all take a value. Answers an error text
// (empty on success).
std::string addStorageSwitch(const std::string& name, const std::string& value, Description& out);

// "MAJOR.MINOR.PATCH" in the packing a device of that version uses.
bool parseVersion(const std::string& text, uint32_t& out);

// Command byte of an entity class name ("PortClass" -> 37); -1 when unknown.
int classCommand(const std::string& name);

}  // namespace sim
