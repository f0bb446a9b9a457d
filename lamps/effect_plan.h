// The effects' timing and colours as pure functions: which colour an LED gets at a time since
// the effect started, and when its next step is due. No device and no clock of its own; the
// engine (effects.h) carries the answers to the lamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "colour_text.h"

namespace lamps {

// About 50 steps per second per lamp: smooth to the eye, and a lamp's two LEDs at 2 ms per
// answer take about 4 ms of a step.
constexpr int64_t kEffectStepMs = 20;
// The longest DURATION any option takes, and the most --times.
constexpr int64_t kMaxDurationMs = int64_t(24) * 60 * 60 * 1000;
constexpr int kMaxTimes = 1000000;
// Blink and pulse phases shorter than a step could not be shown.
constexpr int64_t kMinPhaseMs = kEffectStepMs;

// "300ms", "1.5s", "2m" or a bare whole number of milliseconds, 0 to kMaxDurationMs; a value
// must come to whole milliseconds. nullopt with the reason in `error` for anything else.
std::optional<int64_t> ParseDuration(const std::string &text, std::string &error);

enum class EffectKind {
    Set,   // set --fade D and/or --for D
    Blink, // blink --times N --ms D
    Pulse, // pulse --times N --ms D
};

// "set", "blink", "pulse".
const char *EffectKindName(EffectKind kind);

struct EffectPlan {
    EffectKind kind = EffectKind::Set;
    int64_t fadeMs = 0;           // set: the fade in (and back, with forMs)
    std::optional<int64_t> forMs; // set: how long the colour stays before the one before
    int times = 3;                // blink, pulse: 0 until stopped
    int64_t ms = 300;             // blink: each phase; pulse: one whole pulse

    static EffectPlan Blink(int times = 3, int64_t ms = 300);
    static EffectPlan Pulse(int times = 3, int64_t ms = 1000);
    static EffectPlan Set(int64_t fadeMs = 0, std::optional<int64_t> forMs = std::nullopt);
};

// What a plan asks that cannot run (a duration out of bounds, too short a phase, too many
// times); "" when it can.
std::string CheckPlan(const EffectPlan &plan);

// A set without --fade and --for is today's set: nothing for an engine to step.
bool IsPlainSet(const EffectPlan &plan);

// True when the plan runs until stopped (--times 0).
bool RunsUntilStopped(const EffectPlan &plan);

// One write to an LED: the attribute and the value it takes.
struct LedWrite {
    enum class Attribute {
        Rgb, // rgbColor, 0xRRGGBB
        Hsl, // hslColor, packed HSL
    };
    Attribute attribute = Attribute::Rgb;
    int32_t value = 0;
    bool operator==(const LedWrite &) const = default;
};

// What an LED gets at one step. `nextMs` is when its next step is due, in ms since the start;
// nullopt on the last step.
struct EffectStep {
    LedWrite write;
    std::optional<int64_t> nextMs;
};

// The colours an LED's effect goes between.
struct EffectColours {
    int32_t beforeHsl = 0; // the packed HSL the lamp held before the first effect
    Colour target;
    // Where a set's fade in starts when the LED does not show the colour before (an effect
    // replaced half way); else the colour before's RGB.
    std::optional<int32_t> shownRgb;
};

// The step of an LED at `elapsedMs` since the start. Steps of a fade or pulse are due every
// kEffectStepMs; a held colour's next step is due when it ends. The last step writes exactly the
// target as a plain set does (a set without --for), or exactly the colour before (every other
// plan). Each channel of the RGB writes between moves monotonically from one end to the other.
EffectStep EffectAt(const EffectPlan &plan, const EffectColours &colours, int64_t elapsedMs);

// The last write a plan makes, also when it is stopped: the restore for every plan but a set
// without --for.
LedWrite FinalWrite(const EffectPlan &plan, int32_t beforeHsl, const Colour &target);

// The write a plain set makes of a colour.
LedWrite PlainWrite(const Colour &colour);

// The lamp's own rule from packed HSL to 0xRRGGBB (what it shows for an HSL write).
int32_t LampHslToRgb(int32_t hsl);

// The colour a fraction 0..1 of the way from `from` to `to`, channel by channel.
int32_t MixRgb(int32_t from, int32_t to, double fraction);

} // namespace lamps
