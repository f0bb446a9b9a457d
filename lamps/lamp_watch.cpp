// Plugs and pulls found by comparing lamp lists, and value events read as colour events.
#include "lamp_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "lamp_ops.h"
#include "mivra_api.h"
#include "mivra_colorled.h"

namespace lamps {

// UTC time to the millisecond. Both parts come from the same reading of the clock, so 1500 ms
// after the epoch gives 1970-01-01T00:00:01.500Z.
std::string EventTime() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return std::string(text, length) + millis;
}

namespace {

// Sets no time and no name: the session's watch fills in the time when it tells the event, and the
// name for a plug.
Event Change(Event::Kind kind, const std::string &serial) {
    Event event;
    event.kind = kind;
    event.serial = serial;
    return event;
}

} // namespace

// Appends to `serials` without clearing it, so callers pass an empty list. On false nothing has
// been added.
bool LampWatch::Listed(std::vector<std::string> &serials) const {
    std::vector<mivra::TZModule *> modules;
    std::string message;
    if (mivra::IsError(mivra::ListModules(modules, message))) return false;
    for (mivra::TZModule *module : modules) {
        std::string serial = module->GetSerialNumber();
        if (mivra::IsLampSerial(serial)) serials.push_back(std::move(serial));
    }
    return true;
}

// Takes the list that the first Changes compares with; lamps already in it are not told as plugs.
void LampWatch::Start() {
    serials_.clear();
    Listed(serials_);
}

std::vector<Event> LampWatch::Changes() {
    std::vector<std::string> now;
    std::vector<Event> events;
    // A failed listing is not an empty one: serials_ stays as it was, so no lamp is told as pulled
    // and the next comparison still finds what changed.
    if (!Listed(now)) return events;
    // Pulls come before plugs: from {A, B} to {B, C} gives Unplug A, then Plug C.
    for (const std::string &serial : serials_)
        if (std::find(now.begin(), now.end(), serial) == now.end())
            events.push_back(Change(Event::Kind::Unplug, serial));
    for (const std::string &serial : now)
        if (std::find(serials_.begin(), serials_.end(), serial) == serials_.end())
            events.push_back(Change(Event::Kind::Plug, serial));
    // Replaced only now, as both loops need the old list. A lamp pulled and plugged back between
    // two comparisons gives no event.
    serials_ = std::move(now);
    return events;
}

std::optional<Event> LampWatch::FromValue(mivra::TZModule *module, const std::string &functionId,
                                          const std::string &value) {
    const int led = mivra::LampLedOfFunction(functionId);
    // Exactly six hex digits keep the result within 0 to 0xFFFFFF, so the sum below cannot
    // overflow.
    if (module == nullptr || led == 0 || value.size() != 6) return std::nullopt;
    int32_t rgb = 0;
    for (char c : value) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        // The first digit weighs most: "FF8000" goes 15, 255, 4088 and ends at 0xFF8000.
        rgb = rgb * 16 + digit;
    }
    // A value event names its module by the bare serial: known without a device request,
    // which has no place inside an event's hand-over.
    const std::string serial = ReferenceSerial(module->FunctionReference);
    if (!mivra::IsLampSerial(serial)) return std::nullopt;
    Event event = Change(Event::Kind::Colour, serial);
    event.led = led;
    event.rgb = rgb;
    return event;
}

} // namespace lamps
