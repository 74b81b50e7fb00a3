/* The entity classes' options, one row per option and member: the class, the
 * option number, the member names and the value form. The class declarations,
 * the member definitions and the tests are all generated from these rows.
 *
 * Row kinds: GS (getter and setter), G (getter only), S (setter only: an action
 * whose value names what to act on), C (call: a set without a value).
 *
 * Value forms and the members' parameters:
 *   u8, u16, u32    (unsigned char* / unsigned short* / unsigned int* value)
 *   i32             (int* value): the 32 bits are the two's complement
 *   sub_u8 ... sub_i32  the same after an (unsigned char subindex)
 *   bytes           get (unsigned char* buffer, unsigned capacity, unsigned* count),
 *                   set (const unsigned char* data, unsigned length)
 *   u32list         get (unsigned int* buffer, unsigned capacity, unsigned* count),
 *                   set (const unsigned int* data, unsigned count), in elements;
 *                   elements travel in the host's byte order
 * Setters take the value itself instead of a pointer. */
#pragma once

/* Getter parameter lists, chosen by CL_DECLARE_G by pasting CL_GET_PARAMS_ onto a row's form. A
   row's form must match one of these suffixes exactly; otherwise the pasted name is undefined and
   the class body fails to compile. Each list carries its own parentheses because it is pasted
   directly after the member name. */
#define CL_GET_PARAMS_u8 (unsigned char* value)
#define CL_GET_PARAMS_u16 (unsigned short* value)
#define CL_GET_PARAMS_u32 (unsigned int* value)
#define CL_GET_PARAMS_i32 (int* value)
/* The sub forms put the subindex before the value pointer, the same order as EntityClass's
   getUEI8/16/32(option, subindex, value). */
#define CL_GET_PARAMS_sub_u8 (unsigned char subindex, unsigned char* value)
#define CL_GET_PARAMS_sub_u16 (unsigned char subindex, unsigned short* value)
#define CL_GET_PARAMS_sub_u32 (unsigned char subindex, unsigned int* value)
/* sub_i32 reads into an int*, the subindexed partner of i32. The 32 bits are taken as two's
   complement, so values such as voltages and currents can come back negative. */
#define CL_GET_PARAMS_sub_i32 (unsigned char subindex, int* value)
/* The bytes getter counts capacity and *count in bytes, following getUEIBytes. Its aErrMemory and
   aErrOverrun rules apply to it. */
#define CL_GET_PARAMS_bytes (unsigned char* buffer, unsigned int capacity, unsigned int* count)
/* Same shape as bytes, but capacity and count are in unsigned int elements, which travel in the
   host's byte order as the header states. */
#define CL_GET_PARAMS_u32list (unsigned int* buffer, unsigned int capacity, unsigned int* count)

/* Setter lists use the same suffixes as the getter lists, so a GS row always yields a getter and
   setter with matching value types; the setter takes the value itself instead of a pointer. */
#define CL_SET_PARAMS_u8 (unsigned char value)
#define CL_SET_PARAMS_u16 (unsigned short value)
#define CL_SET_PARAMS_u32 (unsigned int value)
#define CL_SET_PARAMS_i32 (int value)
/* A subindexed setter takes the subindex first, matching EntityClass's setUEI8/16/32(option,
   subindex, value). */
#define CL_SET_PARAMS_sub_u8 (unsigned char subindex, unsigned char value)
#define CL_SET_PARAMS_sub_u16 (unsigned char subindex, unsigned short value)
#define CL_SET_PARAMS_sub_u32 (unsigned char subindex, unsigned int value)
#define CL_SET_PARAMS_sub_i32 (unsigned char subindex, int value)
/* The bytes setter takes its length in bytes, as setUEIBytes does. */
#define CL_SET_PARAMS_bytes (const unsigned char* data, unsigned int length)
/* The u32list setter's count is in elements, not bytes, unlike the bytes form above it. */
#define CL_SET_PARAMS_u32list (const unsigned int* data, unsigned int count)

/* Member declarations of a row, used inside the class bodies. */
#define CL_DECLARE_G(cls, option, get, form) aErr get CL_GET_PARAMS_##form;
/* cls and option are unused in declarations; only the name and form reach the class body. They are
   in the signature so the same rows can be passed to the CL_DEFINE_* macros, which need them to
   build the exchange. */
#define CL_DECLARE_S(cls, option, set, form) aErr set CL_SET_PARAMS_##form;
/* One GS row gives two members on the same option: the getter declaration first, then the setter. */
#define CL_DECLARE_GS(cls, option, get, set, form) CL_DECLARE_G(cls, option, get, form) CL_DECLARE_S(cls, option, set, form)
/* A call row declares a member with no parameters. Its option is used only where the member is
   defined. */
#define CL_DECLARE_C(cls, option, name) aErr name();

/* Each table takes the four row macros as parameters, so the same rows expand to declarations
   inside a class body (CL_DECLARE_*) and to definitions in EntityClasses.cpp (CL_DEFINE_* through
   CL_ENTITY_OPTIONS). Here option 6 is a call and option 7 is get-only; the other options pair a
   getter with a setter. */
#define CL_OPTIONS_ANALOG(GS, G, S, C) \
  GS(AnalogClass, 1, getConfiguration, setConfiguration, u8) \
  GS(AnalogClass, 2, getValue, setValue, u16) \
  GS(AnalogClass, 3, getVoltage, setVoltage, i32) \
  GS(AnalogClass, 4, getBulkCaptureSampleRate, setBulkCaptureSampleRate, u32) \
  GS(AnalogClass, 5, getBulkCaptureNumberOfSamples, setBulkCaptureNumberOfSamples, u32) \
  C(AnalogClass, 6, initiateBulkCapture) \
  G(AnalogClass, 7, getBulkCaptureState, u8) \
  GS(AnalogClass, 8, getRange, setRange, u8) \
  GS(AnalogClass, 9, getEnable, setEnable, u8)

/* This single S row declares a one-argument execute(unsigned int) that only sets option 1. It
   overloads the three-argument execute hand-written in EntityClasses.h, which also drains option 2
   first and then waits for its reply. Option 2 itself has no row. */
#define CL_OPTIONS_APP(GS, G, S, C) \
  S(AppClass, 1, execute, u32)

/* The year is the only 16-bit field of the clock; every other field is a u8. */
#define CL_OPTIONS_CLOCK(GS, G, S, C) \
  GS(ClockClass, 1, getYear, setYear, u16) \
  GS(ClockClass, 2, getMonth, setMonth, u8) \
  GS(ClockClass, 3, getDay, setDay, u8) \
  GS(ClockClass, 4, getHour, setHour, u8) \
  GS(ClockClass, 5, getMinute, setMinute, u8) \
  GS(ClockClass, 6, getSecond, setSecond, u8)

/* Option numbers need not be contiguous: there is no row for option 4, so no member reads or
   writes it. getStateAll carries a u32 where getState carries a u8. */
#define CL_OPTIONS_DIGITAL(GS, G, S, C) \
  GS(DigitalClass, 1, getConfiguration, setConfiguration, u8) \
  GS(DigitalClass, 2, getState, setState, u8) \
  GS(DigitalClass, 3, getStateAll, setStateAll, u32) \
  GS(DigitalClass, 5, getValue, setValue, u8) \
  GS(DigitalClass, 6, getLinkChannel, setLinkChannel, u8)

/* Only the receiver setting takes a subindex; the transmitter setting is one u8 for the entity. */
#define CL_OPTIONS_EQUALIZER(GS, G, S, C) \
  GS(EqualizerClass, 1, getReceiverConfig, setReceiverConfig, sub_u8) \
  GS(EqualizerClass, 2, getTransmitterConfig, setTransmitterConfig, u8)

/* The address, netmask, gateway, DNS, host name and MAC address members use the bytes form. A
   buffer too small for the value's run makes the getter answer aErrMemory with the bytes that fit
   kept. The interface port is a u16 chosen by subindex. */
#define CL_OPTIONS_ETHERNET(GS, G, S, C) \
  GS(EthernetClass, 1, getEnabled, setEnabled, u8) \
  GS(EthernetClass, 2, getNetworkConfiguration, setNetworkConfiguration, u8) \
  GS(EthernetClass, 3, getStaticIPv4Address, setStaticIPv4Address, bytes) \
  GS(EthernetClass, 4, getStaticIPv4Netmask, setStaticIPv4Netmask, bytes) \
  GS(EthernetClass, 5, getStaticIPv4Gateway, setStaticIPv4Gateway, bytes) \
  G(EthernetClass, 6, getIPv4Address, bytes) \
  G(EthernetClass, 7, getIPv4Netmask, bytes) \
  G(EthernetClass, 8, getIPv4Gateway, bytes) \
  GS(EthernetClass, 9, getStaticIPv4DNSAddress, setStaticIPv4DNSAddress, bytes) \
  G(EthernetClass, 10, getIPv4DNSAddress, bytes) \
  GS(EthernetClass, 11, getHostname, setHostname, bytes) \
  G(EthernetClass, 12, getMACAddress, bytes) \
  GS(EthernetClass, 13, getInterfacePort, setInterfacePort, sub_u16)

/* Every option except 12 is get-only. Options 1, 10 and 11 use the bytes form, and the two MSE
   values are i32, so they can be negative. */
#define CL_OPTIONS_HDBASET(GS, G, S, C) \
  G(HDBaseTClass, 1, getSerialNumber, bytes) \
  G(HDBaseTClass, 2, getFirmwareVersion, u32) \
  G(HDBaseTClass, 3, getState, u32) \
  G(HDBaseTClass, 4, getCableLength, u32) \
  G(HDBaseTClass, 5, getMSEA, i32) \
  G(HDBaseTClass, 6, getMSEB, i32) \
  G(HDBaseTClass, 7, getRetransmissionRate, u32) \
  G(HDBaseTClass, 8, getLinkUtilization, u32) \
  G(HDBaseTClass, 9, getEncodingState, u8) \
  G(HDBaseTClass, 10, getUSB2DeviceTree, bytes) \
  G(HDBaseTClass, 11, getUSB3DeviceTree, bytes) \
  GS(HDBaseTClass, 12, getLinkRole, setLinkRole, u8)

/* getChannelVoltage selects its value by subindex. Configuration and split mode are i32 in both
   directions. */
#define CL_OPTIONS_MUX(GS, G, S, C) \
  GS(MuxClass, 1, getEnable, setEnable, u8) \
  GS(MuxClass, 2, getChannel, setChannel, u8) \
  G(MuxClass, 3, getChannelVoltage, sub_i32) \
  GS(MuxClass, 4, getConfiguration, setConfiguration, i32) \
  GS(MuxClass, 5, getSplitMode, setSplitMode, i32)

/* The pair members take a subindex; the total members (11 and 13) take none. Accumulated power (12
   and 13) is the only measured value here that also has a setter. */
#define CL_OPTIONS_POE(GS, G, S, C) \
  GS(PoEClass, 1, getPowerMode, setPowerMode, u8) \
  G(PoEClass, 2, getPowerState, u8) \
  GS(PoEClass, 3, getPairEnabled, setPairEnabled, sub_u8) \
  GS(PoEClass, 4, getPairSourcingClass, setPairSourcingClass, sub_u8) \
  G(PoEClass, 5, getPairRequestedClass, sub_u8) \
  G(PoEClass, 6, getPairDiscoveredClass, sub_u8) \
  G(PoEClass, 7, getPairDetectionStatus, sub_u8) \
  G(PoEClass, 8, getPairVoltage, sub_i32) \
  G(PoEClass, 9, getPairCurrent, sub_i32) \
  G(PoEClass, 10, getPairPower, sub_i32) \
  G(PoEClass, 11, getTotalPower, i32) \
  GS(PoEClass, 12, getPairAccumulatedPower, setPairAccumulatedPower, sub_i32) \
  GS(PoEClass, 13, getTotalAccumulatedPower, setTotalAccumulatedPower, i32) \
  G(PoEClass, 14, getPairResistance, sub_i32) \
  G(PoEClass, 15, getPairCapacitance, sub_i32)

/* PointerClass option 7 starts a transfer between the pointer's data and a
 * store; both members send the same set (the store number as a u8), as the
 * device expects. The device tells the direction from the pointer's mode
 * (option 2, setMode), so a caller sets the mode first; the two names only
 * say at the call site which way the caller meant. A different wire form
 * (another option or a flag bit) would not be understood by devices. */
#define CL_OPTIONS_POINTER(GS, G, S, C) \
  GS(PointerClass, 1, getOffset, setOffset, u16) \
  GS(PointerClass, 2, getMode, setMode, u8) \
  GS(PointerClass, 3, getTransferStore, setTransferStore, u8) \
  GS(PointerClass, 4, getChar, setChar, u8) \
  GS(PointerClass, 5, getShort, setShort, u16) \
  GS(PointerClass, 6, getInt, setInt, u32) \
  S(PointerClass, 7, initiateTransferToStore, u8) \
  S(PointerClass, 7, initiateTransferFromStore, u8)

/* The largest table. Options 29, 43 and 44 have no row. The calls on 39 and 41 reset accumulated
   power with no value, next to the setters on 38 and 40 that write it directly. The port name (27)
   uses the bytes form. */
#define CL_OPTIONS_PORT(GS, G, S, C) \
  G(PortClass, 1, getVbusVoltage, i32) \
  G(PortClass, 2, getVbusCurrent, i32) \
  G(PortClass, 3, getVconnVoltage, i32) \
  G(PortClass, 4, getVconnCurrent, i32) \
  GS(PortClass, 5, getEnabled, setEnabled, u8) \
  GS(PortClass, 6, getPowerEnabled, setPowerEnabled, u8) \
  GS(PortClass, 7, getDataEnabled, setDataEnabled, u8) \
  GS(PortClass, 8, getDataHSEnabled, setDataHSEnabled, u8) \
  GS(PortClass, 9, getDataHS1Enabled, setDataHS1Enabled, u8) \
  GS(PortClass, 10, getDataHS2Enabled, setDataHS2Enabled, u8) \
  GS(PortClass, 11, getDataSSEnabled, setDataSSEnabled, u8) \
  GS(PortClass, 12, getDataSS1Enabled, setDataSS1Enabled, u8) \
  GS(PortClass, 13, getDataSS2Enabled, setDataSS2Enabled, u8) \
  GS(PortClass, 14, getCCEnabled, setCCEnabled, u8) \
  GS(PortClass, 15, getCC1Enabled, setCC1Enabled, u8) \
  GS(PortClass, 16, getCC2Enabled, setCC2Enabled, u8) \
  GS(PortClass, 17, getVconnEnabled, setVconnEnabled, u8) \
  GS(PortClass, 18, getVconn1Enabled, setVconn1Enabled, u8) \
  GS(PortClass, 19, getVconn2Enabled, setVconn2Enabled, u8) \
  G(PortClass, 20, getState, u32) \
  G(PortClass, 21, getErrors, u32) \
  GS(PortClass, 22, getCurrentLimit, setCurrentLimit, u32) \
  GS(PortClass, 23, getCurrentLimitMode, setCurrentLimitMode, u8) \
  GS(PortClass, 24, getPowerLimit, setPowerLimit, u32) \
  GS(PortClass, 25, getPowerLimitMode, setPowerLimitMode, u8) \
  G(PortClass, 26, getAvailablePower, u32) \
  GS(PortClass, 27, getName, setName, bytes) \
  GS(PortClass, 28, getCCCurrentLimit, setCCCurrentLimit, u8) \
  GS(PortClass, 30, getPowerMode, setPowerMode, u8) \
  G(PortClass, 31, getDataRole, u8) \
  G(PortClass, 32, getDataSpeed, u8) \
  GS(PortClass, 33, getMode, setMode, u32) \
  GS(PortClass, 34, getVoltageSetpoint, setVoltageSetpoint, u32) \
  G(PortClass, 35, getAllocatedPower, i32) \
  GS(PortClass, 36, getDataHSRoutingBehavior, setDataHSRoutingBehavior, u8) \
  GS(PortClass, 37, getDataSSRoutingBehavior, setDataSSRoutingBehavior, u8) \
  GS(PortClass, 38, getVbusAccumulatedPower, setVbusAccumulatedPower, i32) \
  C(PortClass, 39, resetVbusAccumulatedPower) \
  GS(PortClass, 40, getVconnAccumulatedPower, setVconnAccumulatedPower, i32) \
  C(PortClass, 41, resetVconnAccumulatedPower) \
  GS(PortClass, 42, getHSBoost, setHSBoost, u8) \
  G(PortClass, 45, getCC1State, u16) \
  G(PortClass, 46, getCC2State, u16) \
  G(PortClass, 47, getCC1Voltage, i32) \
  G(PortClass, 48, getCC1Current, i32) \
  G(PortClass, 49, getCC2Voltage, i32) \
  G(PortClass, 50, getCC2Current, i32) \
  G(PortClass, 51, getSBU1Voltage, i32) \
  G(PortClass, 52, getSBU2Voltage, i32) \
  GS(PortClass, 53, getCC1AccumulatedPower, setCC1AccumulatedPower, i32) \
  GS(PortClass, 54, getCC2AccumulatedPower, setCC2AccumulatedPower, i32)

/* Options 1, 3, 5, 6 and 15 have no row here; they are reached through PowerDeliveryClass's
   hand-written members, which build the attribute subindex. getPowerDataObjectList and
   getAttachTimeElapsed return u32 lists. request (42) is set-only, and its result is read from
   option 43. */
#define CL_OPTIONS_POWERDELIVERY(GS, G, S, C) \
  G(PowerDeliveryClass, 2, getPowerDataObjectList, u32list) \
  G(PowerDeliveryClass, 4, getPowerDataObjectEnabledList, sub_u8) \
  G(PowerDeliveryClass, 7, getConnectionState, u8) \
  G(PowerDeliveryClass, 8, getLinkState, u32) \
  G(PowerDeliveryClass, 9, getAttachTimeElapsed, u32list) \
  G(PowerDeliveryClass, 16, getCableVoltageMax, u8) \
  G(PowerDeliveryClass, 17, getCableCurrentMax, u8) \
  G(PowerDeliveryClass, 18, getCableSpeedMax, u8) \
  G(PowerDeliveryClass, 19, getCableType, u8) \
  G(PowerDeliveryClass, 20, getCableOrientation, u8) \
  G(PowerDeliveryClass, 21, getPowerRoleCapabilities, u8) \
  GS(PowerDeliveryClass, 22, getPowerRole, setPowerRole, u8) \
  GS(PowerDeliveryClass, 23, getPowerRolePreferred, setPowerRolePreferred, u8) \
  GS(PowerDeliveryClass, 24, getPeakCurrentConfiguration, setPeakCurrentConfiguration, u8) \
  GS(PowerDeliveryClass, 25, getFastRoleSwapCurrent, setFastRoleSwapCurrent, u8) \
  G(PowerDeliveryClass, 26, getDataRoleCapabilities, u8) \
  GS(PowerDeliveryClass, 41, getOverride, setOverride, u32) \
  S(PowerDeliveryClass, 42, request, u8) \
  G(PowerDeliveryClass, 43, requestStatus, u32) \
  GS(PowerDeliveryClass, 44, getFlagMode, setFlagMode, sub_u8) \
  GS(PowerDeliveryClass, 49, getProtocolRevisionMax, setProtocolRevisionMax, u8)

/* Three u8 options, each both read and written. */
#define CL_OPTIONS_RCSERVO(GS, G, S, C) \
  GS(RCServoClass, 1, getEnable, setEnable, u8) \
  GS(RCServoClass, 2, getPosition, setPosition, u8) \
  GS(RCServoClass, 3, getReverse, setReverse, u8)

/* Voltage, current, power and resistance values are i32, so they can be negative. The call on
   option 20 clears faults with no value. Option 6 has no row. */
#define CL_OPTIONS_RAIL(GS, G, S, C) \
  G(RailClass, 1, getVoltage, i32) \
  G(RailClass, 2, getCurrent, i32) \
  GS(RailClass, 3, getCurrentLimit, setCurrentLimit, i32) \
  G(RailClass, 4, getTemperature, i32) \
  GS(RailClass, 5, getEnable, setEnable, u8) \
  GS(RailClass, 7, getKelvinSensingEnable, setKelvinSensingEnable, u8) \
  G(RailClass, 8, getKelvinSensingState, u8) \
  GS(RailClass, 9, getOperationalMode, setOperationalMode, u8) \
  G(RailClass, 10, getOperationalState, u32) \
  GS(RailClass, 11, getVoltageSetpoint, setVoltageSetpoint, i32) \
  GS(RailClass, 12, getCurrentSetpoint, setCurrentSetpoint, i32) \
  GS(RailClass, 13, getVoltageMinLimit, setVoltageMinLimit, i32) \
  GS(RailClass, 14, getVoltageMaxLimit, setVoltageMaxLimit, i32) \
  G(RailClass, 15, getPower, i32) \
  GS(RailClass, 16, getPowerSetpoint, setPowerSetpoint, i32) \
  GS(RailClass, 17, getPowerLimit, setPowerLimit, i32) \
  G(RailClass, 18, getResistance, i32) \
  GS(RailClass, 19, getResistanceSetpoint, setResistanceSetpoint, i32) \
  C(RailClass, 20, clearFaults)

/* Enable is read and written; the voltage is read only and signed. */
#define CL_OPTIONS_RELAY(GS, G, S, C) \
  GS(RelayClass, 1, getEnable, setEnable, u8) \
  G(RelayClass, 2, getVoltage, i32)

/* The two timing values are u32 and both read and written. */
#define CL_OPTIONS_SIGNAL(GS, G, S, C) \
  GS(SignalClass, 1, getEnable, setEnable, u8) \
  GS(SignalClass, 2, getInvert, setInvert, u8) \
  GS(SignalClass, 3, getT3Time, setT3Time, u32) \
  GS(SignalClass, 4, getT2Time, setT2Time, u32)

/* slotEnable and slotDisable are set-only rows on separate options, whose u8 value names what to
   act on. Slot state and lock take a subindex. The slot transfer members in EntityClasses.h are
   hand-written, not generated from rows. */
#define CL_OPTIONS_STORE(GS, G, S, C) \
  S(StoreClass, 1, slotEnable, u8) \
  S(StoreClass, 2, slotDisable, u8) \
  G(StoreClass, 3, getSlotState, sub_u8) \
  GS(StoreClass, 7, getSlotLocked, setSlotLocked, sub_u8)

/* Four options are calls with no value: save (10), reset (11), logEvents (24) and
   resetDeviceToFactoryDefaults (37). routeToMe (20) is set-only. The input power behaviour config
   is a u32 list and the name uses the bytes form; options 5, 17 to 19, 36, 39 and 44 have no row. */
#define CL_OPTIONS_SYSTEM(GS, G, S, C) \
  G(SystemClass, 1, getModule, u8) \
  GS(SystemClass, 2, getRouter, setRouter, u8) \
  GS(SystemClass, 3, getHBInterval, setHBInterval, u8) \
  GS(SystemClass, 4, getLED, setLED, u8) \
  GS(SystemClass, 6, getBootSlot, setBootSlot, u8) \
  G(SystemClass, 7, getVersion, u32) \
  G(SystemClass, 8, getModel, u8) \
  G(SystemClass, 9, getSerialNumber, u32) \
  C(SystemClass, 10, save) \
  C(SystemClass, 11, reset) \
  G(SystemClass, 12, getInputVoltage, u32) \
  G(SystemClass, 13, getModuleHardwareOffset, u8) \
  G(SystemClass, 14, getModuleBaseAddress, u8) \
  GS(SystemClass, 15, getModuleSoftwareOffset, setModuleSoftwareOffset, u8) \
  G(SystemClass, 16, getRouterAddressSetting, u8) \
  S(SystemClass, 20, routeToMe, u8) \
  G(SystemClass, 21, getInputCurrent, u32) \
  G(SystemClass, 22, getUptime, u32) \
  G(SystemClass, 23, getMaximumTemperature, i32) \
  C(SystemClass, 24, logEvents) \
  G(SystemClass, 25, getUnregulatedVoltage, i32) \
  G(SystemClass, 26, getUnregulatedCurrent, i32) \
  G(SystemClass, 27, getTemperature, i32) \
  G(SystemClass, 28, getMinimumTemperature, i32) \
  G(SystemClass, 29, getInputPowerSource, u8) \
  GS(SystemClass, 30, getInputPowerBehavior, setInputPowerBehavior, u8) \
  GS(SystemClass, 31, getInputPowerBehaviorConfig, setInputPowerBehaviorConfig, u32list) \
  GS(SystemClass, 32, getName, setName, bytes) \
  G(SystemClass, 33, getPowerLimit, u32) \
  GS(SystemClass, 34, getPowerLimitMax, setPowerLimitMax, u32) \
  G(SystemClass, 35, getPowerLimitState, u32) \
  C(SystemClass, 37, resetDeviceToFactoryDefaults) \
  GS(SystemClass, 38, getLinkInterface, setLinkInterface, u8) \
  G(SystemClass, 40, getHardwareVersion, u32) \
  G(SystemClass, 41, getErrors, u32) \
  GS(SystemClass, 42, getLEDMaxBrightness, setLEDMaxBrightness, u8) \
  G(SystemClass, 43, getBuild, u32) \
  G(SystemClass, 45, getProtocolFeatures, u32)

/* All three temperatures are read-only and signed, so a reading below zero comes back as a
   negative int. */
#define CL_OPTIONS_TEMPERATURE(GS, G, S, C) \
  G(TemperatureClass, 1, getValue, i32) \
  G(TemperatureClass, 2, getValueMin, i32) \
  G(TemperatureClass, 3, getValueMax, i32)

/* The expiration is a u32 and the mode a u8; both are read and written. */
#define CL_OPTIONS_TIMER(GS, G, S, C) \
  GS(TimerClass, 1, getExpiration, setExpiration, u32) \
  GS(TimerClass, 2, getMode, setMode, u8)

/* Options 9 and 10 are get-only u32 values; the rest are settings that are both read and written. */
#define CL_OPTIONS_UART(GS, G, S, C) \
  GS(UARTClass, 1, getEnable, setEnable, u8) \
  GS(UARTClass, 2, getBaudRate, setBaudRate, u32) \
  GS(UARTClass, 3, getProtocol, setProtocol, u8) \
  GS(UARTClass, 4, getLinkChannel, setLinkChannel, u8) \
  GS(UARTClass, 5, getStopBits, setStopBits, u8) \
  GS(UARTClass, 6, getParity, setParity, u8) \
  GS(UARTClass, 7, getDataBits, setDataBits, u8) \
  GS(UARTClass, 8, getFlowControl, setFlowControl, u8) \
  G(UARTClass, 9, getCapableProtocols, u32) \
  G(UARTClass, 10, getAvailableProtocols, u32)

/* Enable and disable are separate set-only options, for the port, data, power, hi-speed and
   super-speed paths, whose u8 value names what to act on. clearPortErrorStatus (12) works the same
   way. The per-port readings and settings from 17 onward take a subindex; options 10, 11 and 13
   have no row. */
#define CL_OPTIONS_USB(GS, G, S, C) \
  S(USBClass, 1, setPortEnable, u8) \
  S(USBClass, 2, setPortDisable, u8) \
  S(USBClass, 3, setDataEnable, u8) \
  S(USBClass, 4, setDataDisable, u8) \
  S(USBClass, 5, setPowerEnable, u8) \
  S(USBClass, 6, setPowerDisable, u8) \
  G(USBClass, 7, getPortCurrent, sub_i32) \
  G(USBClass, 8, getPortVoltage, sub_i32) \
  GS(USBClass, 9, getHubMode, setHubMode, u32) \
  S(USBClass, 12, clearPortErrorStatus, u8) \
  GS(USBClass, 14, getUpstreamMode, setUpstreamMode, u8) \
  G(USBClass, 15, getUpstreamState, u8) \
  GS(USBClass, 16, getEnumerationDelay, setEnumerationDelay, u32) \
  GS(USBClass, 17, getPortCurrentLimit, setPortCurrentLimit, sub_u32) \
  GS(USBClass, 18, getUpstreamBoostMode, setUpstreamBoostMode, u8) \
  GS(USBClass, 19, getDownstreamBoostMode, setDownstreamBoostMode, u8) \
  GS(USBClass, 20, getPortMode, setPortMode, sub_u32) \
  S(USBClass, 21, setHiSpeedDataEnable, u8) \
  S(USBClass, 22, setHiSpeedDataDisable, u8) \
  S(USBClass, 23, setSuperSpeedDataEnable, u8) \
  S(USBClass, 24, setSuperSpeedDataDisable, u8) \
  G(USBClass, 25, getDownstreamDataSpeed, sub_u8) \
  GS(USBClass, 26, getConnectMode, setConnectMode, sub_u8) \
  GS(USBClass, 27, getCC1Enable, setCC1Enable, sub_u8) \
  GS(USBClass, 28, getCC2Enable, setCC2Enable, sub_u8) \
  GS(USBClass, 29, getSBUEnable, setSBUEnable, sub_u8) \
  G(USBClass, 30, getCC1Current, sub_i32) \
  G(USBClass, 31, getCC2Current, sub_i32) \
  G(USBClass, 32, getCC1Voltage, sub_i32) \
  G(USBClass, 33, getCC2Voltage, sub_i32) \
  G(USBClass, 34, getPortState, sub_u32) \
  G(USBClass, 35, getPortError, sub_u32) \
  GS(USBClass, 36, getCableFlip, setCableFlip, sub_u8) \
  GS(USBClass, 37, getAltModeConfig, setAltModeConfig, sub_u32) \
  G(USBClass, 38, getSBU1Voltage, sub_i32) \
  G(USBClass, 39, getSBU2Voltage, sub_i32)

/* The table starts at option 2. Mode list, state list and the two behaviour configs are u32 lists
   counted in elements; getDataRoleList and getEnabledList carry a single u32. */
#define CL_OPTIONS_USBSYSTEM(GS, G, S, C) \
  GS(USBSystemClass, 2, getUpstream, setUpstream, u8) \
  GS(USBSystemClass, 3, getEnumerationDelay, setEnumerationDelay, u32) \
  G(USBSystemClass, 4, getDataRoleList, u32) \
  GS(USBSystemClass, 5, getEnabledList, setEnabledList, u32) \
  GS(USBSystemClass, 6, getModeList, setModeList, u32list) \
  G(USBSystemClass, 7, getStateList, u32list) \
  GS(USBSystemClass, 8, getPowerBehavior, setPowerBehavior, u8) \
  GS(USBSystemClass, 9, getPowerBehaviorConfig, setPowerBehaviorConfig, u32list) \
  GS(USBSystemClass, 10, getDataRoleBehavior, setDataRoleBehavior, u8) \
  GS(USBSystemClass, 11, getDataRoleBehaviorConfig, setDataRoleBehaviorConfig, u32list) \
  GS(USBSystemClass, 12, getSelectorMode, setSelectorMode, u8) \
  GS(USBSystemClass, 14, getOverride, setOverride, u32) \
  GS(USBSystemClass, 15, getUpstreamHS, setUpstreamHS, u8) \
  GS(USBSystemClass, 16, getUpstreamSS, setUpstreamSS, u8) \
  GS(USBSystemClass, 17, getDataHSMaxDatarate, setDataHSMaxDatarate, u32) \
  GS(USBSystemClass, 18, getDataSSMaxDatarate, setDataSSMaxDatarate, u32)

/* Every row of every class. */
#define CL_ENTITY_OPTIONS(GS, G, S, C) \
  CL_OPTIONS_ANALOG(GS, G, S, C) \
  CL_OPTIONS_APP(GS, G, S, C) \
  CL_OPTIONS_CLOCK(GS, G, S, C) \
  CL_OPTIONS_DIGITAL(GS, G, S, C) \
  CL_OPTIONS_EQUALIZER(GS, G, S, C) \
  CL_OPTIONS_ETHERNET(GS, G, S, C) \
  CL_OPTIONS_HDBASET(GS, G, S, C) \
  CL_OPTIONS_MUX(GS, G, S, C) \
  CL_OPTIONS_POE(GS, G, S, C) \
  CL_OPTIONS_POINTER(GS, G, S, C) \
  CL_OPTIONS_PORT(GS, G, S, C) \
  CL_OPTIONS_POWERDELIVERY(GS, G, S, C) \
  CL_OPTIONS_RCSERVO(GS, G, S, C) \
  CL_OPTIONS_RAIL(GS, G, S, C) \
  CL_OPTIONS_RELAY(GS, G, S, C) \
  CL_OPTIONS_SIGNAL(GS, G, S, C) \
  CL_OPTIONS_STORE(GS, G, S, C) \
  CL_OPTIONS_SYSTEM(GS, G, S, C) \
  CL_OPTIONS_TEMPERATURE(GS, G, S, C) \
  CL_OPTIONS_TIMER(GS, G, S, C) \
  CL_OPTIONS_UART(GS, G, S, C) \
  CL_OPTIONS_USB(GS, G, S, C) \
  CL_OPTIONS_USBSYSTEM(GS, G, S, C)

/* Every entity class with its command byte. */
#define CL_ENTITY_CLASSES(X) \
  X(AnalogClass, 30) \
  X(AppClass, 5) \
  X(ClockClass, 83) \
  X(DigitalClass, 31) \
  X(EqualizerClass, 15) \
  X(EthernetClass, 39) \
  X(HDBaseTClass, 41) \
  X(I2CClass, 8) \
  X(MuxClass, 6) \
  X(PoEClass, 40) \
  X(PointerClass, 7) \
  X(PortClass, 37) \
  X(PowerDeliveryClass, 36) \
  X(RCServoClass, 13) \
  X(RailClass, 32) \
  X(RelayClass, 34) \
  X(SignalClass, 14) \
  X(StoreClass, 77) \
  X(SystemClass, 3) \
  X(TemperatureClass, 33) \
  X(TimerClass, 79) \
  X(UARTClass, 35) \
  X(USBClass, 18) \
  X(USBSystemClass, 38)
