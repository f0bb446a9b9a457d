// The caller's side of the simulated bus: its callbacks and their two locks, and the queues of
// what waits to be told through them (a device arrived, was removed or renamed; a function has
// a new value). Nothing is told when it happens: the queues are emptied inside
// zapiUpdateDeviceList (devices) and zapiHandleEvents and zapiSleep (values), on the caller's
// thread, each callback under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include "text.h"
#include "zapi.h"

namespace zapisim::detail {

enum class NoteKind { Arrival, Removal, Change };

// A device callback owed. `generation` tells the plugging it was queued for from a later one of
// the same descriptor.
struct DeviceNote {
    NoteKind kind;
    int32_t descriptor;
    uint64_t generation;
};

struct ValueNote {
    int32_t function;
    std::optional<std::string> value;
};

class BusEvents {
public:
    // No callbacks, no locks held, nothing queued, nothing thrown.
    void Reset();

    // ---- the caller's callbacks and locks ----
    void SetLogCallback(zapiLogCallback callback) { logCallback_ = callback; }
    void SetArrivalCallback(zapiDeviceCallback callback) { arrivalCallback_ = callback; }
    void SetRemovalCallback(zapiDeviceCallback callback) { removalCallback_ = callback; }
    void SetChangeCallback(zapiDeviceCallback callback) { changeCallback_ = callback; }
    void SetValueCallback(zapiFunctionUpdateCallback callback) { valueCallback_ = callback; }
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

    // ---- the queues ----
    void QueueDevice(NoteKind kind, int32_t descriptor, uint64_t generation) {
        devices_.push_back({kind, descriptor, generation});
    }
    void QueueValue(int32_t function, std::optional<std::string> value) {
        values_.push_back({function, std::move(value)});
    }
    // The oldest device callback owed, taken off the queue; nullopt when none is.
    std::optional<DeviceNote> TakeDevice();
    std::optional<ValueNote> TakeValue();

    // Calls the callback of the note's kind under the device callback lock.
    void TellDevice(const DeviceNote &note);
    // Calls the value callback under the function callback lock.
    void TellValue(const ValueNote &note);

private:
    zapiLogCallback logCallback_ = nullptr;
    zapiDeviceCallback arrivalCallback_ = nullptr, removalCallback_ = nullptr,
                       changeCallback_ = nullptr;
    zapiFunctionUpdateCallback valueCallback_ = nullptr;
    int deviceLock_ = 0, functionLock_ = 0;
    int &Depth(Lock lock) { return lock == Lock::Device ? deviceLock_ : functionLock_; }
    Thrown thrown_;
    void NoteThrown(const char *which, const char *what) noexcept;

    std::deque<DeviceNote> devices_;
    std::deque<ValueNote> values_;
};

} // namespace zapisim::detail
