// Internal state of the simulated bus behind zapi.h and zapi_sim.h. Not installed, not public.
//
// One Bus singleton holds everything: the simulated devices (which outlive plugging), the
// devices currently known to zapi, the descriptor registries (process lifetime), queued bus
// events and notifications, open requests, faults, traces and the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "zapi.h"
#include "zapi_index.h"
#include "zapi_sim.h"

namespace zapisim::detail {

// ---- The lamp's integer colour rule (0xRRGGBB) ----
int32_t LampHslToRgb(int32_t hsl);
// An integer inverse: an HSL whose LampHslToRgb is `rgb` when one exists near the direct
// inverse, else the nearest found.
int32_t LampRgbToHsl(int32_t rgb);

// ---- Simulated devices ----
struct FunctionDef {
    const char *id;
    const char *cls;
};
const std::vector<FunctionDef> &FunctionsOf(DeviceKind kind);
const char *KindName(DeviceKind kind);
const char *ProductName(DeviceKind kind);
uint16_t ProductId(DeviceKind kind);

constexpr uint16_t kVendorId = 0xF055;
constexpr uint16_t kProductRelease = 1;
constexpr const char *kFirmware = "54000-sim";
constexpr uint64_t kRequestTimeoutMs = 5000;

struct Move {
    int32_t moving = 0;
    int32_t target = 0;
    int32_t ms = 0;
};

struct SimLed {
    int32_t hsl = 0;
    int32_t rgb = 0;
    int32_t powerOn = 0;
    int32_t savedPowerOn = 0;
    Move rgbMove, hslMove;
};

// A simulated device. Lives from setBus/plug until reset, plugged or not.
struct SimDevice {
    DeviceKind kind = DeviceKind::Lamp;
    std::string serial;
    std::string hub; // where it is (or was last) plugged
    bool plugged = false;
    bool vanished = false; // gone from the wire, its removal still queued
    // Logical names per function (index as in FunctionsOf; 0 is the module = device name).
    std::vector<std::string> names, savedNames;
    int32_t luminosity = 50, savedLuminosity = 50;
    int32_t beacon = 0;
    int32_t persistentSettings = 0; // 0 loaded, 1 saved, 2 modified
    uint64_t bootTick = 0;
    SimLed led[2];
    int32_t temperature = 21;
    int saveCount = 0;

    void Boot(uint64_t now); // power on: restore saved settings
    void Save();
};

// Per-serial test settings; independent of whether the device exists.
struct Tweaks {
    uint32_t firstByteMs = 0, bytesPerMs = 0;
    std::optional<std::pair<RequestFault, size_t>> fault;
    std::string raw;
    int rawCount = 0; // < 0: forever
    std::vector<std::string> requests;
};

// A device known to zapi (plugged, or its removal not yet delivered).
struct Known {
    int32_t descriptor = 0;
    std::string serial;
    std::string hub;
    bool removing = false;
    uint64_t gen = 0;
};

struct Request {
    std::string root; // serial the request was opened on
    std::string written;
    bool complete = false; // "\r\n\r\n" arrived and the device handled it
    uint64_t start = 0;    // tick of open, then of completion
    std::string answer;
    size_t readPos = 0;
    uint32_t firstByteMs = 0, bytesPerMs = 0;
    std::optional<std::pair<RequestFault, size_t>> fault;
    bool vanishQueued = false;
    int32_t target = 0; // device descriptor of the answering device
    uint64_t targetGen = 0;
    std::string targetSerial;
};

enum class BusEventKind { Plug, Unplug, PowerCycle };
struct BusEvent {
    BusEventKind kind;
    DeviceSpec spec; // Plug: the device; others: serial only
};

enum class NoteKind { Arrival, Removal, Change };
struct Note {
    NoteKind kind;
    int32_t descriptor;
    uint64_t gen;
};

struct ValueNote {
    int32_t function;
    std::optional<std::string> value;
};

// Result of a zapi call's argument checks: a code and the message for errmsg.
struct Err {
    int32_t code = ZAPI_SUCCESS;
    std::string message;
};

class Bus {
public:
    static Bus &Get();

    void Reset();

    // ---- configuration ----
    bool ValidateSpecs(const std::vector<DeviceSpec> &devices, std::string &error) const;
    bool SetBus(const std::vector<DeviceSpec> &devices, std::string &error);
    bool Plug(const DeviceSpec &spec, std::string &error);
    bool Unplug(const std::string &serial, std::string &error);
    bool PowerCycle(const std::string &serial, std::string &error);

    // ---- clock ----
    uint64_t Now() const;
    static uint64_t RealNow() noexcept;
    void UseManualClock(uint64_t start);
    void AdvanceClock(uint64_t ms);
    void UseRealClock();
    bool manualClock() const { return manual_; }

    // ---- the zapi calls (argument checks are done by the C layer) ----
    Err Init();
    Err RegisterHub(const std::string &url);
    void UpdateDeviceList();
    void DeliverValues();
    Err GetDeviceInfo(int32_t device, unsigned char *info);
    Err GetFunction(const std::string &cls, const std::string &name, int32_t &out);
    // The functions of class `cls` after `previous` (0: from the first): as many as `capacity`
    // into `out`, how many there are in `following`.
    Err FunctionsByClass(const std::string &cls, int32_t previous, int32_t *out, size_t capacity,
                         size_t &following);
    struct FunctionView {
        int32_t device = 0;
        std::string serial, id, name, value;
    };
    Err FunctionInfo(int32_t function, FunctionView &out);
    Err DevicePath(int32_t device, std::string &root, std::string &path);
    Err RequestOpen(const std::string &root, uint32_t &id);
    Err RequestWrite(uint32_t id, const char *data, size_t length);
    Err RequestRead(uint32_t id, char *buffer, size_t max, int32_t &count);
    Err RequestEof(uint32_t id, int32_t &eof);
    Err RequestClose(uint32_t id);

    // ---- callbacks and locks ----
    zapiLogCallback logCb = nullptr;
    zapiDeviceCallback arrivalCb = nullptr, removalCb = nullptr, changeCb = nullptr;
    zapiFunctionUpdateCallback valueCb = nullptr;
    int deviceLock = 0, functionLock = 0;
    void Log(const std::string &line);

    // A caller's callback is called through Call: what it throws stops there (the library goes
    // on with its work) and is kept in `thrown` for the entry point to report.
    struct Thrown {
        bool set = false;
        char text[ZAPI_ERRMSG_SIZE] = {};
    };
    Thrown thrown;
    template <class Callback, class... Args>
    void Call(const char *which, Callback callback, Args... args) noexcept {
        try {
            callback(args...);
        } catch (const std::exception &e) {
            NoteThrown(which, e.what());
        } catch (...) {
            NoteThrown(which, "an exception that is no std::exception");
        }
    }
    void NoteThrown(const char *which, const char *what) noexcept;

    // ---- state shared with the C and control layers ----
    bool initialized = false;
    bool hubRegistered = false;
    bool busSetByTest = false;

    // faults and hooks
    struct Failure {
        int count = 0;
        int32_t code = 0;
        std::string message;
    };
    std::map<std::string, Failure> failures;
    std::map<std::string, std::vector<std::function<void()>>> hooks;
    std::map<std::string, Tweaks> tweaks;

    // traces, recorded only while tracing (tests)
    bool tracing = false;
    static constexpr size_t kMaxCalls = 200000;
    std::deque<CallRecord> callTrace;
    std::map<std::string, size_t> callCounts;

    bool NotifyValue(const std::string &hardwareId, std::optional<std::string> value,
                     std::string &error);
    std::optional<LampState> Lamp(const std::string &serial) const;
    std::vector<std::string> PluggedSerials() const;
    // Every simulated device: plugged ones in enumeration order, then the others by serial.
    std::vector<std::string> AllSerials() const;

private:
    Bus() = default;

    // devices
    std::map<std::string, SimDevice> sims_;
    std::deque<std::string> unplugged_;     // remembered unplugged devices, longest ago first
    std::vector<std::string> initialOrder_; // setBus order, applied at hub registration
    std::map<int32_t, Known> known_;        // by device descriptor
    std::vector<int32_t> order_;            // present devices, arrival order
    std::unordered_map<std::string, int32_t> presentBySerial_;
    FunctionIndex index_; // the present functions by every lookup key
    uint64_t nextGen_ = 1;

    // descriptors, process lifetime: (serial, hub) -> device; (serial, hub, funcId) -> function
    std::map<std::pair<std::string, std::string>, int32_t> deviceIds_;
    std::map<std::tuple<std::string, std::string, std::string>, int32_t> functionIds_;
    std::map<int32_t, std::tuple<std::string, std::string, std::string>> functionKeys_;
    int32_t nextDeviceId_ = 1, nextFunctionId_ = 1;

    std::deque<BusEvent> events_;
    std::deque<Note> notes_;
    std::deque<ValueNote> values_;

    std::map<uint32_t, Request> requests_;
    uint32_t nextRequest_ = 1;

    bool manual_ = false;
    uint64_t manualNow_ = 0;

    // helpers
    int32_t DeviceIdFor(const std::string &serial, const std::string &hub);
    int32_t FunctionIdFor(const std::string &serial, const std::string &hub, const std::string &id);
    const Known *PresentByDescriptor(int32_t device) const;
    const Known *PresentBySerial(const std::string &serial) const;
    const Known *FindBySerial(const std::string &serial) const;
    bool ResolveFunction(int32_t function, const Known *&known, SimDevice *&sim, size_t &index);
    std::vector<std::pair<std::string, std::string>> Projected() const; // serial, hub
    void ApplyEvent(const BusEvent &event);
    void Arrive(const std::string &serial, const std::string &hub);
    void Depart(const std::string &serial);
    void Deliver(const Note &note);
    std::vector<IndexedFunction> Indexed(const Known &known, const SimDevice &sim);
    void Renamed(const SimDevice &sim); // a logical name of a device changed
    void ForgetOldUnplugged();
    void HandleRequest(Request &request);

public:
    // device behaviour (zapi_device.cpp)
    std::string Answer(SimDevice &device, const std::string &path);
    std::string ApiJson(const SimDevice &device) const;
    std::string FunctionJson(const SimDevice &device, size_t index) const;
    std::string Advertised(const SimDevice &device, size_t index) const;
    bool SetAttribute(SimDevice &device, size_t index, const std::string &attr,
                      const std::string &value);
    SimDevice *Sim(const std::string &serial);
};

// ---- Saved settings across restarts (zapi_state.cpp) ----
// Picks the state file at zapiInitAPI and reads it; `programRun`: the bus was not set by setBus.
void StateConfigure(bool programRun);
// Gives a device the settings saved for its serial, when there are any for its kind; true
// when it had some.
bool StateApply(SimDevice &device);
// Records what the device just saved and rewrites the file.
void StateRecord(const SimDevice &device);
void StateReset();
void StateOverride(const std::string &path);
std::string StatePath();

// ---- Control channel (zapi_control.cpp) ----
void ControlAutoStart();   // zapiInitAPI of a program run
void ControlPoll();        // accept, read and answer; never blocks
void ControlAfterUpdate(); // answers held until the device list was updated
bool ControlWatched();     // someone is watching: worth composing event lines
void ControlEvent(const std::string &line);
void ControlStop();
std::string DeviceLine(const SimDevice &device); // "serial=... kind=... name=..."
std::string Hex6(int32_t rgb);

// Text helpers
void WriteText(char *dest, size_t size, const std::string &text); // cut + zero-terminate
bool ValidSerial(const std::string &serial);
bool ValidLogicalName(const std::string &name);
std::optional<int32_t> ParseInt(const std::string &text);
std::optional<std::string> PercentDecode(const std::string &text);
std::string Sanitize(const std::string &text);
// Outside text for a message, in single quotes: at most kQuoteMax characters of it, then
// "..." when cut; bytes outside printable ASCII, and the backslash and quote, as \xNN.
constexpr size_t kQuoteMax = 40;
std::string Quote(const std::string &text);

} // namespace zapisim::detail
