// The bridge's pure part: a lamp as Home Assistant's JSON light schema sees it (discovery
// config, state), and a command read into the lamp action it asks for. No broker, no lamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt_config.h"

namespace mqtt {

constexpr size_t kMaxCommandBytes = 16 * 1024;
constexpr int kFlashShortMs = 2000;
constexpr int kFlashLongMs = 10000;
constexpr double kMaxTransitionSeconds = 3600;

struct Topics {
    std::string availability;  // <topic_prefix>/<node>/availability
    std::string commandFilter; // <topic_prefix>/<node>/+/set
    std::string Config(const std::string &serial) const;
    std::string Command(const std::string &serial) const;
    std::string State(const std::string &serial) const;
    std::string LampAvailability(const std::string &serial) const;
    // The serial of a command topic, "" for a topic of no lamp of ours.
    std::string SerialOfCommand(const std::string &topic) const;

    std::string discoveryBase; // <discovery_prefix>/light/<node>/
    std::string lampBase;      // <topic_prefix>/<node>/
};
Topics TopicsOf(const Config &config);

enum class Effect { None, Blink, Pulse };
const char *EffectName(Effect effect); // "None", "blink", "pulse"

// The retained discovery config of one lamp (both LEDs as one light).
std::string DiscoveryConfig(const Topics &topics, const std::string &serial,
                            const std::string &name);

// What the state shows of a colour: its largest channel as the brightness, and the colour
// scaled up to full brightness (black: 0, and the colour before it when known).
struct Shown {
    bool on = false;
    int brightness = 0;
    uint32_t colour = 0; // 0xRRGGBB at full brightness
};
Shown ShowColour(uint32_t rgb, std::optional<uint32_t> lastLit);
std::string StateJson(uint32_t rgb, std::optional<uint32_t> lastLit, Effect effect);

// `rgb` scaled so that its largest channel is `brightness` (black stays black).
uint32_t Scaled(uint32_t rgb, int brightness);

// What a command asks of a lamp.
struct LampAction {
    enum class Kind { Set, Flash, StartEffect, StopEffect };
    Kind kind = Kind::Set;
    uint32_t rgb = 0; // Set: the colour to end on; Flash, StartEffect: the colour shown
    int fadeMs = 0;   // Set: a transition
    int forMs = 0;    // Flash: how long, then the colour before comes back
    Effect effect = Effect::None;
};

// What the bridge knows of the lamp a command is for.
struct LampNow {
    uint32_t rgb = 0;                // read from the lamp (LED 1)
    std::optional<uint32_t> lastLit; // its last colour that was not black
    Effect effect = Effect::None;
};

// The action, or nullopt with `reason` one line: unreadable JSON, no object, larger than
// kMaxCommandBytes, a known member of the wrong kind or out of range. Unknown members are
// ignored.
std::optional<LampAction> ParseCommand(const std::string &payload, const LampNow &now,
                                       std::string &reason);

} // namespace mqtt
