// The simulated USB bus behind zapi.h: the devices and their places, descriptors, plug events
// and notifications, lookups and enumeration, requests, the caller's callbacks and locks.
//
// One Bus singleton holds the simulated devices (which outlive plugging), the devices currently
// known to zapi, the descriptor registries (process lifetime), queued bus events and
// notifications and open requests. Faults, traces and the clock are the test controls'
// (controls.h); the control channel and the state file the host's (host.h).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "controls.h"
#include "device.h"
#include "host.h"
#include "index.h"
#include "text.h"
#include "zapi.h"
#include "zapi_sim.h"

namespace zapisim::detail {

constexpr uint64_t kRequestTimeoutMs = 5000;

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
    // `byTest`: set by setBus, so zapiInitAPI keeps it and starts no program run.
    bool SetBus(const std::vector<DeviceSpec> &devices, std::string &error, bool byTest);
    bool Plug(const DeviceSpec &spec, std::string &error);
    bool Unplug(const std::string &serial, std::string &error);
    bool PowerCycle(const std::string &serial, std::string &error);

    uint64_t Now() const { return Controls::Get().Now(); }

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
    void SetLogCallback(zapiLogCallback cb) { logCb_ = cb; }
    void SetArrivalCallback(zapiDeviceCallback cb) { arrivalCb_ = cb; }
    void SetRemovalCallback(zapiDeviceCallback cb) { removalCb_ = cb; }
    void SetChangeCallback(zapiDeviceCallback cb) { changeCb_ = cb; }
    void SetValueCallback(zapiFunctionUpdateCallback cb) { valueCb_ = cb; }
    enum class Lock { Device, Function };
    void TakeLock(Lock lock) { ++Depth(lock); }
    bool ReleaseLock(Lock lock); // false when not held
    int LockDepth(Lock lock) const { return lock == Lock::Device ? deviceLock_ : functionLock_; }
    void Log(const std::string &line);

    // A caller's callback is called through Call: what it throws stops there (the library goes
    // on with its work) and is kept for the entry point to report. Callbacks may call in again:
    // each entry point takes what was kept before it, and puts it back when it returns.
    struct Thrown {
        bool set = false;
        ErrorText what;
    };
    Thrown TakeThrown() noexcept {
        const Thrown kept = thrown_;
        thrown_.set = false;
        return kept;
    }
    void PutThrown(const Thrown &kept) noexcept { thrown_ = kept; }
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

    bool Initialized() const { return initialized_; }
    bool HubRegistered() const { return hubRegistered_; }

    bool NotifyValue(const std::string &hardwareId, std::optional<std::string> value,
                     std::string &error);
    std::optional<LampState> Lamp(const std::string &serial) const;
    std::vector<std::string> PluggedSerials() const;
    // Every simulated device: plugged ones in enumeration order, then the others by serial.
    std::vector<std::string> AllSerials() const;

    // A simulated device, plugged or not; nullptr for an unknown serial.
    const SimDevice *Device(const std::string &serial) const;

private:
    // Queues an unplug or a power cycle of a device that is (or will be by then) on the bus.
    bool QueueForPlugged(BusEventKind kind, const std::string &serial, std::string &error);
    Bus() = default;

    zapiLogCallback logCb_ = nullptr;
    zapiDeviceCallback arrivalCb_ = nullptr, removalCb_ = nullptr, changeCb_ = nullptr;
    zapiFunctionUpdateCallback valueCb_ = nullptr;
    int deviceLock_ = 0, functionLock_ = 0;
    int &Depth(Lock lock) { return lock == Lock::Device ? deviceLock_ : functionLock_; }
    Thrown thrown_;
    void NoteThrown(const char *which, const char *what) noexcept;

    bool initialized_ = false;
    bool hubRegistered_ = false;
    bool busSetByTest_ = false;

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

    // helpers
    int32_t DeviceIdFor(const std::string &serial, const std::string &hub);
    int32_t FunctionIdFor(const std::string &serial, const std::string &hub, const std::string &id);
    const Known *PresentByDescriptor(int32_t device) const;
    const Known *PresentBySerial(const std::string &serial) const;
    SimDevice *Sim(const std::string &serial);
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

    // device behaviour (device.cpp)
    std::string Answer(SimDevice &device, const std::string &path);
    std::string ApiJson(const SimDevice &device) const;
    std::string FunctionJson(const SimDevice &device, size_t index) const;
    std::string Advertised(const SimDevice &device, size_t index) const;
    // False for a set the device refuses (404), or with `failure` set for one it took but
    // could not carry out (500, `failure` its body).
    bool SetAttribute(SimDevice &device, size_t index, const std::string &attr,
                      const std::string &value, std::string &failure);
    void Restore(SimDevice &device); // what the host kept for it
    void Tell(Change change, const SimDevice &device, size_t function = 0);
    void TellLit(const SimDevice &device); // a lamp's colours changed, or it lost them
};

} // namespace zapisim::detail
