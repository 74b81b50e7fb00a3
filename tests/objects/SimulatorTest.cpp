// The object interface against the device simulator over TCP (and a pty): every
// member of the option table end to end, generated from the table, on a device
// that holds every option; bytes values across packet and sequence limits;
// device errors and silence; module queries; I2C; two threads on one link.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ObjectsTestSupport.h"
#include "TestSupport.h"

using namespace CoreLatch;

namespace {

using objtest::kSerial;

using objtest::deviceFile;

// Formats the error number followed by the library's text, for failure messages.
std::string text(aErr err) { return std::to_string(err) + " " + aError_GetErrorText(err); }

// A simulator holding every option, and a module connected to it over TCP.
class OnSimulator : public ::testing::Test {
 protected:
  // The simulator is started with TCP port 0 and its port is read back through sim->port() in
  // SetUp. Extra arguments are appended; WithEntityFaults adds its faults this way.
  explicit OnSimulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--tcp", "0", "--device", deviceFile()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<linktest::Sim>(args);
  }
  // Each test gets a fresh simulator, and module connects to it with sharing off under the serial
  // number kSerial.
  void SetUp() override { ASSERT_EQ(objtest::connectTcp(module, kSerial, sim->port()), aErrNone); }
  std::unique_ptr<linktest::Sim> sim;
  Module module{2, static_cast<unsigned char>(0)};
};

// ---- One check per value form; each answers "" or what went wrong.

template <class E, class T>
std::string roundTrip(E& e, aErr (E::*get)(T*), aErr (E::*set)(T), T want) {
  // Sets, then reads into a zeroed value. An error from either step or a mismatch becomes the
  // message; success is the empty string.
  T got{};
  if (aErr err = (e.*set)(want)) return "set: " + text(err);
  if (aErr err = (e.*get)(&got)) return "get: " + text(err);
  return got == want ? "" : "read back " + std::to_string(got) + " for " + std::to_string(want);
}

template <class E, class T>
std::string roundTrip(E& e, aErr (E::*get)(unsigned char, T*), aErr (E::*set)(unsigned char, T), T want) {
  // Subindex 2 is read before the set and again after it, so a set of subindex 1 that also changes
  // 2 is caught. The later read's return code is not checked, only its value.
  const unsigned char subindex = 1, other = 2;
  T got{}, untouched{};
  if (aErr err = (e.*get)(other, &untouched)) return "get of subindex 2: " + text(err);
  if (aErr err = (e.*set)(subindex, want)) return "set: " + text(err);
  if (aErr err = (e.*get)(subindex, &got)) return "get: " + text(err);
  if (got != want) return "read back " + std::to_string(got) + " for " + std::to_string(want);
  T after{};
  (e.*get)(other, &after);
  return after == untouched ? "" : "the set reached subindex 2 as well";
}

template <class E>
std::string roundTrip(E& e, aErr (E::*get)(unsigned char*, unsigned int, unsigned int*),
                      aErr (E::*set)(const unsigned char*, unsigned int), const std::string& want) {
  // The 256-byte buffer is enough for the short RT_VALUE_bytes strings, and count gives the length
  // read back.
  unsigned char buffer[256];
  unsigned int count = 0;
  if (aErr err = (e.*set)(reinterpret_cast<const unsigned char*>(want.data()), static_cast<unsigned>(want.size())))
    return "set: " + text(err);
  if (aErr err = (e.*get)(buffer, sizeof buffer, &count)) return "get: " + text(err);
  const std::string got(reinterpret_cast<char*>(buffer), count);
  return got == want ? "" : "read back \"" + got + "\"";
}

template <class E>
std::string roundTrip(E& e, aErr (E::*get)(unsigned int*, unsigned int, unsigned int*),
                      aErr (E::*set)(const unsigned int*, unsigned int), int) {
  // The list form ignores its last argument and always writes these three elements. The read must
  // report exactly 3 and the same order.
  const unsigned int want[] = {0x01020304, 0xA0B0C0D0, 7};
  unsigned int got[8] = {}, count = 0;
  if (aErr err = (e.*set)(want, 3)) return "set: " + text(err);
  if (aErr err = (e.*get)(got, 8, &count)) return "get: " + text(err);
  if (count != 3) return "read back " + std::to_string(count) + " elements";
  return std::equal(want, want + 3, got) ? "" : "read back other elements";
}

// A value per form that differs from what the device holds at first (values
// derived from the option number).
#define RT_VALUE_u8(option) static_cast<unsigned char>(200 - (option))
// For option 5 the values are u8 195, u16 0xBEEA, u32 0xC0DE0005 and i32 -1005. Each depends on
// the option number, so different options are written different values.
#define RT_VALUE_u16(option) static_cast<unsigned short>(0xBEEF ^ (option))
#define RT_VALUE_u32(option) static_cast<unsigned int>(0xC0DE0000u | (option))
#define RT_VALUE_i32(option) static_cast<int>(-1000 - (option))
// Subindexed forms use the same values as the plain ones.
#define RT_VALUE_sub_u8 RT_VALUE_u8
#define RT_VALUE_sub_u16 RT_VALUE_u16
#define RT_VALUE_sub_u32 RT_VALUE_u32
#define RT_VALUE_sub_i32 RT_VALUE_i32
#define RT_VALUE_bytes(option) std::string("round trip of option ") + std::to_string(option)
// This value only selects the list overload of roundTrip, which ignores it.
#define RT_VALUE_u32list(option) 0

// name labels a failure. check runs against the connected module and returns "" or the failure
// text.
struct Member {
  std::string name;
  std::function<std::string(Module&)> check;
};

// Every entity but the system entity is checked on index 1, so that the index
// travels as well.
template <class E>
E bound(Module& m) {
  // The entity is returned by value and stays bound to m.
  E e;
  e.init(&m, std::is_same<E, SystemClass>::value ? 0 : 1);
  return e;
}

// One table row becomes one Member named "Class::get/set". The RT_VALUE_ macro for the row's form
// turns the row's option number into the value written.
#define RT_GS(cls, option, get, set, form)                               \
  {#cls "::" #get "/" #set, [](Module& m) {                              \
     cls e = bound<cls>(m);                                              \
     return roundTrip(e, &cls::get, &cls::set, RT_VALUE_##form(option)); \
   }},
// Row kinds a test does not check expand to nothing, so each test builds Members from only its own
// kinds.
#define RT_IGNORE_G(...)
#define RT_IGNORE_S(...)
#define RT_IGNORE_C(...)

// Getters only, actions and calls: each must be answered without an error.
template <class E, class... P>
std::string answered(E& e, aErr (E::*member)(P...), P... args) {
  // Only the return code is checked; the outputs are never examined.
  const aErr err = (e.*member)(args...);
  return err == aErrNone ? "" : text(err);
}

// Write-only outputs shared by every listed getter. The checks run one after another on the test
// thread.
unsigned char g8;
unsigned short g16;
unsigned int g32, gCount, gList[64];
int gSigned;
unsigned char gBytes[256];
// Argument lists by form: subindexed getters read subindex 1, and bytes and list getters pass
// their capacity and a count.
#define RT_ARGS_u8 &g8
#define RT_ARGS_u16 &g16
#define RT_ARGS_u32 &g32
#define RT_ARGS_i32 &gSigned
#define RT_ARGS_sub_u8 static_cast<unsigned char>(1), &g8
#define RT_ARGS_sub_u16 static_cast<unsigned char>(1), &g16
#define RT_ARGS_sub_u32 static_cast<unsigned char>(1), &g32
#define RT_ARGS_sub_i32 static_cast<unsigned char>(1), &gSigned
#define RT_ARGS_bytes gBytes, 256u, &gCount
#define RT_ARGS_u32list gList, 64u, &gCount
// Set-only actions are given 1 as their argument.
#define RT_SET_ARGS_u8 static_cast<unsigned char>(1)
#define RT_SET_ARGS_u32 1u

#define RT_G(cls, option, get, form)                \
  {#cls "::" #get, [](Module& m) {                  \
     cls e = bound<cls>(m);                         \
     return answered(e, &cls::get, RT_ARGS_##form); \
   }},
#define RT_S(cls, option, set, form)                    \
  {#cls "::" #set, [](Module& m) {                      \
     cls e = bound<cls>(m);                             \
     return answered(e, &cls::set, RT_SET_ARGS_##form); \
   }},
#define RT_C(cls, option, name)      \
  {#cls "::" #name, [](Module& m) {  \
     cls e = bound<cls>(m);          \
     return answered(e, &cls::name); \
   }},
#define RT_IGNORE_GS(...)

TEST_F(OnSimulator, EveryGetterAndSetterRoundTrips) {
  // CL_ENTITY_OPTIONS calls one of its four macros for each row. Here only getter/setter pairs
  // build Members, and every Member runs even after an earlier one fails.
  const std::vector<Member> members = {CL_ENTITY_OPTIONS(RT_GS, RT_IGNORE_G, RT_IGNORE_S, RT_IGNORE_C)};
  for (const Member& m : members) EXPECT_EQ(m.check(module), "") << m.name;
}

TEST_F(OnSimulator, EveryGetterActionAndCallIsAnswered) {
  // The other three row kinds are checked only for an aErrNone answer.
  const std::vector<Member> members = {CL_ENTITY_OPTIONS(RT_IGNORE_GS, RT_G, RT_S, RT_C)};
  for (const Member& m : members) EXPECT_EQ(m.check(module), "") << m.name;
}

TEST_F(OnSimulator, BytesValuesAcrossPacketAndSequenceLimits) {
  PortClass port = bound<PortClass>(module);
  // 3100 bytes are 130 packets: the sequence wraps past 127 both ways.
  for (unsigned length : {0u, 24u, 25u, 1000u, 3100u}) {
    // The lengths fall on both sides of one 24-byte packet and reach 3100. got is prefilled with
    // 0xEE so that unwritten bytes show.
    std::vector<unsigned char> value(length), got(4000, 0xEE);
    // The pattern depends on the length, so bytes left over from the previous length would not
    // match.
    for (unsigned i = 0; i < length; ++i) value[i] = static_cast<unsigned char>(i * 7 + length);
    ASSERT_EQ(port.setName(value.data(), length), aErrNone) << length;
    unsigned int count = 12345;
    ASSERT_EQ(port.getName(got.data(), static_cast<unsigned>(got.size()), &count), aErrNone) << length;
    ASSERT_EQ(count, length);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), got.begin())) << length;
  }
  // Too small a buffer: the error, and the next read is whole again. A value
  // whose run ends within a packet of the buffer is taken to its end; a longer
  // run is cut there.
  for (const auto& [length, answer] : {std::pair<unsigned, aErr>{110, aErrMemory}, {3100, aErrOverrun}}) {
    std::vector<unsigned char> value(length, 'v');
    ASSERT_EQ(port.setName(value.data(), length), aErrNone) << length;
    unsigned char small[100];
    unsigned int count = 0;
    EXPECT_EQ(port.getName(small, sizeof small, &count), answer) << length;
    EXPECT_EQ(count, 96u) << "four whole packets fit";
    const unsigned char shortName[] = "port one";
    ASSERT_EQ(port.setName(shortName, 8), aErrNone);
    ASSERT_EQ(port.getName(small, sizeof small, &count), aErrNone) << length;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), count), "port one");
  }
}

TEST_F(OnSimulator, ModuleQueriesAnswerFromTheDescription) {
  unsigned int build = 0;
  // The build number, option table and class count all come from the simulator's device
  // description.
  ASSERT_EQ(module.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1234u);
  EXPECT_EQ(module.hasUEI(0x25, 5, 1, 0x80), aErrNone) << "PortClass setEnabled";
  EXPECT_NE(module.hasUEI(0x25, 29, 1, 0x40), aErrNone) << "PortClass has no option 29";
  unsigned char count = 0;
  ASSERT_EQ(module.classQuantity(0x25, &count), aErrNone);
  EXPECT_EQ(count, 4);
  const unsigned char data[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  // 27 bytes is more than one 24-byte packet.
  EXPECT_EQ(module.debug(data, 27), aErrNone);
  SystemClass sys = bound<SystemClass>(module);
  unsigned int serial = 0;
  ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
}

TEST_F(OnSimulator, AppResultAndEntityStore) {
  AppClass app = bound<AppClass>(module);
  unsigned int result = 0;
  // The simulator's app returns its argument as the result.
  ASSERT_EQ(app.execute(0x1234, &result, 0), aErrNone);
  EXPECT_EQ(result, 0x1234u);
  PortClass port = bound<PortClass>(module);
  EXPECT_EQ(port.saveEntityToStore(), aErrNone);
  EXPECT_EQ(port.loadEntityFromStore(), aErrNone);
  EXPECT_EQ(port.resetEntityToFactoryDefaults(), aErrNone);
}

TEST_F(OnSimulator, I2CBusBehindTheModule) {
  I2CClass bus;
  // Bus 0 of the module: address 8 stores what is written and returns it on read, and address 12
  // has no device.
  bus.init(&module, 0);
  ASSERT_EQ(bus.setSpeed(2), aErrNone);
  unsigned char speed = 0;
  ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);
  const unsigned char data[] = {9, 8, 7};
  ASSERT_EQ(bus.write(8, 3, data), aErrNone);
  unsigned char got[3] = {};
  ASSERT_EQ(bus.read(8, 3, got), aErrNone);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 3), std::vector<unsigned char>(data, data + 3));
  EXPECT_EQ(bus.write(12, 3, data), aErrNotFound) << "nobody at address 12";
  EXPECT_EQ(bus.setPullup(1), aErrNone);
}

TEST_F(OnSimulator, TwoThreadsOnDifferentEntitiesOfOneLink) {
  // Replies are matched by entity and option, so exchanges of different
  // entities on one link never take each other's replies.
  auto worker = [this](auto entity, auto get, auto set, unsigned seed, std::string* failure) {
    // Each worker stops at its first failure. The seeds 1000 and 5000 keep the two value ranges
    // apart, and each thread writes only its own failure string.
    for (unsigned i = 0; i < 150 && failure->empty(); ++i) {
      const unsigned int want = seed + i;
      unsigned int got = 0;
      if (aErr err = (entity.*set)(want))
        *failure = "set " + text(err);
      else if (aErr err = (entity.*get)(&got))
        *failure = "get " + text(err);
      else if (got != want)
        *failure = "read back another value";
    }
  };
  std::string a, b;
  // The bound entities are copied into the threads, and both use the module's single link.
  std::thread first(worker, bound<PortClass>(module), &PortClass::getCurrentLimit, &PortClass::setCurrentLimit, 1000u,
                    &a);
  std::thread second(worker, bound<DigitalClass>(module), &DigitalClass::getStateAll, &DigitalClass::setStateAll, 5000u,
                     &b);
  first.join();
  second.join();
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
}

class WithEntityFaults : public OnSimulator {
 protected:
  // Faults on class 37, which is 0x25, at index 1: option 5 replies with device error 29, option 6
  // stays silent, and option 22 replies with 6 bytes.
  WithEntityFaults() : OnSimulator({"--uei-error", "37.1.5=29", "--uei-silent", "37.1.6", "--uei-size", "37.1.22=6"}) {}
};

TEST_F(WithEntityFaults, ErrorRepliesSilenceAndWrongSizes) {
  PortClass port = bound<PortClass>(module);
  unsigned char u8 = 0;
  unsigned int u32 = 0;
  EXPECT_EQ(port.getEnabled(&u8), aErrInvalidOption);
  EXPECT_EQ(port.setEnabled(1), aErrInvalidOption);
  EXPECT_EQ(port.getPowerEnabled(&u8), aErrTimeout);
  EXPECT_EQ(port.getCurrentLimit(&u32), aErrTimeout) << "a 6-byte reply is no reply";
  // Other options of the entity are unaffected.
  EXPECT_EQ(port.getDataEnabled(&u8), aErrNone);
  // What the device does not hold is answered with the device's own error.
  EntityClass raw;
  // A raw EntityClass names class and index directly. That lets it reach option 29, index 9 and
  // class 0x70, each of which comes back as the device's own error.
  raw.init(&module, 0x25, 1);
  EXPECT_EQ(raw.getUEI8(29, &u8), aErrInvalidOption);
  raw.init(&module, 0x25, 9);
  EXPECT_EQ(raw.getUEI8(5, &u8), aErrIndexRange);
  raw.init(&module, 0x70, 0);
  EXPECT_EQ(raw.setUEI8(1, 1), aErrInvalidEntity);
  // A read-only option refuses a set.
  raw.init(&module, 0x25, 1);
  EXPECT_EQ(raw.setUEI32(20, 1), aErrPermission) << "PortClass getState";
}

TEST(OnSimulatorPty, SerialLinkReadsTheSystemEntity) {
  // The simulator serves a pty instead of TCP. The spec names that pty as a serial port at 115200
  // baud, and snprintf truncates the path to fit the field.
  linktest::Sim sim({"--pty", "--device", deviceFile()});
  Module m(2, static_cast<unsigned char>(0));
  ASSERT_EQ(m.setConfig(objtest::direct()), aErrNone);
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serial_num = kSerial;
  spec.baud_rate = 115200;
  std::snprintf(spec.serial_port, sizeof spec.serial_port, "%s", sim.pty().c_str());
  ASSERT_EQ(m.connectFromSpec(spec), aErrNone);
  EXPECT_EQ(m.getModuleAddress(), 6);
  SystemClass sys;
  sys.init(&m, 0);
  unsigned int serial = 0;
  ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  // A 100-byte name takes five packets each way and fits the 128-byte buffer.
  const std::string name(100, 'n');
  ASSERT_EQ(sys.setName(reinterpret_cast<const unsigned char*>(name.data()), 100), aErrNone);
  unsigned char got[128];
  unsigned int count = 0;
  ASSERT_EQ(sys.getName(got, sizeof got, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), count), name);
}

}  // namespace
