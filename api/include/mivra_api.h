// Device API library: what an application uses to reach the devices on a hub.
//
// Threading: every function and object here belongs to one thread, the one that starts the
// unit (in the program, the GUI thread). Nothing here takes a lock, and the application's
// callbacks run on that thread only, inside the calls that say so below.
//
// Errors: operations return a ResultCode, 0 or more on success and negative on failure, and
// set an `ErrorMessage` out-parameter to the reason. Codes come from the access library
// unchanged (see zapi.h) except the library's own codes below. Function proxies also record
// the last failure in themselves and raise zAPI_Exception unless DisableExceptions was called.
//
// Callbacks: UpdateDeviceList, HandleEvents and SleepWithEvents may run the application's
// callbacks. So may every proxy operation that talks to a device (its lookups refresh the
// device list, and its waits pump events): a callback may run inside any of them, and may
// itself call into this library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zjson.h"

namespace mivra {

using ResultCode = int32_t;
using TickCount = uint64_t;
using DeviceDescriptor = int32_t;
using FunctionDescriptor = int32_t;

// The library's own codes. The access library's codes run from -1 to -12 and skip -8.
//
// An answer it cannot read, or a function missing from it. Messages begin with
// "unexpected JSON structure: ", e.g. the reader's message, "missing function F", or "the
// module member names serial S, not the device's T" for an /api.json of another device.
constexpr ResultCode kUnexpectedJson = -8;
// An answer longer than kMaxAnswerBytes, refused while reading: the request is closed with
// the rest unread. Message "device answer longer than 65536 bytes".
constexpr ResultCode kAnswerTooLarge = -20;
// A text attribute longer than kMaxTextBytes in a function's member of the snapshot: that
// attribute alone is refused (it holds kInvalidText), the rest of the load stands, and the
// code is recorded as the function's last error without raising. Message "text attribute A
// of F longer than 64 bytes: N bytes". Members the library does not keep are not looked at.
constexpr ResultCode kTextTooLong = -21;
// A device answered a request whose answer is awaited with a status other than 200: a set it
// refused, or a save it could not store. Message: the reason the answer's body gives (printable,
// at most 256 bytes), or "the device answered STATUS REASON" when it gives none.
constexpr ResultCode kDeviceRefused = -22;
// The access library broke its own contract. Each code names what it got wrong; the message
// gives the value it returned.
//
// zapiGetDevicePath wanted a buffer of no size, or larger than any path: "invalid device
// path size from the access library: N".
constexpr ResultCode kInvalidPathSize = -23;
// zapiGetFunctionsByClass wanted a negative size: "invalid function list size from the
// access library: N".
constexpr ResultCode kInvalidListSize = -24;
// A read returned more bytes than were asked for: "invalid read size from the access
// library: N".
constexpr ResultCode kInvalidReadSize = -25;
// The module walk met a module it had listed already, which would never end: "the access
// library lists module H twice".
constexpr ResultCode kModuleListedTwice = -26;
// The module walk went past kMaxModules: "the access library lists more than N modules".
constexpr ResultCode kTooManyModules = -27;
// TZSnapshotRead::ResultOf for a function the read did not list: "not read by this read".
constexpr ResultCode kNotRead = -28;
// A device's /api.json is a few kilobytes; this leaves a wide margin.
constexpr size_t kMaxAnswerBytes = 65536;
// The bus's names have at most 19 characters; 64 is also the longest node name.
constexpr size_t kMaxTextBytes = 64;

// Values of attributes not (or not validly) received from the device.
constexpr int32_t kInvalidInt = -1;
constexpr int32_t kInvalidLong = INT32_MIN;
inline const std::string kInvalidText = "!INVALID!";

// ---------------------------------------------------------------- initialisation, pumping

// True once InitApi has initialised the access library; cleared by the unit's start only.
extern const bool &ApiInitialized;
// True once DisableExceptions was called; cleared by the unit's start only.
extern const bool &ExceptionsDisabled;

// True when `code` is negative.
bool IsError(ResultCode code);
// Proxies stop raising zAPI_Exception for the rest of the unit's life; they still record
// and return every failure.
void DisableExceptions();
// Initialises the access library (mode 0) and registers the library's callbacks with it.
// Once it has succeeded, returns 0 at once and leaves ErrorMessage untouched. Otherwise
// the access library's result, ErrorMessage its message (empty on success); a failure
// leaves the library uninitialised, so that the next call tries again.
ResultCode InitApi(int32_t mode, std::string &ErrorMessage);
// InitApi(0), then registers the hub (the program uses "usb"). An InitApi failure is
// returned with its message and no hub is registered; otherwise the access library's result
// of the registration, ErrorMessage its message (empty on success).
ResultCode RegisterHub(const std::string &url, std::string &ErrorMessage);
// Refreshes the device list, then calls the arrival, removal and change callbacks for the
// plug events queued meanwhile, oldest first. 0 on success, ErrorMessage then as the event
// hand-over left it (normally untouched or empty). On a failed refresh the access library's
// code and message; queued events wait for the next call.
ResultCode UpdateDeviceList(std::string &ErrorMessage);
// Pumps the access library, then calls FunctionValueCallback for the value events queued
// meanwhile. 0 on success (ErrorMessage holds the reason an event was dropped, if one was);
// on a failed pump the access library's code and message, the events staying queued.
ResultCode HandleEvents(std::string &ErrorMessage);
// Pumps at least once (HandleEvents), then sleeps and pumps until `ms` milliseconds have
// passed. 0 or more on success, ErrorMessage then the last sleep's message (normally
// empty); the first failing pump or sleep ends the wait with its code and message.
ResultCode SleepWithEvents(int32_t ms, std::string &ErrorMessage);
// The access library's millisecond clock; all cache lifetimes are measured in it.
TickCount ApiTickCount();

// ---------------------------------------------------------------- function proxies

class TZDevice;    // the library's device object (inside only)
struct DeviceInfo; // the access library's device record (inside only)

// Raised by a proxy's failing operation unless exceptions are switched off. what() is
// "MivraApi error : " and the error's message; ErrorType is its code.
class zAPI_Exception : public Exception {
public:
    zAPI_Exception(const std::string &message, ResultCode code)
        : Exception(message), ErrorType(code) {}
    ResultCode ErrorType;
};

// The base of every proxy of one device function. Proxies are made and owned by their
// caches (FindModule, FindColorLed) until their unit ends; callers never free them.
class TZFunction {
public:
    TZFunction(std::string functionClass, std::string functionReference);
    virtual ~TZFunction() = default;
    TZFunction(const TZFunction &) = delete;
    TZFunction &operator=(const TZFunction &) = delete;

    std::string FunctionClass;     // "Module", "ColorLed"
    std::string FunctionReference; // the name it was found under, e.g. "SERIAL.colorLed1"
    // The last failure ReportError recorded: code and message. Never cleared by a success.
    ResultCode LastErrorType = 0;
    std::string LastErrorMessage;
    // The cached attributes are current while the clock is before this tick.
    TickCount CacheExpiration = 0;

    // True when the function's device answers now (or its attributes were loaded less
    // than their lifetime ago, then without a request). Records nothing, never raises.
    bool IsOnline();

    // Reports (see below). The HardwareId of the next function of the same class in the
    // access library's order; 0 with an empty text when this is the last.
    ResultCode NextOfClass(std::string &hardwareId);

    // Copies the function's attributes from its member of the snapshot; 0, or -1 when the
    // node is absent or not a struct. A member of the wrong kind makes its attribute
    // invalid. Used by LoadAttributes; reports nothing.
    virtual ResultCode ParseAttributes(const JsonNode *node) = 0;

protected:
    // The building blocks of the proxies. Those marked "reports" record a failure in
    // LastErrorType and LastErrorMessage and raise zAPI_Exception (unless switched off)
    // before returning its code; the others only return code and ErrorMessage.
    // ErrorMessage is untouched or empty on success unless said otherwise.

    // Records the failure and raises zAPI_Exception unless exceptions are switched off.
    void ReportError(ResultCode code, const std::string &message);
    // The function's descriptor, refreshing the device list once (callbacks may run) when
    // it cannot be found. 0 with `descriptor` set, or the lookup's code and message.
    ResultCode ResolveDescriptor(FunctionDescriptor &descriptor, std::string &ErrorMessage);
    // The device object hosting the function (owned by the library), as ResolveDescriptor.
    ResultCode ResolveDevice(TZDevice *&device, std::string &ErrorMessage);
    // The set request "GET /api/F/A?A=V HTTP/1.1\r\n\r\n" with V escaped (letters and
    // digits as they are, any other byte %XX; an empty A gives "GET /api/F/ HTTP/1.1..."); 0
    // with `request` set, or the lookup's code and message with `request` untouched.
    ResultCode ComposeSetRequest(const std::string &attribute, const std::string &value,
                                 std::string &request, std::string &ErrorMessage);
    // Reports. Sends the set request without waiting for the answer; 0 once written. The
    // previous request's answer on the same device is read first (callbacks may run).
    ResultCode WriteAttribute(const std::string &attribute, const std::string &value);
    // Reports. Loads the attributes from the device's /api.json (reused for 5 ms) and keeps
    // them `validityMs` milliseconds; 0, or a failure that leaves the attributes unchanged.
    // A text over kMaxTextBytes fails its attribute alone (see kTextTooLong): the load is 0.
    ResultCode LoadAttributes(int32_t validityMs);

    friend class TZSnapshotRead; // finds the devices of the functions it reads
};

// ---------------------------------------------------------------- modules

// The module function of a device, which describes the device as a whole. Text attributes
// hold kInvalidText and numbers kInvalidInt (rebootCountdown kInvalidLong) until loaded.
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

    // The serial number, known without a request once the device arrived or was loaded;
    // kInvalidText when a needed load fails (reported, see TZFunction).
    std::string GetSerialNumber();
    // The logical name, loaded when the cache has expired; kInvalidText when that fails.
    std::string GetLogicalName();
    // Reports (see TZFunction). Makes the device save its settings (a set request of
    // persistentSettings=1) and, unlike WriteAttribute, waits for its answer (events are
    // pumped meanwhile): 0 once the device says they are stored; the request's failure, or
    // kDeviceRefused with the device's reason when it could not store them (they are then as
    // they were before), or kUnexpectedJson for an answer it cannot read.
    ResultCode SavePersistentSettings();
    // Takes serial number, product name and product id from the access library's record.
    void FillFromDeviceInfo(const DeviceInfo &info);
    // The module after this one in the access library's order, or nullptr at the end or on
    // a failure (reported, see TZFunction).
    TZModule *NextModule();
};

// The one module proxy of that name (compared without regard to case), made on first use;
// nullptr only while no MivraApiUnit runs. Talks to no device.
TZModule *FindModule(const std::string &name);
// The first module the access library knows, or nullptr when there is none or the lookup
// fails.
TZModule *FirstModule();
// Every module in the library's order, each once; 0, or an error with its message when the
// walk could not be finished (then `modules` holds those found before it stopped).
ResultCode ListModules(std::vector<TZModule *> &modules, std::string &ErrorMessage);

// ---------------------------------------------------------------- reads of many devices

// Reads the /api.json of many devices at once, for a caller about to read the attributes of
// many functions: the window's rebuild, a list of lamps, a lookup by name. Then holds what it
// read, so that every attribute read of those functions until the hold ends is served from it,
// however long that takes:
//
//     TZSnapshotRead read;
//     read.Read(modules);            // one request per device, all under way together
//     for (TZModule *m : modules)
//         m->GetLogicalName();       // no request: the snapshot read, or its device's error
//
// Read sends GET /api.json to the device of each listed function (several functions of one
// device: one request), each as soon as the previous one is written, then reads every answer
// as it comes, pumping events between polls (callbacks may run, as in every wait). It returns
// once every device's answer is in or failed, so after about the slowest answer rather than
// their sum. A device whose request failed is tried once more, as a single read is: the device
// list is refreshed once (callbacks may run), then all of them are sent again together. A
// device whose snapshot is current, or held by another read, is not asked again.
//
// Each device's outcome is its own: a device that fails, stalls, vanishes or answers another
// device's or a broken /api.json changes nothing for the others. Read never raises and records
// nothing in the proxies; the proxy's next load returns (and reports, see TZFunction) its
// device's failure without a request, as it would have returned its own.
//
// The hold of a device ends when any request to that device starts (a write, a save, a read
// that is not served from it), and for every device when End runs or the object goes; then
// the snapshots live out their usual 5 ms from their collection. A device already held by
// another read keeps that hold. One object may Read more than once; it then holds all of it.
// Objects go before their unit ends.
class TZSnapshotRead {
public:
    TZSnapshotRead();
    ~TZSnapshotRead();
    TZSnapshotRead(const TZSnapshotRead &) = delete;
    TZSnapshotRead &operator=(const TZSnapshotRead &) = delete;

    // The number of listed functions whose device could not be read (0: all read); a null
    // entry is skipped. ResultOf tells which, and why.
    int Read(const std::vector<TZFunction *> &functions);
    template <class Function> int Read(const std::vector<Function *> &functions) {
        return Read(std::vector<TZFunction *>(functions.begin(), functions.end()));
    }
    // The same for the modules of these serials.
    int ReadSerials(const std::vector<std::string> &serials);

    // The outcome for the function's device: 0 with its snapshot held, or the failure's code
    // and message: the access library's for a lookup or request, kUnexpectedJson for an answer
    // it cannot read or that names another device. kNotRead ("not read by this read") for a
    // function that was not listed.
    ResultCode ResultOf(const TZFunction *function, std::string &ErrorMessage) const;

    // Ends the hold now and forgets the outcomes (ResultOf then gives kNotRead); the
    // destructor does the same. The object may Read again after it.
    void End();

    struct Device; // one device's request and outcome (inside only)

private:
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::pair<const TZFunction *, Device *>> functions_;
    std::vector<std::pair<const TZFunction *, std::pair<ResultCode, std::string>>> unresolved_;
    uint64_t id_;
};

// ---------------------------------------------------------------- plug and value events

// A plug callback gets a null module when the device could not be named (the library could
// not describe it, or events may have been missed while a registration failed): something
// on the bus changed, and a listener that keeps a list should read it again.
using TDeviceCallback = void (*)(TZModule *module);
using TFunctionValueCallback = void (*)(TZModule *module, const std::string &functionId,
                                        const std::string &functionName, const std::string &value);
using TLogHook = void (*)(const std::string &line);

// The application's callback slots, empty at the unit's start. Plug callbacks run inside
// UpdateDeviceList, the value callback inside HandleEvents, the log hook inside any call
// into the access library. Set arrival and removal through the two operations below; the
// change and value callbacks and the log hook, which have none, are assigned directly.
extern TDeviceCallback DeviceArrivalCallback;
extern TDeviceCallback DeviceRemovalCallback;
extern TDeviceCallback DeviceChangeCallback;
extern TFunctionValueCallback FunctionValueCallback;
extern TLogHook LogHook;

// Installs the arrival callback. A first one (none was installed) is called at once, before
// this returns, with every module the access library knows, in its order.
void RegisterDeviceArrivalCallback(TDeviceCallback procedure);
// Installs the removal callback; with none, the access library stops reporting removals.
void RegisterDeviceRemovalCallback(TDeviceCallback procedure);

// ---------------------------------------------------------------- unit start and end

// The library's unit. Start: clears the flags and the callback slots, creates the device
// registry, the module cache and both event queues. End: frees the module cache, the
// registry and the queues, in that order; proxies found through it are gone then. One at a
// time; the program makes one for its whole run, tests one per test.
class MivraApiUnit {
public:
    MivraApiUnit();
    ~MivraApiUnit();
    MivraApiUnit(const MivraApiUnit &) = delete;
    MivraApiUnit &operator=(const MivraApiUnit &) = delete;

    struct State; // what the unit owns; see the library's inside

private:
    std::unique_ptr<State> state_;
};

// The reader's unit has no work of its own; it exists to keep the documented order.
class ZJsonUnit {};

} // namespace mivra
