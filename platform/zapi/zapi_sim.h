// Control interface of the simulated USB bus behind zapi.h, for tests and tools.
//
// Everything here runs on the thread that uses zapi. Changes to the bus (plug, unplug,
// power cycle) are queued and take effect inside the next zapiUpdateDeviceList, like real
// plug events. Devices present when the hub is registered are known at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zapi.h"

namespace zapisim {

enum class DeviceKind {
    Lamp,   // Mivra-Color: functions module, colorLed1, colorLed2; serial "ZHUELMP1-..."
    Hub,    // a USB hub: function module; other devices may sit behind it
    Sensor, // another kind of module: functions module, temperature
};

struct DeviceSpec {
    DeviceKind kind = DeviceKind::Lamp;
    std::string serial;      // 1..19 characters of A-Z a-z 0-9 -
    std::string logicalName; // 0..19 characters of A-Z a-z 0-9 _ -
    std::string hub;         // serial of the hub it sits behind; empty: directly on the bus
};

// One colour LED of a lamp. Colours: hsl packed as hue<<16 | sat<<8 | lum; rgb as 0xRRGGBB.
struct LedState {
    int32_t hslColor = 0;
    int32_t rgbColor = 0;
    int32_t rgbColorAtPowerOn = 0;
    std::string logicalName;
};

struct LampState {
    std::string serial;
    std::string logicalName;
    bool plugged = false;
    LedState led[2];
    // What persistentSettings=1 stored last: survives unplugging and power cycles.
    int32_t savedRgbColorAtPowerOn[2] = {0, 0};
    std::string savedLogicalName;
    int saveCount = 0; // how many times the settings were saved
};

// Resets everything: no devices, library not initialised, no hub, callbacks cleared, locks
// released, real clock, no latency, no faults, empty traces. Descriptors already handed out
// keep their meaning (a device at the same place gets the same descriptor again, for the
// whole process), so a stale descriptor from an earlier test never names another device.
ZAPI_EXPORT void reset();

// The embedded default bus used when ZAPI_SIM_DEVICES is unset: a lamp directly on the bus
// with a logical name, a hub, and a second lamp (no logical name) behind that hub.
ZAPI_EXPORT std::vector<DeviceSpec> defaultBus();

// Parses a bus description, the format of ZAPI_SIM_DEVICES:
//   entries separated by ';', each KIND:SERIAL[:LOGICALNAME][@HUBSERIAL]
//   KIND is lamp, hub or sensor; the empty text is a bus with no devices.
// Returns nullopt with a clear reason in `error` when malformed.
ZAPI_EXPORT std::optional<std::vector<DeviceSpec>> parseBus(const std::string &text,
                                                            std::string &error);

// Sets the devices present at hub registration (replaces the bus; use before
// zapiRegisterHub). Without a call, zapiInitAPI reads ZAPI_SIM_DEVICES or uses defaultBus().
ZAPI_EXPORT bool setBus(const std::vector<DeviceSpec> &devices, std::string &error);

// Queued changes, applied by the next zapiUpdateDeviceList. Return false with a reason for an
// invalid spec, an unknown serial, or a serial already plugged.
// Checked against the bus as it will be once the queue is applied. plug: the hub named in
// the spec must be (or be queued to be) plugged and be a hub. Plugging a serial seen before
// brings back that device with its saved settings (a non-empty logicalName in the spec
// replaces its saved name). Every plug boots the device: LEDs at their saved power-on colour.
// Unplugging a hub removes the devices behind it first (their removals come first).
ZAPI_EXPORT bool plug(const DeviceSpec &device, std::string &error);
ZAPI_EXPORT bool unplug(const std::string &serial, std::string &error);
// Unplug and replug at once: LEDs restart at their saved power-on colour, unsaved
// settings are lost; a removal and an arrival callback follow.
ZAPI_EXPORT bool powerCycle(const std::string &serial, std::string &error);

// Clock.
ZAPI_EXPORT void useManualClock(uint64_t start);
ZAPI_EXPORT void advanceClock(uint64_t ms);
ZAPI_EXPORT void useRealClock();

// Latency of a device's answers (0, 0: everything at once, the default).
ZAPI_EXPORT void setLatency(const std::string &serial, uint32_t firstByteMs,
                            uint32_t bytesPerMs);

// The next `count` calls of zapi function `function` (its C name, e.g. "zapiRequestOpen")
// fail with `code` and `message`, before doing anything else (the call is still traced,
// and works before zapiInitAPI too). count <= 0 clears. Throws std::invalid_argument for a
// name that is not one of the 25, and for zapiGetTickCount, which has no way to fail.
ZAPI_EXPORT void failNextCalls(const std::string &function, int count, int32_t code,
                               const std::string &message);

// Runs `action` once, just before the next call of `function` does its work (after the
// call is traced). The action may change the bus or call zapi itself.
ZAPI_EXPORT void beforeNextCall(const std::string &function, std::function<void()> action);

// Faults of the next request a device receives (then normal again). `serial` names the
// device that answers (the lamp, not the hub it is behind).
enum class RequestFault {
    Stall,          // never answers; reads time out 5000 ms after the request
    FailAfterBytes, // sends `bytes` bytes, then reads fail with ZAPI_IO_ERROR (also when the
                    // answer is shorter: then the whole answer, and the read after it fails)
    Vanish,         // sends `bytes` bytes, then the device is unplugged (queued removal)
                    // and reads fail with ZAPI_IO_ERROR
};
ZAPI_EXPORT void injectRequestFault(const std::string &serial, RequestFault fault,
                                    size_t bytes = 0);

// The next `count` requests the device receives are answered with exactly these bytes
// (may hold NULs, be cut short, huge, not HTTP at all). count < 0: until cleared by
// clearRawAnswers. The request itself is traced but not handled (no state change).
ZAPI_EXPORT void answerRaw(const std::string &serial, const std::string &bytes, int count = 1);
ZAPI_EXPORT void clearRawAnswers(const std::string &serial);

// Queues a value notification of a function ("SERIAL.functionId"); value nullopt: a
// notification without a value. Delivered by zapiHandleEvents or zapiSleep.
ZAPI_EXPORT bool notifyValue(const std::string &hardwareId, std::optional<std::string> value,
                             std::string &error);

// Traces.
struct CallRecord {
    std::string function; // C name, e.g. "zapiGetFunction"
    std::string detail;   // the text arguments, e.g. "Module ZHUELMP1-00001.module"
};
ZAPI_EXPORT std::vector<CallRecord> calls();
ZAPI_EXPORT size_t callCount(const std::string &function);
// Complete request texts a device received, oldest first; the text as written to the root
// device (so behind a hub it still holds "/bySerial/SERIAL/").
ZAPI_EXPORT std::vector<std::string> requests(const std::string &serial);
ZAPI_EXPORT void clearTraces();

// Depth of the callback locks (tests check callbacks run under them).
ZAPI_EXPORT int deviceCallbackLockDepth();
ZAPI_EXPORT int functionCallbackLockDepth();

// State of a lamp, plugged or not. nullopt for an unknown serial or a device that is no lamp.
ZAPI_EXPORT std::optional<LampState> lampState(const std::string &serial);
// Serials of the devices currently plugged (known to zapi), in enumeration order.
ZAPI_EXPORT std::vector<std::string> pluggedSerials();

} // namespace zapisim
