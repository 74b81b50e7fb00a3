// The entity classes: one typed face per kind of device function over
// EntityClass. Each member is one exchange on a fixed option (EntityOptions.h).
#pragma once

#include "EntityClass.h"
#include "EntityOptions.h"

// Construction (unbound), destruction and binding to a module and an index.
#define CL_ENTITY_BASICS(cls) \
  cls();                      \
  ~cls() override;            \
  void init(Module* module, unsigned char index);

namespace CoreLatch {

// Analog inputs and outputs: configuration, raw value, voltage, range and bulk capture.
class aLIBEXPORT AnalogClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(AnalogClass)
  CL_OPTIONS_ANALOG(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Application slots of the device firmware: start one with a parameter and collect its result.
class aLIBEXPORT AppClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(AppClass)
  CL_OPTIONS_APP(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
  // Starts the application with the parameter and waits for the result it
  // reports later (option 2). reserved does not change the wait.
  aErr execute(unsigned int parameter, unsigned int* result, unsigned int reserved);
};

// The real-time clock: year, month, day, hour, minute and second.
class aLIBEXPORT ClockClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(ClockClass)
  CL_OPTIONS_CLOCK(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Digital pins: configuration, state (one or all), value and link channel.
class aLIBEXPORT DigitalClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(DigitalClass)
  CL_OPTIONS_DIGITAL(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Signal equalizers of high-speed lanes: receiver and transmitter settings.
class aLIBEXPORT EqualizerClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(EqualizerClass)
  CL_OPTIONS_EQUALIZER(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// The Ethernet interface: addressing (static and current), host name, MAC address and ports.
class aLIBEXPORT EthernetClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(EthernetClass)
  CL_OPTIONS_ETHERNET(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// HDBaseT extenders: link state, cable, error figures and the USB trees behind them.
class aLIBEXPORT HDBaseTClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(HDBaseTClass)
  CL_OPTIONS_HDBASET(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// An I2C bus of the module: reads, writes and pull-ups at a chosen speed.
class aLIBEXPORT I2CClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(I2CClass)
  // Bus speed 0..3, sent with every transfer; kept here, not on the device.
  aErr setSpeed(unsigned char speed);
  aErr getSpeed(unsigned char* speed);
  // At most 23 bytes per transfer.
  aErr read(unsigned char address, unsigned char length, unsigned char* buffer);
  aErr write(unsigned char address, unsigned char length, const unsigned char* data);
  aErr setPullup(unsigned char enable);

 private:
  unsigned char speed_ = 0;
};

// Multiplexers: enable, selected channel, channel voltages and split mode.
class aLIBEXPORT MuxClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(MuxClass)
  CL_OPTIONS_MUX(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Power over Ethernet ports: power mode, pair classes, pair and total power.
class aLIBEXPORT PoEClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(PoEClass)
  CL_OPTIONS_POE(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// A pointer into a store or memory: offset, mode, and char/short/int access through it.
class aLIBEXPORT PointerClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(PointerClass)
  CL_OPTIONS_POINTER(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// One USB port: power and data lanes, CC and VCONN, limits, measurements and its name.
class aLIBEXPORT PortClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(PortClass)
  CL_OPTIONS_PORT(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// USB Power Delivery of a port: power data objects, roles, cable facts and requests.
class aLIBEXPORT PowerDeliveryClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(PowerDeliveryClass)
  CL_OPTIONS_POWERDELIVERY(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
  // The attribute byte that addresses a power data object: bit 7 power role - 1
  // (role 1 or 2), bit 6 partner (0 or 1), bits 0-5 rule index (0..63).
  static aErr packDataObjectAttributes(unsigned char* attributes, unsigned char partner, unsigned char powerRole,
                                       unsigned char ruleIndex);
  static aErr unpackDataObjectAttributes(unsigned char attributes, unsigned char* partner, unsigned char* powerRole,
                                         unsigned char* ruleIndex);
  aErr getNumberOfPowerDataObjects(unsigned char partner, unsigned char powerRole, unsigned char* count);
  aErr getPowerDataObject(unsigned char partner, unsigned char powerRole, unsigned char ruleIndex, unsigned int* pdo);
  aErr setPowerDataObject(unsigned char powerRole, unsigned char ruleIndex, unsigned int pdo);
  aErr getPowerDataObjectEnabled(unsigned char powerRole, unsigned char ruleIndex, unsigned char* enabled);
  aErr setPowerDataObjectEnabled(unsigned char powerRole, unsigned char ruleIndex, unsigned char enabled);
  aErr resetPowerDataObjectToDefault(unsigned char powerRole, unsigned char ruleIndex);
  aErr getRequestDataObject(unsigned char partner, unsigned int* rdo);
  aErr setRequestDataObject(unsigned int rdo);
};

// RC servo outputs: enable, position and direction.
class aLIBEXPORT RCServoClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(RCServoClass)
  CL_OPTIONS_RCSERVO(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Power rails: voltage and current (measured, set points, limits), power, resistance, faults.
class aLIBEXPORT RailClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(RailClass)
  CL_OPTIONS_RAIL(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Relays: enable and contact voltage.
class aLIBEXPORT RelayClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(RelayClass)
  CL_OPTIONS_RELAY(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Signal (PWM) outputs: enable, inversion and the two timing values.
class aLIBEXPORT SignalClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(SignalClass)
  CL_OPTIONS_SIGNAL(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// A store of the device (scripts, settings): slot enable, state and lock.
class aLIBEXPORT StoreClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(StoreClass)
  CL_OPTIONS_STORE(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
  // The store's slots (Link's store-slot operations with this store).
  aErr getSlotCapacity(unsigned char slot, unsigned int* capacity);
  aErr getSlotSize(unsigned char slot, unsigned int* size);
  aErr loadSlot(unsigned char slot, const unsigned char* data, unsigned short length);
  aErr unloadSlot(unsigned char slot, unsigned int capacity, unsigned char* buffer, unsigned int* length);
};

// The device as a whole: identity, version, serial number, name, power, temperatures, reset.
class aLIBEXPORT SystemClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(SystemClass)
  CL_OPTIONS_SYSTEM(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Temperature sensors: value, minimum and maximum.
class aLIBEXPORT TemperatureClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(TemperatureClass)
  CL_OPTIONS_TEMPERATURE(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// Timers: expiration and mode.
class aLIBEXPORT TimerClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(TimerClass)
  CL_OPTIONS_TIMER(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// UARTs: enable, rate, framing, flow control and protocol.
class aLIBEXPORT UARTClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(UARTClass)
  CL_OPTIONS_UART(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// A USB hub: per-port enable of data and power, currents, voltages, modes and errors.
class aLIBEXPORT USBClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(USBClass)
  CL_OPTIONS_USB(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

// The USB system of a hub: upstream choice, port lists, behaviours and data rates.
class aLIBEXPORT USBSystemClass : public EntityClass {
 public:
  CL_ENTITY_BASICS(USBSystemClass)
  CL_OPTIONS_USBSYSTEM(CL_DECLARE_GS, CL_DECLARE_G, CL_DECLARE_S, CL_DECLARE_C)
};

}  // namespace CoreLatch
