// zapi_sim.h: the control interface of the simulated bus.
#include <algorithm>
#include <stdexcept>

#include "zapi_internal.h"

using zapisim::detail::Bus;

namespace zapisim {

namespace {

// The names CheckName accepts, compared exactly and with case. The number 25 is also written out
// in its error text, so a change to this list means changing that text too.
const char *const kFunctions[] = {
    "zapiInitAPI",
    "zapiRegisterHub",
    "zapiRegisterLogFunction",
    "zapiRegisterDeviceArrivalCallback",
    "zapiRegisterDeviceRemovalCallback",
    "zapiRegisterDeviceChangeCallback",
    "zapiRegisterFunctionUpdateCallback",
    "zapiUpdateDeviceList",
    "zapiHandleEvents",
    "zapiSleep",
    "zapiGetTickCount",
    "zapiLockDeviceCallBack",
    "zapiUnlockDeviceCallBack",
    "zapiLockFunctionCallBack",
    "zapiUnlockFunctionCallBack",
    "zapiGetDeviceInfo",
    "zapiGetFunction",
    "zapiGetFunctionsByClass",
    "zapiGetFunctionInfo",
    "zapiGetDevicePath",
    "zapiRequestOpen",
    "zapiRequestWrite",
    "zapiRequestReadNonBlock",
    "zapiRequestEOF",
    "zapiRequestClose",
};

// Throws before the caller touches the Bus, so a misspelt name shows up at once instead of leaving
// a failure or hook stored under a key that is no zapi function.
void CheckName(const std::string &function) {
    if (std::find(std::begin(kFunctions), std::end(kFunctions), function) == std::end(kFunctions))
        throw std::invalid_argument("zapisim: " + detail::Quote(function) +
                                    " is not one of the 25 zapi functions");
}

std::string Trim(const std::string &s) {
    const char *ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    // A character that is not white space is known to exist here, so find_last_not_of cannot
    // return npos. For " a b " b is 1 and the last hit is 3, which gives length 3 and "a b": inner
    // spaces stay.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

} // namespace

void reset() {
    Bus::Get().Reset();
}

// The second lamp's hub field repeats the serial of the hub entry above it. Change both together,
// or that lamp names a hub that is not on the bus.
std::vector<DeviceSpec> defaultBus() {
    return {
        {DeviceKind::Lamp, "ZHUELMP1-00A1F", "desk", ""},
        {DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""},
        {DeviceKind::Lamp, "ZHUELMP1-00B2C", "", "ZHUBHUB1-0001C"},
    };
}

std::optional<std::vector<DeviceSpec>> parseBus(const std::string &text, std::string &error) {
    std::vector<DeviceSpec> devices;
    std::vector<std::string> entries;
    const std::string all = Trim(text);
    // Blank text skips the loop and leaves no entries, which is the valid empty bus. Otherwise
    // empty pieces are kept: "a;;b" yields three entries, so the gap is reported later as entry 2.
    for (size_t b = 0; !all.empty();) {
        const size_t c = all.find(';', b);
        entries.push_back(Trim(all.substr(b, c == std::string::npos ? std::string::npos : c - b)));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    // Only one empty piece is forgiven. A lone ";" splits into two empty pieces, one is dropped,
    // and the other still fails as entry 1.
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
        // The hub is cut off at the first '@' before the split on ':', so a colon after the '@'
        // ends up in the hub serial and does not count as another field.
        if (const size_t at = body.find('@'); at != std::string::npos) {
            spec.hub = body.substr(at + 1);
            body = body.substr(0, at);
            if (spec.hub.empty()) {
                error = where + "nothing after '@' (expected the serial of a hub)";
                return std::nullopt;
            }
        }
        std::vector<std::string> parts;
        // Splits without trimming, so "lamp :X" gives the kind "lamp ", which is unknown.
        // "lamp:X:" gives three parts with an empty last one, the same result as leaving the
        // logical name out.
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
        if (parts[0] == "lamp")
            spec.kind = DeviceKind::Lamp;
        else if (parts[0] == "hub")
            spec.kind = DeviceKind::Hub;
        else if (parts[0] == "sensor")
            spec.kind = DeviceKind::Sensor;
        else {
            error = where + "unknown kind " + detail::Quote(parts[0]) +
                    " (expected lamp, hub or sensor)";
            return std::nullopt;
        }
        spec.serial = parts[1];
        if (parts.size() == 3) spec.logicalName = parts[2];
        if (!detail::ValidSerial(spec.serial)) {
            error = where + "the serial must have 1 to 19 characters of A-Z a-z 0-9 -";
            return std::nullopt;
        }
        if (!detail::ValidLogicalName(spec.logicalName)) {
            error = where + "the logical name must have 0 to 19 characters of A-Z a-z 0-9 _ -";
            return std::nullopt;
        }
        devices.push_back(spec);
    }
    // The loop looks at one entry at a time; this call gets the whole list and supplies its own
    // error text. It is const, so parsing leaves the Bus members as they were.
    if (!Bus::Get().ValidateSpecs(devices, error)) return std::nullopt;
    return devices;
}

bool setBus(const std::vector<DeviceSpec> &devices, std::string &error) {
    Bus &bus = Bus::Get();
    if (!bus.SetBus(devices, error)) return false;
    // Reached only when SetBus accepted the list, so a rejected one does not mark the bus as set
    // by a test.
    bus.busSetByTest = true;
    return true;
}

bool plug(const DeviceSpec &device, std::string &error) {
    return Bus::Get().Plug(device, error);
}
bool unplug(const std::string &serial, std::string &error) {
    return Bus::Get().Unplug(serial, error);
}
bool powerCycle(const std::string &serial, std::string &error) {
    return Bus::Get().PowerCycle(serial, error);
}

void useManualClock(uint64_t start) {
    Bus::Get().UseManualClock(start);
}
void advanceClock(uint64_t ms) {
    Bus::Get().AdvanceClock(ms);
}
void useRealClock() {
    Bus::Get().UseRealClock();
}

void setLatency(const std::string &serial, uint32_t firstByteMs, uint32_t bytesPerMs) {
    // Creates the entry when the serial has none, so latency can be set before the device exists.
    // A fault, raw answers or recorded requests already held for the serial are kept.
    auto &t = Bus::Get().tweaks[serial];
    t.firstByteMs = firstByteMs;
    t.bytesPerMs = bytesPerMs;
}

void failNextCalls(const std::string &function, int count, int32_t code,
                   const std::string &message) {
    CheckName(function);
    if (function == "zapiGetTickCount")
        throw std::invalid_argument("zapisim: zapiGetTickCount has no way to fail");
    // A new count replaces what is left of the old one rather than adding to it: 3 and then 2
    // leaves 2, with the newer code and message.
    auto &failures = Bus::Get().failures;
    if (count <= 0)
        failures.erase(function);
    else
        failures[function] = Bus::Failure{count, code, message};
}

void beforeNextCall(const std::string &function, std::function<void()> action) {
    CheckName(function);
    // Actions for the same function add up in call order. An empty std::function is dropped here,
    // since calling one would throw std::bad_function_call.
    if (action) Bus::Get().hooks[function].push_back(std::move(action));
}

void injectRequestFault(const std::string &serial, RequestFault fault, size_t bytes) {
    // There is one fault slot per serial, so a second fault set before the first is used replaces
    // it.
    Bus::Get().tweaks[serial].fault = std::make_pair(fault, bytes);
}

void answerRaw(const std::string &serial, const std::string &bytes, int count) {
    auto &t = Bus::Get().tweaks[serial];
    t.raw = bytes;
    t.rawCount = count;
}

void clearRawAnswers(const std::string &serial) {
    auto &t = Bus::Get().tweaks[serial];
    // Clears only the raw answer and its count; latency, a pending fault and the recorded requests
    // of this serial stay.
    t.raw.clear();
    t.rawCount = 0;
}

bool notifyValue(const std::string &hardwareId, std::optional<std::string> value,
                 std::string &error) {
    return Bus::Get().NotifyValue(hardwareId, std::move(value), error);
}

std::vector<CallRecord> calls() {
    const auto &trace = Bus::Get().callTrace;
    // Returns a copy, so the caller's list does not change or dangle when later calls are traced
    // or the traces are cleared.
    return {trace.begin(), trace.end()};
}

size_t callCount(const std::string &function) {
    const auto &counts = Bus::Get().callCounts;
    // Uses find because operator[] would add a zero entry, and the map is const here anyway. A
    // name without a count gives 0; unlike failNextCalls, nothing checks the name.
    auto it = counts.find(function);
    return it == counts.end() ? 0 : it->second;
}

std::vector<std::string> requests(const std::string &serial) {
    const auto &tweaks = Bus::Get().tweaks;
    auto it = tweaks.find(serial);
    return it == tweaks.end() ? std::vector<std::string>{} : it->second.requests;
}

void setTracing(bool on) {
    // Only flips the switch: records made so far stay readable after turning it off, until they
    // are cleared.
    Bus::Get().tracing = on;
}

void clearTraces() {
    Bus &bus = Bus::Get();
    bus.callTrace.clear();
    bus.callCounts.clear();
    // Empties each request list but keeps the map entries, because they also hold latency, faults
    // and raw answers that must outlive a trace reset.
    for (auto &[serial, t] : bus.tweaks)
        t.requests.clear();
}

int deviceCallbackLockDepth() {
    return Bus::Get().deviceLock;
}
int functionCallbackLockDepth() {
    return Bus::Get().functionLock;
}

std::optional<LampState> lampState(const std::string &serial) {
    return Bus::Get().Lamp(serial);
}
std::vector<std::string> pluggedSerials() {
    return Bus::Get().PluggedSerials();
}

bool validSerial(const std::string &serial) {
    return detail::ValidSerial(serial);
}
bool validLogicalName(const std::string &name) {
    return detail::ValidLogicalName(name);
}

} // namespace zapisim
