// The device API library's inside: what its units own, the wrappers of the access library,
// the device objects and their request channel, the name caches and the event queues. For
// the library's sources and its white-box tests; applications use mivra_api.h and
// mivra_colorled.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi.h"
#include "zjson.h"

namespace mivra {

// ---------------------------------------------------------------- texts and buffers

// The size the access library writes its messages into.
constexpr size_t kErrorBufferSize = ZAPI_ERRMSG_SIZE;

// The text of a zero-terminated buffer of `size` bytes; never reads past its end.
std::string BufferText(const char *buffer, size_t size);

// One error buffer per library call, its first byte zeroed as the library expects.
struct ErrorBuffer {
    char text[kErrorBufferSize];
    ErrorBuffer() { text[0] = '\0'; }
    std::string str() const { return BufferText(text, sizeof text); }
};

// The upper-case hexadecimal digit of the low four bits.
inline char HexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0x0Fu];
}

// `value` in upper-case hexadecimal, at least `minDigits` digits, more when it needs them.
std::string HexText(uint32_t value, size_t minDigits);

// `now` moved by `ms`, held within 0 and the largest count instead of wrapping around.
TickCount TicksAfter(TickCount now, int64_t ms);

// How the messages of kUnexpectedJson begin.
inline const std::string kUnexpectedJsonText = "unexpected JSON structure: ";

// ---------------------------------------------------------------- names of functions

// The id of a device's module function, the one every device has.
inline const std::string kModuleFunctionId = "module";
// The HardwareId naming one function of one device: the serial, a point, the function id.
std::string MakeHardwareId(std::string_view serial, std::string_view functionId);

// How long the attributes a module or LED proxy loaded stay current.
constexpr int32_t kAttributeValidityMs = 5;

// ---------------------------------------------------------------- wrappers

// The library's 119-byte device record; the accessors never read past a field.
struct DeviceInfo {
    unsigned char raw[ZAPI_DEVINFO_SIZE] = {};

    uint16_t productId() const;
    std::string productName() const;
    std::string serialNumber() const;
};

// Wrappers: a fresh error buffer each, its text copied to ErrorMessage on every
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
// The function's device descriptor, or the negative result.
DeviceDescriptor ApiGetFunctionDevice(FunctionDescriptor function, std::string &ErrorMessage);
ResultCode ApiLockDeviceCallback(std::string &ErrorMessage);
ResultCode ApiUnlockDeviceCallback(std::string &ErrorMessage);
ResultCode ApiLockFunctionCallback(std::string &ErrorMessage);
ResultCode ApiUnlockFunctionCallback(std::string &ErrorMessage);

// ---------------------------------------------------------------- device objects

using RequestCallback = void (*)(TZDevice *device, void *context, ResultCode result,
                                 const std::string &response, const std::string &message);

constexpr uint32_t RequestPending = 1u << 0;

// One per device descriptor, owned by the registry; a one-request channel and the device's
// /api.json snapshot. Its fields are the channel's state, changed by the functions below.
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
    // The TZSnapshotRead holding the outcome of its read (0: none), while RequestGeneration is
    // still HeldGeneration: FetchApiSnapshot then returns that outcome without a request.
    uint64_t HeldBy = 0;
    uint32_t HeldGeneration = 0;
    ResultCode HeldResult = 0;
    std::string HeldMessage;
};

// The hold of a TZSnapshotRead is still in force on the device.
inline bool SnapshotHeld(const TZDevice *device) {
    return device->HeldBy != 0 && device->HeldGeneration == device->RequestGeneration;
}

struct blockingCallbackCtx {
    ResultCode Result = 0;
    std::string Response;
    std::string Message;
};

// The registry's object for the descriptor, made on first use; nullptr while no unit runs.
TZDevice *GetDeviceObject(DeviceDescriptor descriptor);
// Opens a request and writes it, the device's path in place of its first "/"; does not wait.
// A pending request is read to its end first (its callback runs).
ResultCode HttpRequestAsync(TZDevice *device, const std::string &request, RequestCallback callback,
                            void *context, std::string &ErrorMessage);
// Reads the pending request on. It ends with the library's code and message when the read
// or the end-of-data test fails, and with kAnswerTooLarge, the rest unread, past the bound.
// True when no request is pending any more; false when `wait` is false and nothing came.
bool CompletePendingRequest(TZDevice *device, bool wait);
// Sends and waits for the whole answer (events are pumped meanwhile); ErrorMessage always
// takes the finished request's message.
ResultCode HttpRequest(TZDevice *device, const std::string &request, std::string &response,
                       std::string &ErrorMessage);
void BlockingRequestDone(TZDevice *device, void *context, ResultCode result,
                         const std::string &response, const std::string &message);
// What a device's whole answer to a request says of it: 0 for status 200; kDeviceRefused with
// the reason its body gives (or its status line) for any other status; kUnexpectedJson for an
// answer that cannot be read. For the writes that wait for their answer.
ResultCode AnswerOutcome(const std::string &response, std::string &ErrorMessage);
// The device's parsed /api.json, reused for 5 ms; owned by the device. An answer whose
// module names a serial other than the device's is refused with kUnexpectedJson.
ResultCode FetchApiSnapshot(TZDevice *device, TJsonParser *&snapshot, std::string &ErrorMessage);
// A whole /api.json answer made the device's snapshot, as FetchApiSnapshot does with it.
ResultCode AdoptApiAnswer(TZDevice *device, const std::string &response, TJsonParser *&snapshot,
                          std::string &ErrorMessage);
// The request text of an /api.json read.
extern const std::string kApiJsonRequest;
// Unit end: destroys every device object, first to last.
void FreeDeviceRegistry();

// ---------------------------------------------------------------- attributes

// For ParseAttributes: a member's value goes into an attribute only when the member is of
// the attribute's kind (a number also only when it fits 32 bits, a text only when it has at
// most kMaxTextBytes bytes); any other member makes the attribute invalid, as its value slot
// holds something else. TakeText returns the length of a text refused for its length, else 0.
size_t TakeText(const JsonNode *member, std::string &attribute);
void TakeNumber(const JsonNode *member, int32_t &attribute, int32_t invalid = kInvalidInt);
// Records a kept text refused for its length as the function's last error (kTextTooLong),
// without raising.
void RecordTextTooLong(TZFunction &function, std::string_view functionId, std::string_view key,
                       size_t length);

// One attribute of an object's JSON description: exactly one of text, number and nested is
// set. `nested` reads a member of its own (a struct) and returns false to end the walk.
template <class Object> struct AttributeSlot {
    std::string_view key;
    std::string Object::*text = nullptr;
    int32_t Object::*number = nullptr;
    int32_t invalid = kInvalidInt;
    bool (*nested)(Object &object, const JsonNode *member) = nullptr;
};

template <class Object>
constexpr AttributeSlot<Object> TextSlot(std::string_view key, std::string Object::*text) {
    return {key, text, nullptr, kInvalidInt, nullptr};
}
template <class Object>
constexpr AttributeSlot<Object> NumberSlot(std::string_view key, int32_t Object::*number,
                                           int32_t invalid = kInvalidInt) {
    return {key, nullptr, number, invalid, nullptr};
}

// The walk of every ParseAttributes: each member of the struct goes to the first slot of its
// name, members without one are skipped (not even looked at). A function's text refused for
// its length is recorded in the function, named by the node's name (its function id). -1 for a node
// that is absent or not a struct, or when a nested slot ends the walk; else 0.
template <class Object, size_t N>
ResultCode ParseAttributeTable(const JsonNode *node, Object &object,
                               const AttributeSlot<Object> (&slots)[N]) {
    if (node == nullptr || node->kind != NodeKind::Struct) return -1;
    if (node->items == nullptr) return 0;
    for (int32_t i = 0; i < node->itemCount; ++i) {
        const JsonNode *child = node->items[i];
        if (child == nullptr) continue;
        for (const AttributeSlot<Object> &slot : slots) {
            if (child->Name() != slot.key) continue;
            if (slot.text != nullptr) {
                const size_t refused = TakeText(child, object.*slot.text);
                if constexpr (std::is_base_of_v<TZFunction, Object>)
                    if (refused != 0) RecordTextTooLong(object, node->Name(), slot.key, refused);
            } else if (slot.number != nullptr)
                TakeNumber(child, object.*slot.number, slot.invalid);
            else if (!slot.nested(object, child))
                return -1;
            break;
        }
    }
    return 0;
}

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

// Unit end: destroys every module, first to last.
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

using EventQueue = std::deque<std::unique_ptr<EventRecord>>;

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
// module, since events may have been missed meanwhile. Runs inside UpdateDeviceList.
void RetryLibraryCallbacks();
// Unit start: no registration is waiting to be tried again.
void ForgetRefusedRegistrations();
// The drains that end UpdateDeviceList and HandleEvents.
void DrainPlugEvents(std::string &ErrorMessage);
void DrainValueEvents(std::string &ErrorMessage);
// Unit end: frees the records still queued, without a callback.
void FreeEventQueues();

// ---------------------------------------------------------------- what the units own

struct MivraApiUnit::State {
    std::vector<std::unique_ptr<TZDevice>> DeviceRegistry;
    SortedCache<TZModule> ModuleCache;
    EventQueue PlugEventQueue;
    EventQueue ValueEventQueue;
    // Modules the arrival registration's walk told the listener about, whose removal the
    // library has not reported since: their first arrival after the walk is the same news
    // told twice and is not queued.
    std::unordered_set<const TZModule *> ToldByTheWalk;
};

struct ColorLedUnit::State {
    SortedCache<TZColorLed> ColorLedCache;
    // The unit's shared invalid move values; nothing reads them.
    TZColorLedMove RgbMoveInvalid;
    TZColorLedMove HslMoveInvalid;
};

// What the running unit owns; nullptr before its start and after its end.
MivraApiUnit::State *RunningApiUnit();
ColorLedUnit::State *RunningColorLedUnit();

// Unit end: destroys every LED, first to last.
void FreeColorLedCache();

} // namespace mivra
