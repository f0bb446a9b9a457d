// The library's ground floor: the unit's start and end, initialising and pumping the access
// library, the wrappers of its lookups and locks, and the small helpers the other sources
// share (texts, ticks, names and their order).
#include <cctype>
#include <cstring>
#include <limits>

#include "mivra_internal.h"

namespace mivra {

namespace {

// These are written only in this source; other sources read the two flags through the const
// references below. runningUnit does not own its target, which belongs to the MivraApiUnit object.
bool apiInitialized = false;
bool exceptionsDisabled = false;
MivraApiUnit::State *runningUnit = nullptr;

} // namespace

const bool &ApiInitialized = apiInitialized;
const bool &ExceptionsDisabled = exceptionsDisabled;

// Stops at the first NUL or at size, whichever comes first, so a fixed-width field filled to its
// last byte without a terminator is still read within its bounds.
std::string BufferText(const char *buffer, size_t size) {
    if (buffer == nullptr) return {};
    return std::string(buffer, strnlen(buffer, size));
}

// Builds the digits from the lowest up, then pads with zeros: 0x25 with four digits gives "5",
// "25", "0025". The loop runs at least once so that 0 yields a digit, and a value wider than
// minDigits is never cut.
std::string HexText(uint32_t value, size_t minDigits) {
    std::string digits;
    do {
        digits.insert(digits.begin(), HexDigit(value));
        value >>= 4;
    } while (value != 0);
    if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), '0');
    return digits;
}

std::string MakeHardwareId(std::string_view serial, std::string_view functionId) {
    std::string id;
    id.reserve(serial.size() + 1 + functionId.size());
    id.append(serial).append(1, '.').append(functionId);
    return id;
}

// Clamps at both ends instead of wrapping: from tick 100, -30 gives 70 and -200 gives 0.
TickCount TicksAfter(TickCount now, int64_t ms) {
    if (ms < 0) {
        // Negating the smallest int64_t would overflow. Adding 1 before the negation and again
        // after it avoids that: -30 becomes 29, then 30.
        TickCount back = static_cast<TickCount>(-(ms + 1)) + 1;
        return back > now ? 0 : now - back;
    }
    TickCount ahead = static_cast<TickCount>(ms);
    // Compared with the room left above now, because adding first could wrap to a small tick that
    // looks valid.
    return ahead > std::numeric_limits<TickCount>::max() - now
               ? std::numeric_limits<TickCount>::max()
               : now + ahead;
}

bool IsError(ResultCode code) {
    return code < 0;
}

// Stays in force until another MivraApiUnit is constructed; from then on ReportError throws again.
void DisableExceptions() {
    exceptionsDisabled = true;
}

// Once initialised, later calls return 0 at once, ignoring their mode and leaving ErrorMessage
// untouched. A failed call leaves the flag false, so the next one tries again.
ResultCode InitApi(int32_t mode, std::string &ErrorMessage) {
    if (ApiInitialized) return 0;
    ErrorBuffer err;
    ResultCode result = zapiInitAPI(mode, err.text);
    ErrorMessage = err.str();
    if (result < 0) return result;
    // A callback the library refuses does not fail the initialisation; its flag is kept and
    // UpdateDeviceList tries it again.
    RegisterLibraryCallbacks();
    apiInitialized = true;
    return result;
}

// Initialises with mode 0 if nothing has done so yet; an earlier InitApi keeps the mode it was
// given.
ResultCode RegisterHub(const std::string &url, std::string &ErrorMessage) {
    ResultCode result = InitApi(0, ErrorMessage);
    if (result < 0) return result;
    ErrorBuffer err;
    result = zapiRegisterHub(url.c_str(), err.text);
    ErrorMessage = err.str();
    return result;
}

ResultCode UpdateDeviceList(std::string &ErrorMessage) {
    // Before the refresh, so that its plug events find their callbacks in place.
    if (ApiInitialized) RetryLibraryCallbacks();
    ErrorBuffer err;
    ResultCode result = zapiUpdateDeviceList(err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        return result;
    }
    // Plug callbacks made up to here only queue records, and the drain below hands them to the
    // application. Value updates queued meanwhile stay in their own queue until HandleEvents.
    result = zapiHandleEvents(err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        return result;
    }
    DrainPlugEvents(ErrorMessage);
    return 0;
}

// Drains value events only; plug records wait for UpdateDeviceList. Application callbacks run
// inside this call and may call back into the library.
ResultCode HandleEvents(std::string &ErrorMessage) {
    ErrorBuffer err;
    ResultCode result = zapiHandleEvents(err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        return result;
    }
    DrainValueEvents(ErrorMessage);
    return 0;
}

// Pumps events at least once, even for zero or a negative time, then alternates 1 ms sleeps with
// further pumping. The first error ends the wait early, and a slow application callback can carry
// it past the deadline.
ResultCode SleepWithEvents(int32_t ms, std::string &ErrorMessage) {
    // Saturating, so that a negative count can never wrap into a far deadline.
    TickCount deadline = TicksAfter(ApiTickCount(), ms);
    ErrorBuffer err;
    ResultCode result;
    do {
        result = HandleEvents(ErrorMessage);
        if (result < 0) return result;
        // Checked again here because the callbacks may have used up the time, in which case no
        // further sleep is added.
        if (ApiTickCount() < deadline) {
            result = zapiSleep(1, err.text);
            if (result < 0) {
                ErrorMessage = err.str();
                return result;
            }
        }
    } while (ApiTickCount() < deadline);
    ErrorMessage = err.str();
    return result;
}

TickCount ApiTickCount() {
    return zapiGetTickCount();
}

// ---------------------------------------------------------------- DeviceInfo

uint16_t DeviceInfo::productId() const {
    // The id is stored low byte first, so bytes 0x34 0x12 give 0x1234. Assembling it by hand works
    // whatever the host's byte order or the field's alignment.
    return static_cast<uint16_t>(raw[ZAPI_DEVINFO_PRODUCTID_OFS] |
                                 raw[ZAPI_DEVINFO_PRODUCTID_OFS + 1] << 8);
}

std::string DeviceInfo::productName() const {
    return BufferText(reinterpret_cast<const char *>(raw + ZAPI_DEVINFO_PRODUCTNAME_OFS),
                      ZAPI_DEVINFO_PRODUCTNAME_SIZE);
}

std::string DeviceInfo::serialNumber() const {
    return BufferText(reinterpret_cast<const char *>(raw + ZAPI_DEVINFO_SERIAL_OFS),
                      ZAPI_DEVINFO_SERIAL_SIZE);
}

// ---------------------------------------------------------------- wrappers

ResultCode ApiGetDeviceInfo(DeviceDescriptor device, DeviceInfo &info, std::string &ErrorMessage) {
    // As in the other wrappers, ErrorMessage is replaced on success too, so a caller must not
    // expect an earlier text to survive the call.
    ErrorBuffer err;
    ResultCode result = zapiGetDeviceInfo(device, info.raw, err.text);
    ErrorMessage = err.str();
    return result;
}

FunctionDescriptor ApiGetFunction(const std::string &functionClass, const std::string &name,
                                  std::string &ErrorMessage) {
    ErrorBuffer err;
    FunctionDescriptor result = zapiGetFunction(functionClass.c_str(), name.c_str(), err.text);
    ErrorMessage = err.str();
    return result;
}

// bufferSize and neededSize are in bytes. neededSize is passed on unchecked, so the caller has to
// reject a negative one, as NextOfClass does.
ResultCode ApiGetFunctionsByClass(const std::string &functionClass, FunctionDescriptor previous,
                                  FunctionDescriptor *buffer, int32_t bufferSize,
                                  int32_t &neededSize, std::string &ErrorMessage) {
    ErrorBuffer err;
    ResultCode result = zapiGetFunctionsByClass(functionClass.c_str(), previous, buffer, bufferSize,
                                                &neededSize, err.text);
    ErrorMessage = err.str();
    return result;
}

// The outputs are assigned even when the call fails, so check the result before using them. The
// buffers start zeroed, so a field the library does not fill comes back empty.
ResultCode ApiGetFunctionInfo(FunctionDescriptor function, DeviceDescriptor &device,
                              std::string &serial, std::string &functionId,
                              std::string &functionName, std::string &value,
                              std::string &ErrorMessage) {
    ErrorBuffer err;
    zapiDeviceDescriptor owner = 0;
    char serialBuf[ZAPI_SERIAL_SIZE] = {};
    char idBuf[ZAPI_FUNCID_SIZE] = {};
    char nameBuf[ZAPI_FUNCNAME_SIZE] = {};
    char valueBuf[ZAPI_FUNCVAL_SIZE] = {};
    ResultCode result =
        zapiGetFunctionInfo(function, &owner, serialBuf, idBuf, nameBuf, valueBuf, err.text);
    device = owner;
    serial = BufferText(serialBuf, sizeof serialBuf);
    functionId = BufferText(idBuf, sizeof idBuf);
    functionName = BufferText(nameBuf, sizeof nameBuf);
    value = BufferText(valueBuf, sizeof valueBuf);
    ErrorMessage = err.str();
    return result;
}

DeviceDescriptor ApiGetFunctionDevice(FunctionDescriptor function, std::string &ErrorMessage) {
    ErrorBuffer err;
    zapiDeviceDescriptor owner = 0;
    ResultCode result =
        zapiGetFunctionInfo(function, &owner, nullptr, nullptr, nullptr, nullptr, err.text);
    ErrorMessage = err.str();
    // Code and descriptor share one return value: negative is an error, anything else is the
    // device.
    return result < 0 ? result : owner;
}

namespace {

// The library function is a template argument, so the four lock wrappers share one body while
// keeping the plain signature that TakeOldest expects.
template <int32_t (*Call)(char *)> ResultCode LockCall(std::string &ErrorMessage) {
    ErrorBuffer err;
    ResultCode result = Call(err.text);
    ErrorMessage = err.str();
    return result;
}

} // namespace

// This pair guards the plug queue. DrainPlugEvents holds it just long enough to take out one
// record, never while an application callback runs.
ResultCode ApiLockDeviceCallback(std::string &ErrorMessage) {
    return LockCall<zapiLockDeviceCallBack>(ErrorMessage);
}
ResultCode ApiUnlockDeviceCallback(std::string &ErrorMessage) {
    return LockCall<zapiUnlockDeviceCallBack>(ErrorMessage);
}
// The same arrangement for the value queue, used by DrainValueEvents.
ResultCode ApiLockFunctionCallback(std::string &ErrorMessage) {
    return LockCall<zapiLockFunctionCallBack>(ErrorMessage);
}
ResultCode ApiUnlockFunctionCallback(std::string &ErrorMessage) {
    return LockCall<zapiUnlockFunctionCallBack>(ErrorMessage);
}

// ---------------------------------------------------------------- name caches

int CompareNames(std::string_view a, std::string_view b) {
    auto fold = [](std::string_view s) {
        std::string folded(s);
        // tolower is undefined for negative values other than EOF, which a signed char above 0x7F
        // would be; hence the cast.
        for (char &c : folded)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return folded;
    };
    const std::string foldedA = fold(a), foldedB = fold(b);
    // The locale's order first; bytes break its ties (and cover texts holding a NUL), so
    // names that differ in more than case never count as equal.
    int c = strcoll(foldedA.c_str(), foldedB.c_str());
    if (c == 0) c = foldedA.compare(foldedB);
    // strcoll and compare promise only a sign, so the result is brought to -1, 0 or 1. "Relay1"
    // and "relay1" fold to the same text and give 0.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------- unit start and end

MivraApiUnit::MivraApiUnit() {
    apiInitialized = false;
    exceptionsDisabled = false;
    // A unit restarted in the same process (tests) begins without application callbacks.
    DeviceArrivalCallback = nullptr;
    DeviceRemovalCallback = nullptr;
    DeviceChangeCallback = nullptr;
    FunctionValueCallback = nullptr;
    LogHook = nullptr;
    ForgetRefusedRegistrations();
    // The members are made in the documented order: registry, module cache, queues.
    state_ = std::make_unique<State>();
    // Set last: until the State is complete, RunningApiUnit returns null and events are dropped
    // rather than queued.
    runningUnit = state_.get();
}

MivraApiUnit::~MivraApiUnit() {
    // The queues are reached through RunningApiUnit, so runningUnit must still be set while they
    // are emptied. It is cleared before state_ is destroyed, which happens after this body, so it
    // does not point to a dead State.
    FreeModuleCache();
    FreeDeviceRegistry();
    FreeEventQueues();
    runningUnit = nullptr;
}

// Null when no unit runs. Code that calls the application should ask again afterwards instead of
// keeping the pointer, since a callback may end the unit.
MivraApiUnit::State *RunningApiUnit() {
    return runningUnit;
}

} // namespace mivra
