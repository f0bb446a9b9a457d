// The 25 C functions of zapi.h: argument checks, tracing, injected faults, then the Bus.
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <thread>

#include "bus.h"
#include "host.h"

using zapisim::detail::Bus;
using zapisim::detail::BusEvents;
using zapisim::detail::CallResult;
using zapisim::detail::Controls;
using zapisim::detail::ErrorText;
using zapisim::detail::Failure;
using zapisim::detail::WriteText;

namespace {

// Mixed into the second half of every request handle by XOR, so that DecodeHandle can tell a
// handle that EncodeHandle filled from a zeroed or arbitrary buffer.
constexpr uint32_t kHandleMagic = 0x5A415049; // "ZAPI"

// Makes a C string printable for the trace. ZAPI_ENTER runs before the NULL checks of an entry
// point, and building a std::string from a null pointer is undefined behaviour.
std::string Text(const char *p) {
    return p ? std::string(p) : std::string("(null)");
}

// Hands the code back so that a caller can write the message and leave in one return statement.
int32_t Fail(char *errmsg, int32_t code, const std::string &message) {
    WriteText(errmsg, ZAPI_ERRMSG_SIZE, message);
    return code;
}

// Passes on a failure that the Bus reported. Callers test result.code < 0 first, so a success
// never overwrites errmsg through here.
int32_t Fail(char *errmsg, const CallResult &result) {
    return Fail(errmsg, result.code, result.message);
}

// Traces the call, runs the hooks registered for it, and reports an injected failure.
// Wall time inside the functions, for benchmarks; thread-local, so that it costs one test
// while off and nothing is shared.
struct CallClock {
    // Switched by timeCalls for the calling thread alone.
    bool on = false;
    // How many timed calls are nested on this thread: an entry point called from a callback runs
    // at depth 2 or more.
    int depth = 0;
    // Nanoseconds summed over finished outermost calls. Nothing here sets it back to 0, so a
    // measurement is the difference of two readings.
    uint64_t total = 0;
    // Start of the outermost call; it means something only while depth is above 0.
    std::chrono::steady_clock::time_point since;
};
thread_local CallClock tCallClock;

// Adds the time between construction and destruction to the thread's total, counting the outermost
// call only. If a callback inside zapiUpdateDeviceList calls zapiGetFunction, depth goes 1, 2, 1,
// 0; the inner call adds nothing, because its time already lies within the outer one.
class TimedCall {
public:
    // The switch is read once and remembered. If a callback flips it with timeCalls in the middle
    // of a call, the destructor still undoes exactly what the constructor did, and depth stays
    // balanced.
    TimedCall() : timed_(tCallClock.on) {
        if (timed_ && tCallClock.depth++ == 0) tCallClock.since = std::chrono::steady_clock::now();
    }
    ~TimedCall() {
        // The order of the two tests matters: an untimed call must not touch depth, while a timed
        // inner call must decrement it even though it adds no time.
        if (!timed_ || --tCallClock.depth != 0) return;
        tCallClock.total +=
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - tCallClock.since)
                                      .count());
    }
    // A copy would decrement depth a second time for one increment.
    TimedCall(const TimedCall &) = delete;
    TimedCall &operator=(const TimedCall &) = delete;

private:
    bool timed_;
};

// An empty result means that the call goes on; a Failure carries the code and message to report
// instead of doing the work.
std::optional<Failure> Enter(const char *function, std::string detail) {
    return Controls::Get().Enter(function, std::move(detail));
}

// Expands to a return statement, so it needs errmsg in scope and a body that returns int32_t.
// Inside a Shield lambda it leaves the lambda only, and Shield still finishes its own work. Entry
// points without errmsg spell the same check out by hand.
#define ZAPI_ENTER(name, detail)                                                                   \
    if (auto injected = Enter(name, detail)) return Fail(errmsg, injected->code, injected->message)

// Placed after ZAPI_ENTER in the entry points, so a call made too early still reaches Enter before
// it is refused.
#define ZAPI_NEED_INIT()                                                                           \
    if (!Bus::Get().Initialized())                                                                 \
    return Fail(errmsg, ZAPI_NOT_INITIALIZED, "zapiInitAPI has not been called successfully")

// Runs the body of an entry point: no exception crosses into the caller's C frames. One that
// leaves the body becomes ZAPI_INTERNAL_ERROR; one a caller's callback threw was dropped where
// it was called, and a call that otherwise succeeded reports it the same way.
template <class Body> int32_t Shield(const char *function, char *errmsg, Body &&body) noexcept {
    // Declared before everything else, so it is destroyed last and the measured time includes the
    // composing and logging of an error.
    const TimedCall timed;
    // Lives outside the try block because the handlers fill it and the code after them reads it.
    ErrorText text;
    try {
        Bus &bus = Bus::Get();
        // Entry points nest when a callback calls back in. An exception record already pending
        // belongs to the outer call, so it is set aside here; otherwise this call would take it
        // for its own and report it.
        const BusEvents::Thrown outer = bus.Events().TakeThrown();
        int32_t result;
        try {
            result = body();
        } catch (...) {
            // The outer call's record must be back in place on this path too, or the outer call
            // would report success although its callback threw.
            bus.Events().PutThrown(outer);
            throw;
        }
        // What is pending now was recorded while this body ran, since the earlier record was taken
        // out above.
        const BusEvents::Thrown mine = bus.Events().TakeThrown();
        bus.Events().PutThrown(outer);
        // A body that failed by itself keeps its own code and message. Only a result of 0 or more,
        // which may be a descriptor or a byte count, gives way to a callback's exception.
        if (!mine.set || result < 0) return result;
        text.Compose({function, ": ", mine.what.text});
    } catch (const std::exception &e) {
        text.Compose({"internal error in ", function, ": ", e.what()});
    } catch (...) {
        // C++ allows throwing any type, and this function is noexcept: without this handler such
        // an exception would end the process.
        text.Compose({"internal error in ", function, ": an exception that is no std::exception"});
    }
    // Reached only with a composed text, either from a handler or from a callback's exception; the
    // normal way out returned above.
    WriteText(errmsg, ZAPI_ERRMSG_SIZE, text.text);
    if (errmsg == nullptr) { // a call without errmsg still leaves a trace of why
        // Building the string and logging it can throw as well. At this point nothing further can
        // be reported, so the exception is dropped rather than allowed to hit noexcept.
        try {
            Bus::Get().Events().Log(std::string("zapi: ") + text.text);
        } catch (...) {
        }
    }
    return ZAPI_INTERNAL_ERROR;
}

// The host serves its control channel from the calls a program makes all the time.
void Serve() {
    // Does nothing when no host is installed. It is called after the initialisation check in
    // zapiUpdateDeviceList, zapiHandleEvents and zapiSleep.
    if (auto *host = zapisim::detail::InstalledHost()) host->Serve();
}

// Stores the id in bytes 0 to 3 and the id XOR the magic in bytes 4 to 7, lowest byte first. Id 1
// gives 01 00 00 00 followed by 48 50 41 5A. Shifting instead of copying memory keeps the layout
// independent of the machine's byte order.
void EncodeHandle(zapiRequestHandle *h, uint32_t id) {
    const uint32_t check = id ^ kHandleMagic;
    for (int i = 0; i < 4; ++i) {
        h->opaque[i] = uint8_t(id >> (8 * i));
        h->opaque[4 + i] = uint8_t(check >> (8 * i));
    }
}

// Reverses EncodeHandle and checks that both halves agree. It proves only the form of the handle;
// whether that id is open is for Requests() to decide. The id is written even when the result is
// false, so callers must use it only after true.
bool DecodeHandle(const zapiRequestHandle *h, uint32_t &id) {
    uint32_t check = 0;
    id = 0;
    for (int i = 0; i < 4; ++i) {
        id |= uint32_t(h->opaque[i]) << (8 * i);
        check |= uint32_t(h->opaque[4 + i]) << (8 * i);
    }
    // Id 0 is refused even with a matching check half, so 0 can never name a request.
    return id != 0 && (id ^ kHandleMagic) == check;
}

} // namespace

extern "C" {

ZAPI_EXPORT int32_t ZAPI_CALL zapiInitAPI(int32_t mode, char *errmsg) {
    return Shield("zapiInitAPI", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiInitAPI", std::to_string(mode));
        if (mode != 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT,
                        "mode must be 0, not " + std::to_string(mode));
        // Calling this again after a success is harmless: Init returns at once when the bus is
        // already initialised.
        const CallResult result = Bus::Get().Init();
        return result.code < 0 ? Fail(errmsg, result) : ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterHub(const char *url, char *errmsg) {
    return Shield("zapiRegisterHub", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiRegisterHub", Text(url));
        ZAPI_NEED_INIT();
        // Checked before the call because RegisterHub takes a std::string, which cannot be built
        // from NULL.
        if (url == nullptr) return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the hub URL is NULL");
        const CallResult result = Bus::Get().RegisterHub(url);
        return result.code < 0 ? Fail(errmsg, result) : ZAPI_SUCCESS;
    });
}

// Has no errmsg, so Shield gets nullptr and an internal error goes to the log instead. Like the
// other registrations it does not ask for initialisation, so callbacks can be set before
// zapiInitAPI.
ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterLogFunction(zapiLogCallback callback) {
    return Shield("zapiRegisterLogFunction", nullptr, [&]() -> int32_t {
        // An injected failure returns before the setter runs, which leaves the callback registered
        // earlier in place.
        if (auto injected = Enter("zapiRegisterLogFunction", callback ? "set" : "NULL"))
            return injected->code;
        Bus::Get().Events().SetLogCallback(callback);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterDeviceArrivalCallback(zapiDeviceCallback callback) {
    return Shield("zapiRegisterDeviceArrivalCallback", nullptr, [&]() -> int32_t {
        if (auto injected = Enter("zapiRegisterDeviceArrivalCallback", callback ? "set" : "NULL"))
            return injected->code;
        // NULL is handed on like any other value; this layer does not refuse it.
        Bus::Get().Events().SetArrivalCallback(callback);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterDeviceRemovalCallback(zapiDeviceCallback callback) {
    return Shield("zapiRegisterDeviceRemovalCallback", nullptr, [&]() -> int32_t {
        if (auto injected = Enter("zapiRegisterDeviceRemovalCallback", callback ? "set" : "NULL"))
            return injected->code;
        // Queued device notes are worked off by zapiUpdateDeviceList, not by this registration.
        Bus::Get().Events().SetRemovalCallback(callback);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterDeviceChangeCallback(zapiDeviceCallback callback) {
    return Shield("zapiRegisterDeviceChangeCallback", nullptr, [&]() -> int32_t {
        if (auto injected = Enter("zapiRegisterDeviceChangeCallback", callback ? "set" : "NULL"))
            return injected->code;
        Bus::Get().Events().SetChangeCallback(callback);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL
zapiRegisterFunctionUpdateCallback(zapiFunctionUpdateCallback callback) {
    return Shield("zapiRegisterFunctionUpdateCallback", nullptr, [&]() -> int32_t {
        if (auto injected = Enter("zapiRegisterFunctionUpdateCallback", callback ? "set" : "NULL"))
            return injected->code;
        // Queued values are handed on by Bus::DeliverValues, which programs reach through
        // zapiHandleEvents and zapiSleep.
        Bus::Get().Events().SetValueCallback(callback);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiUpdateDeviceList(char *errmsg) {
    return Shield("zapiUpdateDeviceList", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiUpdateDeviceList", "");
        ZAPI_NEED_INIT();
        // The host goes first, so whatever it queues while serving is picked up by the update in
        // this same call.
        Serve();
        Bus::Get().UpdateDeviceList();
        // Told only after the update has worked off all it could, callbacks included.
        if (auto *host = zapisim::detail::InstalledHost()) host->Updated();
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiHandleEvents(char *errmsg) {
    return Shield("zapiHandleEvents", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiHandleEvents", "");
        ZAPI_NEED_INIT();
        Serve();
        // Runs until the value queue is empty, so values queued by a callback during delivery are
        // handled in this call too.
        Bus::Get().DeliverValues();
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiSleep(int32_t ms, char *errmsg) {
    return Shield("zapiSleep", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiSleep", std::to_string(ms));
        ZAPI_NEED_INIT();
        // Refused before anything is served or delivered. Without the check, the cast to uint64_t
        // below would turn -1 into an enormous clock step.
        if (ms < 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT,
                        "cannot sleep " + std::to_string(ms) + " ms");
        Serve();
        // Delivery happens once, before the wait. Values queued while the thread sleeps stay
        // queued until the next zapiHandleEvents or zapiSleep.
        Bus::Get().DeliverValues();
        Controls &controls = Controls::Get();
        // With a manual clock the time is moved forward by ms and the call returns without
        // waiting. With the real clock, 0 ms serves and delivers but does not sleep.
        if (controls.ManualClock())
            controls.AdvanceClock(uint64_t(ms));
        else if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ZAPI_SUCCESS;
    });
}

// Returns a time and has no room for an error code, so it does not go through Shield and does not
// ask for initialisation. It falls back in steps instead: the traced path, the Bus clock alone,
// then the real clock.
ZAPI_EXPORT uint64_t ZAPI_CALL zapiGetTickCount(void) {
    // Shield would do this for the other entry points; here it has to be done by hand.
    const TimedCall timed;
    try {
        Enter("zapiGetTickCount", ""); // cannot fail: an injected failure is ignored
        return Bus::Get().Now();
    } catch (...) {
        // No way to report it; the clock still answers.
    }
    // The exception may have come from Enter rather than from the clock, so the clock is asked
    // again without it.
    try {
        return Bus::Get().Now();
    } catch (...) {
        // Last resort when the Bus itself throws. It reads the real clock even if a manual one is
        // in use.
        return Controls::RealNow();
    }
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiLockDeviceCallBack(char *errmsg) {
    return Shield("zapiLockDeviceCallBack", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiLockDeviceCallBack", "");
        ZAPI_NEED_INIT();
        // Pairs with zapiUnlockDeviceCallBack. The function callback lock is a separate one, so
        // holding this does not count as holding that.
        Bus::Get().Events().TakeLock(BusEvents::Lock::Device);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiUnlockDeviceCallBack(char *errmsg) {
    return Shield("zapiUnlockDeviceCallBack", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiUnlockDeviceCallBack", "");
        ZAPI_NEED_INIT();
        // Unlocking what is not held is reported as an invalid argument rather than ignored, which
        // exposes unbalanced lock calls.
        if (!Bus::Get().Events().ReleaseLock(BusEvents::Lock::Device))
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the device callback lock is not held");
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiLockFunctionCallBack(char *errmsg) {
    return Shield("zapiLockFunctionCallBack", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiLockFunctionCallBack", "");
        ZAPI_NEED_INIT();
        // Works on the Function lock only; zapiUnlockFunctionCallBack is its counterpart.
        Bus::Get().Events().TakeLock(BusEvents::Lock::Function);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiUnlockFunctionCallBack(char *errmsg) {
    return Shield("zapiUnlockFunctionCallBack", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiUnlockFunctionCallBack", "");
        ZAPI_NEED_INIT();
        if (!Bus::Get().Events().ReleaseLock(BusEvents::Lock::Function))
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the function callback lock is not held");
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiGetDeviceInfo(zapiDeviceDescriptor device, void *info,
                                                char *errmsg) {
    return Shield("zapiGetDeviceInfo", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiGetDeviceInfo", std::to_string(device));
        ZAPI_NEED_INIT();
        // No size comes with the buffer. It must have room for ZAPI_DEVINFO_SIZE bytes, because
        // Bus::GetDeviceInfo clears that many before it fills in the fields.
        if (info == nullptr)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the DeviceInfo buffer is NULL");
        const CallResult result =
            Bus::Get().GetDeviceInfo(device, static_cast<unsigned char *>(info));
        return result.code < 0 ? Fail(errmsg, result) : ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiGetFunction(const char *cls, const char *name, char *errmsg) {
    return Shield("zapiGetFunction", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiGetFunction", Text(cls) + " " + Text(name));
        ZAPI_NEED_INIT();
        // NULL and empty are both refused here, whereas zapiGetFunctionsByClass refuses only a
        // NULL class.
        if (cls == nullptr || *cls == '\0')
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the function class is NULL or empty");
        if (name == nullptr || *name == '\0')
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the function name is NULL or empty");
        int32_t out = 0;
        const CallResult result = Bus::Get().GetFunction(cls, name, out);
        // The descriptor is itself the return value, so a caller tells success from failure by the
        // sign.
        return result.code < 0 ? Fail(errmsg, result) : out;
    });
}

// Lists descriptors of one class that come after previous, or from the start when previous is 0.
// Sizes are in bytes, not entries. With five functions to list and a size of 8, two descriptors
// are written and needed becomes 20; the call still succeeds, so a caller must compare needed with
// size to see that the list was cut.
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetFunctionsByClass(const char *cls,
                                                      zapiFunctionDescriptor previous,
                                                      zapiFunctionDescriptor *buffer, int32_t size,
                                                      int32_t *needed, char *errmsg) {
    return Shield("zapiGetFunctionsByClass", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiGetFunctionsByClass",
                   Text(cls) + " " + std::to_string(previous) + " " + std::to_string(size));
        ZAPI_NEED_INIT();
        if (cls == nullptr)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the function class is NULL");
        if (needed == nullptr) return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "needed is NULL");
        if (size < 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT,
                        "negative buffer size " + std::to_string(size));
        // NULL with size 0 is allowed and is the way to ask for the needed size alone.
        if (buffer == nullptr && size > 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the buffer is NULL but its size is not 0");
        // Counts every function after previous, whether or not it fits into the buffer.
        size_t following = 0;
        // The division rounds down, so a buffer of 10 bytes counts as two entries and no
        // descriptor is written in part.
        const CallResult result = Bus::Get().FunctionsByClass(
            cls, previous, buffer, size_t(size) / sizeof(int32_t), following);
        if (result.code < 0) return Fail(errmsg, result);
        *needed = int32_t(following * sizeof(int32_t));
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiGetFunctionInfo(zapiFunctionDescriptor function,
                                                  zapiDeviceDescriptor *device, char *serial,
                                                  char *funcId, char *funcName, char *value,
                                                  char *errmsg) {
    return Shield("zapiGetFunctionInfo", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiGetFunctionInfo", std::to_string(function));
        ZAPI_NEED_INIT();
        // Everything is looked up into this view first. A failed lookup therefore returns before
        // any of the caller's buffers has been touched.
        Bus::FunctionView v;
        const CallResult result = Bus::Get().FunctionInfo(function, v);
        if (result.code < 0) return Fail(errmsg, result);
        // The device pointer is optional.
        if (device != nullptr) *device = v.device;
        WriteText(serial, ZAPI_SERIAL_SIZE, v.serial);
        WriteText(funcId, ZAPI_FUNCID_SIZE, v.id);
        WriteText(funcName, ZAPI_FUNCNAME_SIZE, v.name);
        WriteText(value, ZAPI_FUNCVAL_SIZE, v.value);
        return ZAPI_SUCCESS;
    });
}

// Reports where a device hangs and its path below that root. The root buffer and needed are
// required; the path may be left out with size 0, which still succeeds and tells the size to
// provide.
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetDevicePath(zapiDeviceDescriptor device, char *rootDevice,
                                                char *path, int32_t size, int32_t *needed,
                                                char *errmsg) {
    return Shield("zapiGetDevicePath", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiGetDevicePath", std::to_string(device) + " " + std::to_string(size));
        ZAPI_NEED_INIT();
        if (rootDevice == nullptr)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the root device buffer is NULL");
        if (needed == nullptr) return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "needed is NULL");
        if (size < 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT,
                        "negative path size " + std::to_string(size));
        if (path == nullptr && size > 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT,
                        "the path buffer is NULL but its size is not 0");
        std::string root, p;
        const CallResult result = Bus::Get().DevicePath(device, root, p);
        if (result.code < 0) return Fail(errmsg, result);
        // Written before the size of the path is judged, so the root and needed are valid even
        // when the call ends in ZAPI_BUFFER_TOO_SMALL.
        WriteText(rootDevice, ZAPI_ROOTDEVICE_SIZE, root);
        *needed = int32_t(p.size() + 1);
        // needed includes the terminating zero. The path "/bySerial/ABC/" has 14 characters and
        // needs 15 bytes: a size of 14 fails here, and a size of 0 skips the test.
        if (size > 0 && size < *needed)
            return Fail(errmsg, ZAPI_BUFFER_TOO_SMALL,
                        "the path needs " + std::to_string(*needed) + " bytes, the buffer has " +
                            std::to_string(size));
        if (size > 0) WriteText(path, size_t(size), p);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestOpen(zapiRequestHandle *handle, const char *rootDevice,
                                              char *errmsg) {
    return Shield("zapiRequestOpen", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiRequestOpen", Text(rootDevice));
        ZAPI_NEED_INIT();
        if (handle == nullptr) return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the handle is NULL");
        if (rootDevice == nullptr || *rootDevice == '\0')
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the root device is NULL or empty");
        uint32_t id = 0;
        const CallResult result = Bus::Get().Requests().Open(rootDevice, id);
        if (result.code < 0) return Fail(errmsg, result);
        // Filled in only after a successful open; a failed one leaves the caller's handle as it
        // was.
        EncodeHandle(handle, id);
        return ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestWrite(zapiRequestHandle *handle, const char *data,
                                               int32_t length, char *errmsg) {
    return Shield("zapiRequestWrite", errmsg, [&]() -> int32_t {
        // The arguments are not checked yet at this point, hence the guard: a negative length cast
        // to size_t would ask for a huge string. The length decides, not a terminator, so the data
        // may contain zero bytes.
        ZAPI_ENTER("zapiRequestWrite", data != nullptr && length > 0
                                           ? std::string(data, size_t(length))
                                           : std::string());
        ZAPI_NEED_INIT();
        if (handle == nullptr) return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the handle is NULL");
        if (length < 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "negative length " + std::to_string(length));
        if (data == nullptr && length > 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the data is NULL but its length is not 0");
        uint32_t id;
        // Filters out handles that were never filled or were wiped by zapiRequestClose, before the
        // id reaches Requests().
        if (!DecodeHandle(handle, id))
            return Fail(errmsg, ZAPI_INVALID_HANDLE, "the request handle is not open");
        const CallResult result = Bus::Get().Requests().Write(id, data, size_t(length));
        return result.code < 0 ? Fail(errmsg, result) : ZAPI_SUCCESS;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestReadNonBlock(zapiRequestHandle *handle, char *buffer,
                                                      int32_t max, char *errmsg) {
    return Shield("zapiRequestReadNonBlock", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiRequestReadNonBlock", std::to_string(max));
        ZAPI_NEED_INIT();
        if (handle == nullptr) return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the handle is NULL");
        if (max < 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "negative maximum " + std::to_string(max));
        // A NULL buffer is accepted together with a maximum of 0.
        if (buffer == nullptr && max > 0)
            return Fail(errmsg, ZAPI_INVALID_ARGUMENT, "the buffer is NULL");
        uint32_t id;
        if (!DecodeHandle(handle, id))
            return Fail(errmsg, ZAPI_INVALID_HANDLE, "the request handle is not open");
        int32_t count = 0;
        // A maximum above ZAPI_READ_MAX is cut down silently, so a caller must go by the returned
        // count and not assume that a large buffer was filled.
        const CallResult result = Bus::Get().Requests().Read(
            id, buffer, size_t(std::min<int32_t>(max, ZAPI_READ_MAX)), count);
        return result.code < 0 ? Fail(errmsg, result) : count;
    });
}

ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestEOF(zapiRequestHandle *handle, char *errmsg) {
    return Shield("zapiRequestEOF", errmsg, [&]() -> int32_t {
        ZAPI_ENTER("zapiRequestEOF", "");
        ZAPI_NEED_INIT();
        uint32_t id;
        // NULL counts as an invalid handle here and in zapiRequestClose, while the open, write and
        // read calls report it as an invalid argument.
        if (handle == nullptr || !DecodeHandle(handle, id))
            return Fail(errmsg, ZAPI_INVALID_HANDLE, "the request handle is not open");
        int32_t eof = 0;
        const CallResult result = Bus::Get().Requests().Eof(id, eof);
        // The end-of-file flag shares the return value with the error codes; a negative result is
        // an error, not a flag.
        return result.code < 0 ? Fail(errmsg, result) : eof;
    });
}

// Has no errmsg, so the macros cannot be used; the same checks are made in the same order and only
// codes are returned.
ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestClose(zapiRequestHandle *handle) {
    return Shield("zapiRequestClose", nullptr, [&]() -> int32_t {
        if (auto injected = Enter("zapiRequestClose", "")) return injected->code;
        if (!Bus::Get().Initialized()) return ZAPI_NOT_INITIALIZED;
        uint32_t id;
        if (handle == nullptr || !DecodeHandle(handle, id)) return ZAPI_INVALID_HANDLE;
        const CallResult result = Bus::Get().Requests().Close(id);
        // Wipes the handle after a successful close, so using it again decodes to id 0 and is
        // refused. A copy the caller made beforehand is not wiped and still decodes; Requests()
        // then has to judge its id. A failed close leaves the handle intact.
        if (result.code == ZAPI_SUCCESS) std::memset(handle->opaque, 0, sizeof handle->opaque);
        return result.code;
    });
}

} // extern "C"

namespace zapisim {

// Affects the calling thread only, so a benchmark must switch timing on in the thread that makes
// the calls. A call already running keeps the setting it started with.
ZAPI_EXPORT void timeCalls(bool on) {
    tCallClock.on = on;
}

// Covers the calling thread's finished outermost calls; one still running is not included.
ZAPI_EXPORT uint64_t nanosecondsInCalls() {
    return tCallClock.total;
}

} // namespace zapisim
