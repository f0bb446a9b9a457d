// zapi_sim.h: the controls of the simulated bus and of its test controls. The control
// channel's and the state file's are the host's (host/).
#include <algorithm>
#include <map>
#include <stdexcept>

#include "bus.h"
#include "host.h"
#include "text_rules.h"

using zapisim::detail::Bus;
using zapisim::detail::Controls;

namespace zapisim {

namespace {

bool CheckName(const std::string &function, std::string &error) {
    if (std::find(std::begin(kZapiFunctions), std::end(kZapiFunctions), function) !=
        std::end(kZapiFunctions))
        return true;
    error = "zapisim: " + detail::Quote(function) + " is not one of the 25 zapi functions";
    return false;
}

std::string Trim(const std::string &s) {
    const char *ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    // Blank text returns early because substr throws when its start is npos.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

} // namespace

void reset() {
    Bus::Get().Reset();
    Controls::Get().Reset();
    if (detail::Host *host = detail::InstalledHost()) host->Reset();
}

// The last lamp sits behind the hub through its `hub` string, which must equal the serial of the
// hub entry.
std::vector<DeviceSpec> defaultBus() {
    return {
        {DeviceKind::Lamp, "ZHUELMP1-00A1F", "desk", ""},
        {DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""},
        {DeviceKind::Lamp, "ZHUELMP1-00B2C", "", "ZHUBHUB1-0001C"},
    };
}

// Stops at the first bad entry, with its number (from 1) and text in `error`. The parsed list is
// only returned, not put on the bus. Blank text gives no entries and goes straight to the check of
// the whole list.
std::optional<std::vector<DeviceSpec>> parseBus(const std::string &text, std::string &error) {
    std::vector<DeviceSpec> devices;
    std::vector<std::string> entries;
    const std::string all = Trim(text);
    // Empty entries are kept so that they can be refused by number: "a;;b" fails at entry 2. "a;"
    // yields "a" and an empty entry, which is dropped below, before the count is checked.
    for (size_t b = 0; !all.empty();) {
        const size_t c = all.find(';', b);
        entries.push_back(Trim(all.substr(b, c == std::string::npos ? std::string::npos : c - b)));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    if (entries.size() > 1 && entries.back().empty()) entries.pop_back(); // one trailing ';'
    if (entries.size() > kMaxBusDevices) {
        error = std::to_string(entries.size()) + " entries: a USB bus holds at most " +
                std::to_string(kMaxBusDevices) +
                " devices (hubs and the devices behind them "
                "included)";
        return std::nullopt;
    }
    for (size_t number = 1; number <= entries.size(); ++number) {
        const std::string &entry = entries[number - 1];
        const std::string where =
            "entry " + std::to_string(number) + " " + detail::Quote(entry) + ": ";
        if (entry.empty()) {
            error = where + "empty entry (entries are KIND:SERIAL[:LOGICALNAME][@HUBSERIAL], "
                            "separated by ';')";
            return std::nullopt;
        }
        DeviceSpec spec;
        std::string body = entry;
        // The hub is cut off first, so everything after the first '@' is hub text: "K:S@H:n" gives
        // the hub "H:n" and no logical name. This loop checks only that it is not empty.
        if (const size_t at = body.find('@'); at != std::string::npos) {
            spec.hub = body.substr(at + 1);
            body = body.substr(0, at);
            if (spec.hub.empty()) {
                error = where + "nothing after '@' (expected the serial of a hub)";
                return std::nullopt;
            }
        }
        std::vector<std::string> parts;
        // Empty fields are kept: "K:S:" has three parts with an empty logical name, and "K::n" an
        // empty serial, left to ValidSerial. Spaces around ':' stay in the fields, as only whole
        // entries are trimmed.
        for (size_t b = 0;;) {
            const size_t c = body.find(':', b);
            parts.push_back(body.substr(b, c == std::string::npos ? std::string::npos : c - b));
            if (c == std::string::npos) break;
            b = c + 1;
        }
        if (parts.size() < 2 || parts.size() > 3) {
            error = where + "expected KIND:SERIAL[:LOGICALNAME][@HUBSERIAL]";
            return std::nullopt;
        }
        const std::optional<DeviceKind> kind = kindNamed(parts[0]);
        if (!kind) {
            error = where + "unknown kind " + detail::Quote(parts[0]) + " (expected " +
                    kindChoices() + ")";
            return std::nullopt;
        }
        spec.kind = *kind;
        spec.serial = parts[1];
        if (parts.size() == 3) spec.logicalName = parts[2];
        if (!detail::ValidSerial(spec.serial)) {
            error = where + std::string("the serial must have ") + kSerialRule;
            return std::nullopt;
        }
        if (!textrules::ValidHeldName(spec.logicalName)) {
            error = where + std::string("the logical name must have ") + textrules::kHeldNameRule;
            return std::nullopt;
        }
        devices.push_back(spec);
    }
    if (!Bus::Get().Topology().ValidateSpecs(devices, error)) return std::nullopt;
    return devices;
}

bool setBus(const std::vector<DeviceSpec> &devices, std::string &error) {
    return Bus::Get().SetBus(devices, error, true);
}

bool plug(const DeviceSpec &device, std::string &error) {
    return Bus::Get().Topology().Plug(device, error);
}
bool unplug(const std::string &serial, std::string &error) {
    return Bus::Get().Topology().Unplug(serial, error);
}
bool powerCycle(const std::string &serial, std::string &error) {
    return Bus::Get().Topology().PowerCycle(serial, error);
}

void useManualClock(uint64_t start) {
    Controls::Get().UseManualClock(start);
}
// Sends no frames of the bus model by itself: BusRequests catches up with the new time at its next
// modelled Write, Read or Close.
void advanceClock(uint64_t ms) {
    Controls::Get().AdvanceClock(ms);
}
void useRealClock() {
    Controls::Get().UseRealClock();
}

// A request takes its latency when its empty line is written; one already complete keeps the old
// figures.
void setLatency(const std::string &serial, uint32_t firstByteMs, uint32_t bytesPerMs) {
    Controls::Get().SetLatency(serial, firstByteMs, bytesPerMs);
}

// A request stays under the model in force when it was completed, so a switch affects only those
// completed later.
void setBusModel(BusModel model) {
    Controls::Get().SetBusModel(model);
}

BusModel busModel() {
    return Controls::Get().Model();
}

// Takes the larger of two limits: the slowest single device, and the packets of all answers shared
// out over the bus's frames. Under the bus model one device's answers follow each other, so their
// times add up; without it the longest counts, `packets` stays 0 and the second limit drops out.
uint64_t busBoundMs(const std::vector<BusLoad> &loads) {
    const bool modelled = Controls::Get().Model() == BusModel::UsbFullSpeed;
    const auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    uint64_t slowest = 0, packets = 0;
    std::map<std::string, uint64_t> own; // a device named twice answers all of it in turn
    for (const BusLoad &load : loads) {
        const auto [firstByteMs, bytesPerMs] = Controls::Get().LatencyOf(load.serial);
        // A reference into the map, so a serial that comes again goes on from the time its earlier
        // loads reached.
        uint64_t &time = own[load.serial];
        for (size_t bytes : load.bytes) {
            // 100 bytes at 30 per ms round up to 4 ms. Without the bus model and after a delay of
            // 10 they are complete at 13, as Read counts them: (13 - 10 + 1) * 30 is 120. A rate
            // of 0 sets no limit and must not reach the division.
            const uint64_t byRate = bytesPerMs > 0 ? ceilDiv(bytes, bytesPerMs) : 0;
            if (modelled) {
                const uint64_t own_packets = ceilDiv(bytes, kBusPacketBytes);
                packets += own_packets;
                time += firstByteMs + std::max(own_packets * kBusFrameMs, byRate);
            } else {
                // Unmodelled, the first bytes are there at the first-byte delay itself.
                time = std::max(time, firstByteMs + (byRate > 0 ? byRate - 1 : 0));
            }
        }
        slowest = std::max(slowest, time);
    }
    return std::max(slowest, ceilDiv(packets, kBusPacketsPerFrame) * kBusFrameMs);
}

// Composes each answer to measure it, so the bound holds for the device's present state.
// DeviceAnswer is called directly, past BusRequests, so injected faults play no part. Serials not
// on the bus are left out without an error.
uint64_t apiJsonBoundMs(const std::vector<std::string> &serials) {
    std::vector<BusLoad> loads;
    Bus &bus = Bus::Get();
    for (const std::string &serial : serials) {
        // Presence is asked first because a device's record outlives its unplugging.
        detail::SimDevice *device = bus.Topology().PresentBySerial(serial) != nullptr
                                        ? bus.Topology().Device(serial)
                                        : nullptr;
        if (device == nullptr) continue;
        // A GET of /api.json changes nothing in the device.
        loads.push_back(
            {serial,
             {detail::DeviceAnswer(*device, "/api.json", bus.Topology(), bus.Events()).size()}});
    }
    return busBoundMs(loads);
}

bool failNextCalls(const std::string &function, int count, int32_t code, const std::string &message,
                   std::string &error) {
    if (!CheckName(function, error)) return false;
    // Refused here and not in CheckName, which beforeNextCall shares: that one has no such limit.
    if (function == "zapiGetTickCount") {
        error = "zapisim: zapiGetTickCount has no way to fail";
        return false;
    }
    Controls::Get().FailNextCalls(function, count, code, message);
    return true;
}

// Without an `error` string to fill, what the other overload refuses becomes
// std::invalid_argument.
void failNextCalls(const std::string &function, int count, int32_t code,
                   const std::string &message) {
    std::string error;
    if (!failNextCalls(function, count, code, message, error)) throw std::invalid_argument(error);
}

bool beforeNextCall(const std::string &function, std::function<void()> action, std::string &error) {
    if (!CheckName(function, error)) return false;
    Controls::Get().BeforeNextCall(function, std::move(action));
    return true;
}

void beforeNextCall(const std::string &function, std::function<void()> action) {
    std::string error;
    if (!beforeNextCall(function, std::move(action), error)) throw std::invalid_argument(error);
}

// `bytes` is how much of the answer is sent before the fault, capped at the answer's length; a
// stall sends nothing whatever it says. The fault joins a request when its empty line is written.
void injectRequestFault(const std::string &serial, RequestFault fault, size_t bytes) {
    Controls::Get().InjectFault(serial, fault, bytes);
}

// The bytes replace the device's own answer and the request is not carried out, so a set request
// met this way changes nothing. Latency and faults still apply.
void answerRaw(const std::string &serial, const std::string &bytes, int count) {
    Controls::Get().AnswerRaw(serial, bytes, count);
}

void clearRawAnswers(const std::string &serial) {
    Controls::Get().AnswerRaw(serial, "", 0);
}

bool notifyValue(const std::string &hardwareId, std::optional<std::string> value,
                 std::string &error) {
    return Bus::Get().NotifyValue(hardwareId, std::move(value), error);
}

std::vector<CallRecord> calls() {
    return Controls::Get().Calls();
}

size_t callCount(const std::string &function) {
    return Controls::Get().CallCount(function);
}

std::vector<std::string> requests(const std::string &serial) {
    return Controls::Get().Requests(serial);
}

void setTracing(bool on) {
    Controls::Get().SetTracing(on);
}

void clearTraces() {
    Controls::Get().ClearTraces();
}

// A depth rather than a flag: each TakeLock adds one, so two nested takes read 2.
int deviceCallbackLockDepth() {
    return Bus::Get().Events().LockDepth(detail::BusEvents::Lock::Device);
}
int functionCallbackLockDepth() {
    return Bus::Get().Events().LockDepth(detail::BusEvents::Lock::Function);
}

std::optional<LampState> lampState(const std::string &serial) {
    return Bus::Get().Lamp(serial);
}
std::vector<std::string> pluggedSerials() {
    return Bus::Get().Topology().PluggedSerials();
}

// Falls back to the first table entry, so the reference is valid even for a kind the table lacks.
const DeviceKindInfo &kindInfo(DeviceKind kind) {
    for (const DeviceKindInfo &info : kDeviceKinds)
        if (info.kind == kind) return info;
    return kDeviceKinds[0];
}

std::optional<DeviceKind> kindNamed(const std::string &name) {
    for (const DeviceKindInfo &info : kDeviceKinds)
        if (name == info.name) return info.kind;
    return std::nullopt;
}

// The first matching prefix wins, so if one prefix begins another, the longer must stand earlier
// in the table. An unmatched serial counts as a lamp, so the result does not show that the serial
// is well formed.
DeviceKind kindOfSerial(const std::string &serial) {
    for (const DeviceKindInfo &info : kDeviceKinds)
        if (serial.rfind(info.serialPrefix, 0) == 0) return info.kind;
    return DeviceKind::Lamp;
}

// Three kinds a, b and c give "a, b or c"; two give "a or b".
std::string kindChoices() {
    std::string text;
    for (size_t i = 0; i < std::size(kDeviceKinds); ++i)
        text += std::string(i == 0                             ? ""
                            : i + 1 == std::size(kDeviceKinds) ? " or "
                                                               : ", ") +
                kDeviceKinds[i].name;
    return text;
}

bool validSerial(const std::string &serial) {
    return detail::ValidSerial(serial);
}
bool validLogicalName(const std::string &name) {
    return textrules::ValidHeldName(name);
}

std::optional<int32_t> parseHexColour(const std::string &text) {
    return detail::ParseHex6(text);
}

std::string resultName(int32_t code) {
    switch (code) {
    case ZAPI_SUCCESS:
        return "ZAPI_SUCCESS";
    case ZAPI_NOT_INITIALIZED:
        return "ZAPI_NOT_INITIALIZED";
    case ZAPI_INVALID_ARGUMENT:
        return "ZAPI_INVALID_ARGUMENT";
    case ZAPI_BUFFER_TOO_SMALL:
        return "ZAPI_BUFFER_TOO_SMALL";
    case ZAPI_DEVICE_NOT_FOUND:
        return "ZAPI_DEVICE_NOT_FOUND";
    case ZAPI_FUNCTION_NOT_FOUND:
        return "ZAPI_FUNCTION_NOT_FOUND";
    case ZAPI_IO_ERROR:
        return "ZAPI_IO_ERROR";
    case ZAPI_TIMEOUT:
        return "ZAPI_TIMEOUT";
    case ZAPI_INVALID_HANDLE:
        return "ZAPI_INVALID_HANDLE";
    case ZAPI_UNSUPPORTED_HUB:
        return "ZAPI_UNSUPPORTED_HUB";
    case ZAPI_CONFIG_ERROR:
        return "ZAPI_CONFIG_ERROR";
    case ZAPI_INTERNAL_ERROR:
        return "ZAPI_INTERNAL_ERROR";
    }
    // Codes without a name are told apart by sign: -999 would read "unknown result -999", a
    // positive one "success" with its number.
    return code > 0 ? "success (" + std::to_string(code) + ")"
                    : "unknown result " + std::to_string(code);
}

} // namespace zapisim
