// Device API library: initialisation and pumping, library wrappers, device objects and
// their request channel, function proxies, modules, and plug and value events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zapi.h"
#include "zjson.h"

namespace mivra {

using ResultCode = int32_t;
using TickCount = uint64_t;
using DeviceDescriptor = int32_t;
using FunctionDescriptor = int32_t;

// The library's own codes. The access library's codes run from -1 to -11 and skip -8.
//
// An answer it cannot read, or a function missing from it. Messages begin with
// "unexpected JSON structure: ", e.g. the reader's message, "missing function F", or "the
// module member names serial S, not the device's T" for an /api.json of another device.
constexpr ResultCode kUnexpectedJson = -8;
// An answer longer than kMaxAnswerBytes, refused while reading: the request is closed with
// the rest unread. Message "device answer longer than 65536 bytes".
constexpr ResultCode kAnswerTooLarge = -20;
// A text member longer than kMaxTextBytes in a function's member of the snapshot: the load
// fails and stores nothing. Message "text attribute A of F longer than 64 bytes: N bytes".
constexpr ResultCode kTextTooLong = -21;
// A device's /api.json is a few kilobytes; this leaves a wide margin.
constexpr size_t kMaxAnswerBytes = 65536;
// The bus's names have at most 19 characters; 64 is also the longest node name.
constexpr size_t kMaxTextBytes = 64;
constexpr size_t kErrorBufferSize = 257;
constexpr int32_t kInvalidInt = -1;
constexpr int32_t kInvalidLong = INT32_MIN;
inline const std::string kInvalidText = "!INVALID!";

// ---------------------------------------------------------------- initialisation, pumping

extern bool ApiInitialized;
extern bool ExceptionsDisabled;

bool IsError(ResultCode code);
void DisableExceptions();
ResultCode InitApi(int32_t mode, std::string &ErrorMessage);
ResultCode RegisterHub(const std::string &url, std::string &ErrorMessage);
// Refreshes the device list, then dispatches queued plug events to the application.
ResultCode UpdateDeviceList(std::string &ErrorMessage);
// Pumps the library, then dispatches queued value events to the application.
ResultCode HandleEvents(std::string &ErrorMessage);
// Pumps at least once, then until `ms` milliseconds have passed.
ResultCode SleepWithEvents(int32_t ms, std::string &ErrorMessage);
TickCount ApiTickCount();
// `now` moved by `ms`, held within 0 and the largest count instead of wrapping around.
TickCount TicksAfter(TickCount now, int64_t ms);
// The text of a zero-terminated buffer of `size` bytes; never reads past its end.
std::string BufferText(const char *buffer, size_t size);

// The library's 119-byte device record; the accessors never read past a field.
struct DeviceInfo {
    unsigned char raw[ZAPI_DEVINFO_SIZE] = {};

    uint16_t productId() const;
    std::string productName() const;
    std::string serialNumber() const;
};

// Wrappers: a fresh 257-byte error buffer each, its text copied to ErrorMessage on every
// call (empty on success), the library's result unchanged.
ResultCode ApiGetDeviceInfo(DeviceDescriptor device, DeviceInfo &info, std::string &ErrorMessage);
FunctionDescriptor ApiGetFunction(const std::string &functionClass, const std::string &name,
                                  std::string &ErrorMessage);
ResultCode ApiGetFunctionsByClass(const std::string &functionClass, FunctionDescriptor previous,
                                  FunctionDescriptor *buffer, int32_t bufferSize,
                                  int32_t &neededSize, std::string &ErrorMessage);
ResultCode ApiGetFunctionInfo(FunctionDescriptor function, DeviceDescriptor &device,
                              std::string &serial, std::string &functionId,
                              std::string &functionName, std::string &value,
                              std::string &ErrorMessage);
DeviceDescriptor ApiGetFunctionDevice(FunctionDescriptor function, std::string &ErrorMessage);
ResultCode ApiLockDeviceCallback(std::string &ErrorMessage);
ResultCode ApiUnlockDeviceCallback(std::string &ErrorMessage);
ResultCode ApiLockFunctionCallback(std::string &ErrorMessage);
ResultCode ApiUnlockFunctionCallback(std::string &ErrorMessage);

// ---------------------------------------------------------------- device objects

class TZDevice;

using RequestCallback = void (*)(TZDevice *device, void *context, ResultCode result,
                                 const std::string &response, const std::string &message);

constexpr uint32_t RequestPending = 1u << 0;

class TZDevice {
public:
    explicit TZDevice(DeviceDescriptor descriptor);
    ~TZDevice();
    TZDevice(const TZDevice &) = delete;
    TZDevice &operator=(const TZDevice &) = delete;

    DeviceDescriptor Descriptor;
    TickCount SnapshotExpiry = 0;
    std::unique_ptr<TJsonParser> Snapshot;
    uint32_t Flags = 0;
    zapiRequestHandle Handle{};
    std::string Response;
    void *CallbackContext = nullptr;
    RequestCallback Callback = nullptr;
    std::string RootDevice;
    std::string SubPath;
    bool SubPathKnown = false;
    // Counts the requests started on this device, so that a completion that waited can
    // tell whether a nested call has already finished its request and started another.
    uint32_t RequestGeneration = 0;
    // Bytes the library handed over for the current request, NULs and all.
    uint64_t ReceivedBytes = 0;
    // The device's serial as the access library reports it, fetched once, when an answer
    // first names a serial to compare it with (a descriptor always names the same device).
    std::string Serial;
    bool SerialKnown = false;
};

struct blockingCallbackCtx {
    ResultCode Result = 0;
    std::string Response;
    std::string Message;
};

extern std::vector<std::unique_ptr<TZDevice>> *DeviceRegistry;

TZDevice *GetDeviceObject(DeviceDescriptor descriptor);
ResultCode HttpRequestAsync(TZDevice *device, const std::string &request, RequestCallback callback,
                            void *context, std::string &ErrorMessage);
// Reads the pending request on. It ends with the library's code and message when the read
// or the end-of-data test fails, and with kAnswerTooLarge, the rest unread, past the bound.
bool CompletePendingRequest(TZDevice *device, bool wait);
ResultCode HttpRequest(TZDevice *device, const std::string &request, std::string &response,
                       std::string &ErrorMessage);
void BlockingRequestDone(TZDevice *device, void *context, ResultCode result,
                         const std::string &response, const std::string &message);
// The device's parsed /api.json, reused for 5 ms; owned by the device. An answer whose
// module names a serial other than the device's is refused with kUnexpectedJson.
ResultCode FetchApiSnapshot(TZDevice *device, TJsonParser *&snapshot, std::string &ErrorMessage);
void FreeDeviceRegistry();

// ---------------------------------------------------------------- function proxies

class zAPI_Exception : public Exception {
public:
    zAPI_Exception(const std::string &message, ResultCode code)
        : Exception(message), ErrorType(code) {}
    ResultCode ErrorType;
};

class TZFunction {
public:
    TZFunction(std::string functionClass, std::string functionReference);
    virtual ~TZFunction() = default;
    TZFunction(const TZFunction &) = delete;
    TZFunction &operator=(const TZFunction &) = delete;

    std::string FunctionClass;
    std::string FunctionReference;
    ResultCode LastErrorType = 0;
    std::string LastErrorMessage;
    TickCount CacheExpiration = 0;

    // Copies the function's attributes from its member of the snapshot; 0, or -1 when the
    // node is not a struct.
    virtual ResultCode ParseAttributes(const JsonNode *node) = 0;

    void ReportError(ResultCode code, const std::string &message);
    ResultCode ResolveDescriptor(FunctionDescriptor &descriptor, std::string &ErrorMessage);
    ResultCode ResolveDevice(TZDevice *&device, std::string &ErrorMessage);
    // The HardwareId of the next function of the same class; empty when this is the last.
    ResultCode NextOfClass(std::string &hardwareId);
    ResultCode ComposeSetRequest(const std::string &attribute, const std::string &value,
                                 std::string &request, std::string &ErrorMessage);
    ResultCode WriteAttribute(const std::string &attribute, const std::string &value);
    bool IsOnline();
    ResultCode LoadAttributes(int32_t validityMs);
};

// For ParseAttributes: a member's value goes into an attribute only when the member is of
// the attribute's kind; any other node is skipped, as its value slot holds something else.
void TakeText(const JsonNode *member, std::string &attribute);
void TakeNumber(const JsonNode *member, int32_t &attribute);

// ---------------------------------------------------------------- name caches

// Case-insensitive, locale-aware order of cache names (negative, 0, positive).
int CompareNames(std::string_view a, std::string_view b);

// Objects kept sorted by name, found by halving; owns them until Clear.
template <class T> class SortedCache {
public:
    struct Entry {
        std::string name;
        std::unique_ptr<T> object;
    };

    T *Find(std::string_view name) const {
        size_t at;
        return Search(name, at) ? entries_[at].object.get() : nullptr;
    }

    // The object of that name, made by `make(name)` and inserted when there is none.
    template <class Make> T *FindOrCreate(const std::string &name, Make make) {
        size_t at;
        if (Search(name, at)) return entries_[at].object.get();
        std::unique_ptr<T> object = make(name);
        T *result = object.get();
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                        Entry{name, std::move(object)});
        return result;
    }

    size_t size() const { return entries_.size(); }
    const Entry &operator[](size_t i) const { return entries_[i]; }

    // Destroys the objects from the first entry to the last.
    void Clear() {
        for (Entry &entry : entries_)
            entry.object.reset();
        entries_.clear();
    }

private:
    // True with the entry's index when found; else false with the insertion index.
    bool Search(std::string_view name, size_t &at) const {
        size_t low = 0, high = entries_.size();
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            int c = CompareNames(entries_[mid].name, name);
            if (c == 0) {
                at = mid;
                return true;
            }
            if (c < 0)
                low = mid + 1;
            else
                high = mid;
        }
        at = low;
        return false;
    }

    std::vector<Entry> entries_;
};

// ---------------------------------------------------------------- modules

class TZModule : public TZFunction {
public:
    explicit TZModule(const std::string &name);

    std::string productName = kInvalidText;
    std::string serialNumber = kInvalidText;
    std::string logicalName = kInvalidText;
    int32_t productId = kInvalidInt;
    int32_t productRelease = kInvalidInt;
    std::string firmwareRelease = kInvalidText;
    int32_t persistentSettings = kInvalidInt;
    int32_t luminosity = kInvalidInt;
    int32_t beacon = kInvalidInt;
    int32_t upTime = kInvalidInt;
    int32_t usbCurrent = kInvalidInt;
    std::string realmHTTP = kInvalidText;
    std::string adminPassword = kInvalidText;
    std::string userPassword = kInvalidText;
    int32_t rebootCountdown = kInvalidLong;
    int32_t usbBandwidth = kInvalidInt;

    ResultCode ParseAttributes(const JsonNode *node) override;

    std::string GetSerialNumber();
    std::string GetLogicalName();
    ResultCode SavePersistentSettings();
    void FillFromDeviceInfo(const DeviceInfo &info);
    // The module after this one in the library's order, or nullptr.
    TZModule *NextModule();
};

extern SortedCache<TZModule> *ModuleCache;

TZModule *FindModule(const std::string &name);
TZModule *FirstModule();
// Every module in the library's order, each once; an error when the walk could not be
// finished (then `modules` holds those found before it stopped).
ResultCode ListModules(std::vector<TZModule *> &modules, std::string &ErrorMessage);
void FreeModuleCache();

// ---------------------------------------------------------------- plug and value events

enum class EventKind : uint8_t {
    Arrival = 0,
    Removal = 1,
    Change = 2,
    UpdateNoValue = 3,
    UpdateWithValue = 4,
};

struct EventRecord {
    static constexpr size_t kMaxValue = 16;

    EventKind kind;
    TZModule *module = nullptr;      // plug events; not owned
    FunctionDescriptor function = 0; // value events
    char value[kMaxValue + 1] = {};  // UpdateWithValue: at most 16 characters
    // A plug event whose device could not be described when it came: described again when
    // it is handed over. 0 for a record that only says events may have been missed.
    DeviceDescriptor device = 0;
};

// A plug callback gets a null module when the device could not be named (the library could
// not describe it, or events may have been missed while a registration failed): something
// on the bus changed, and a listener that keeps a list should read it again.
using TDeviceCallback = void (*)(TZModule *module);
using TFunctionValueCallback = void (*)(TZModule *module, const std::string &functionId,
                                        const std::string &functionName, const std::string &value);
using TLogHook = void (*)(const std::string &line);

extern std::deque<EventRecord *> *PlugEventQueue;
extern std::deque<EventRecord *> *ValueEventQueue;
extern TDeviceCallback DeviceArrivalCallback;
extern TDeviceCallback DeviceRemovalCallback;
extern TDeviceCallback DeviceChangeCallback;
extern TFunctionValueCallback FunctionValueCallback;
extern TLogHook LogHook;

extern "C" {
void ZAPI_CALL OnLibraryLog(const char *line);
void ZAPI_CALL OnDeviceArrival(zapiDeviceDescriptor device);
void ZAPI_CALL OnDeviceRemoval(zapiDeviceDescriptor device);
void ZAPI_CALL OnDeviceChange(zapiDeviceDescriptor device);
void ZAPI_CALL OnFunctionUpdate(zapiFunctionDescriptor function, const char *value);
}

// Registers the five callbacks above with the library, in that order. A registration the
// library refuses is tried again at every UpdateDeviceList until it takes.
void RegisterLibraryCallbacks();
// Tries the refused registrations again; each that now takes queues a plug record without a
// module, since events may have been missed meanwhile. Part of UpdateDeviceList.
void RetryLibraryCallbacks();
// Unit start: no registration is waiting to be tried again.
void ForgetRefusedRegistrations();
void RegisterDeviceArrivalCallback(TDeviceCallback procedure);
void RegisterDeviceRemovalCallback(TDeviceCallback procedure);
// The drains that end UpdateDeviceList and HandleEvents.
void DrainPlugEvents(std::string &ErrorMessage);
void DrainValueEvents(std::string &ErrorMessage);
void FreeEventQueues();

// ---------------------------------------------------------------- unit start and end

// Start: clears the flags, creates the registry, the module cache and both queues.
// End: frees the module cache, the registry and the queues, in that order.
// One at a time; tests make one per test.
class MivraApiUnit {
public:
    MivraApiUnit();
    ~MivraApiUnit();
    MivraApiUnit(const MivraApiUnit &) = delete;
    MivraApiUnit &operator=(const MivraApiUnit &) = delete;
};

// The reader's unit has no work of its own; it exists to keep the documented order.
class ZJsonUnit {};

} // namespace mivra
