// What watch reports: lamps plugged in and pulled out, and the colours the lamps announce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivra {
class TZModule;
}

namespace lamps {

struct Event {
    enum class Kind { Plug, Unplug, Colour };
    Kind kind = Kind::Plug;
    std::string serial;
    int led = 0;     // Colour: 1 or 2
    int32_t rgb = 0; // Colour: 0xRRGGBB
    // When the watch learnt of it: ISO 8601 in UTC with milliseconds; "" before it is told.
    std::string time;
    std::optional<std::string> name; // Plug: the lamp's logical name, when it gave one
};

// Now as an event's time: "2027-01-02T18:04:05.678Z".
std::string EventTime();

// Tells plugs and pulls from the lamps the API library lists: a comparison, so that an
// arrival told twice, or a change the library could not name, is told once or not at all.
class LampWatch {
public:
    // The lamps listed now are the ones the next Changes compares with.
    void Start();
    // The lamps plugged in and pulled out since the last comparison; nothing when the list
    // cannot be read now (the next comparison sees the change).
    std::vector<Event> Changes();

    // A value event of a lamp's LED (its advertised value, "RRGGBB") as a colour event.
    static std::optional<Event> FromValue(mivra::TZModule *module, const std::string &functionId,
                                          const std::string &value);

private:
    bool Listed(std::vector<std::string> &serials) const;
    std::vector<std::string> serials_;
};

} // namespace lamps
