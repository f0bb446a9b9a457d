// The effects' timing and colours: a pure function of the time since the start.
#include "effect_plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "lamp_colour_rule.h"
#include "message_text.h"

namespace lamps {

namespace {

// Works out which write an LED gets at a given time and when the next one is due, with no state
// between calls. ParseDuration and CheckPlan bound the numbers, and EffectAt turns a plan, its
// colours and the elapsed time into a step, using Fade and MixRgb for the colours between. A
// caller sends the write and asks again at nextMs until that is nullopt. A late call gets the
// colour for its own time, since no step depends on the one before. EffectAt needs a plan that
// CheckPlan accepts, because blink and pulse divide by plan.ms.
std::string Quoted(const std::string &text) {
    return "'" + messagetext::Printable(text, {.max = 64, .escaped = "'"}) + "'";
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A fade of `durationMs` from `from` to `to` starting at `startMs`, in n steps kEffectStepMs
// apart; each step shows the colour due at its end, so the last one (`last`) is sent one step
// before the fade's end and the colour stands from then on.
struct Fade {
    int64_t startMs;
    int64_t durationMs;
    int32_t fromRgb;
    int32_t toRgb;
    // Kept as a ready write, not mixed, so that the fade ends on the exact value and attribute,
    // free of rounding.
    LedWrite last;

    int64_t Steps() const {
        // Rounded up, so a part of a step counts as one: 50 ms makes 3 steps. A fade of 0 ms still
        // has one step, which is its last, so the end colour goes out at once.
        return std::max<int64_t>(1, (durationMs + kEffectStepMs - 1) / kEffectStepMs);
    }
    // The step at `elapsedMs`; nextMs set only while more steps follow.
    EffectStep At(int64_t elapsedMs) const {
        const int64_t n = Steps();
        // The upper clamp lets a call that comes late, even long after the fade, land on the last
        // step.
        const int64_t k = std::clamp<int64_t>((elapsedMs - startMs) / kEffectStepMs, 0, n - 1);
        if (k == n - 1) return {last, std::nullopt};
        // With 100 ms there are 5 steps: the fractions are 0.2, 0.4, 0.6 and 0.8 at 0, 20, 40 and
        // 60 ms, and `last` goes out at 80 ms.
        const double fraction = double(k + 1) / double(n);
        // The next time is counted from startMs and not from the call, so a late step does not
        // push back those after it.
        return {{LedWrite::Attribute::Rgb, MixRgb(fromRgb, toRgb, fraction)},
                startMs + (k + 1) * kEffectStepMs};
    }
};

LedWrite Restore(int32_t beforeHsl) {
    return {LedWrite::Attribute::Hsl, beforeHsl};
}

int32_t TargetRgb(const Colour &target) {
    // An HSL target is turned into RGB first, because fades and pulses mix in RGB.
    return target.form == Colour::Form::Rgb ? target.value & 0xFFFFFF : LampHslToRgb(target.value);
}

} // namespace

std::optional<int64_t> ParseDuration(const std::string &text, std::string &error) {
    const std::string forms = "; a duration is 300ms, 1.5s, 2m or a number of milliseconds";
    size_t i = 0;
    int64_t whole = 0;
    while (i < text.size() && IsDigit(text[i])) {
        // Digits beyond the limit are still consumed but no longer added, so a very long number
        // cannot overflow. By then whole is above kMaxDurationMs and the range check below refuses
        // it.
        if (whole <= kMaxDurationMs) whole = whole * 10 + (text[i] - '0');
        ++i;
    }
    const bool hasWhole = i > 0;
    std::string fraction;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            fraction += text[i++];
    }
    // Everything after the number has to be the unit, so "2h" and "1.5 s" leave msPerUnit at 0 and
    // are refused.
    const std::string unit = text.substr(i);
    int64_t msPerUnit = 0;
    if (unit.empty() || unit == "ms")
        msPerUnit = 1;
    else if (unit == "s")
        msPerUnit = 1000;
    else if (unit == "m")
        msPerUnit = 60000;
    const bool dot = text.find('.') != std::string::npos;
    // A missing whole part is fine when a fraction follows: ".5s" is 500 ms. A dot needs digits
    // after it, so "1." is refused.
    if (msPerUnit == 0 || (!hasWhole && fraction.empty()) || (dot && fraction.empty())) {
        error = Quoted(text) + " is no duration" + forms;
        return std::nullopt;
    }
    // Dividing the limit instead of multiplying whole keeps the test free of overflow. For minutes
    // the limit is 1440.
    if (whole > kMaxDurationMs / msPerUnit) {
        error = Quoted(text) + " is longer than 24 hours";
        return std::nullopt;
    }
    // Trailing zeros add nothing, and dropping them keeps "1.50000000s" within the six digits.
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    // Six digits are finer than any unit's millisecond.
    int64_t scale = 1, part = 0;
    bool whole_ms = fraction.size() <= 6;
    if (whole_ms) {
        for (char c : fraction) {
            scale *= 10;
            part = part * 10 + (c - '0');
        }
        // 1.5s has part 5 and scale 10, and 5 * 1000 divides by 10. 1.0005s has part 5 and scale
        // 10000, which leaves a remainder, so it is refused.
        whole_ms = (part * msPerUnit) % scale == 0;
    }
    if (!whole_ms) {
        error = Quoted(text) + " is not a whole number of milliseconds";
        return std::nullopt;
    }
    const int64_t ms = whole * msPerUnit + part * msPerUnit / scale;
    // The fraction can still pass the limit: 1440.5m gets through the check on whole and is caught
    // here.
    if (ms > kMaxDurationMs) {
        error = Quoted(text) + " is longer than 24 hours";
        return std::nullopt;
    }
    return ms;
}

const char *EffectKindName(EffectKind kind) {
    switch (kind) {
    case EffectKind::Set:
        return "set";
    case EffectKind::Blink:
        return "blink";
    case EffectKind::Pulse:
        return "pulse";
    }
    return "set";
}

EffectPlan EffectPlan::Blink(int times, int64_t ms) {
    return {EffectKind::Blink, 0, std::nullopt, times, ms};
}

EffectPlan EffectPlan::Pulse(int times, int64_t ms) {
    return {EffectKind::Pulse, 0, std::nullopt, times, ms};
}

EffectPlan EffectPlan::Set(int64_t fadeMs, std::optional<int64_t> forMs) {
    return {EffectKind::Set, fadeMs, forMs, 0, 0};
}

std::string CheckPlan(const EffectPlan &plan) {
    const auto inBounds = [](int64_t ms) { return ms >= 0 && ms <= kMaxDurationMs; };
    if (plan.kind == EffectKind::Set) {
        if (!inBounds(plan.fadeMs)) return "--fade is not between 0 and 24 hours";
        if (plan.forMs && !inBounds(*plan.forMs)) return "--for is not between 0 and 24 hours";
        return "";
    }
    if (plan.times < 0 || plan.times > kMaxTimes)
        return "--times is not between 0 and " + std::to_string(kMaxTimes);
    // The lower bound also keeps ms from being 0, by which EffectAt would divide.
    if (plan.ms < kMinPhaseMs || plan.ms > kMaxDurationMs)
        return "--ms is not between " + std::to_string(kMinPhaseMs) + "ms and 24 hours";
    return "";
}

bool IsPlainSet(const EffectPlan &plan) {
    return plan.kind == EffectKind::Set && plan.fadeMs == 0 && !plan.forMs;
}

bool RunsUntilStopped(const EffectPlan &plan) {
    // A set carries times 0 as well, so the kind has to be tested along with it.
    return plan.kind != EffectKind::Set && plan.times == 0;
}

LedWrite PlainWrite(const Colour &colour) {
    return {colour.form == Colour::Form::Rgb ? LedWrite::Attribute::Rgb : LedWrite::Attribute::Hsl,
            colour.value};
}

LedWrite FinalWrite(const EffectPlan &plan, int32_t beforeHsl, const Colour &target) {
    if (plan.kind == EffectKind::Set && !plan.forMs) return PlainWrite(target);
    return Restore(beforeHsl);
}

EffectStep EffectAt(const EffectPlan &plan, const EffectColours &colours, int64_t elapsedMs) {
    // A time before the start counts as the start, which keeps the divisions and remainders below
    // from going negative.
    const int64_t t = std::max<int64_t>(0, elapsedMs);
    const int32_t beforeHsl = colours.beforeHsl;
    const Colour &target = colours.target;
    const int32_t beforeRgb = LampHslToRgb(beforeHsl);
    const int32_t targetRgb = TargetRgb(target);
    switch (plan.kind) {
    case EffectKind::Set: {
        const Fade in{0, plan.fadeMs, colours.shownRgb.value_or(beforeRgb), targetRgb,
                      PlainWrite(target)};
        if (!plan.forMs) return in.At(t);
        // The colour stands for --for after the fade in has ended, then fades back.
        const int64_t backAt = plan.fadeMs + *plan.forMs;
        if (t < backAt) {
            EffectStep step = in.At(t);
            // The fade in has no next step once its last is reached, so the hold supplies one.
            // With a fade of 100 ms and a hold of 1000 ms, the target goes out at 80 ms, the next
            // step is due at 1100 ms and the colour before goes out at 1180 ms.
            if (!step.nextMs) step.nextMs = backAt;
            return step;
        }
        const Fade back{backAt, plan.fadeMs, targetRgb, beforeRgb, Restore(beforeHsl)};
        return back.At(t);
    }
    case EffectKind::Blink: {
        const int64_t phase = t / plan.ms;
        // The last dark phase is the end itself and needs no waiting. Three blinks of 300 ms show
        // the target in phases 0, 2 and 4, and phase 5, at 1500 ms, is the final restore. With
        // times 0 this never applies.
        if (plan.times > 0 && phase >= 2 * int64_t(plan.times) - 1)
            return {Restore(beforeHsl), std::nullopt};
        return {phase % 2 == 0 ? PlainWrite(target) : Restore(beforeHsl), (phase + 1) * plan.ms};
    }
    case EffectKind::Pulse: {
        const int64_t endMs = int64_t(plan.times) * plan.ms;
        const int64_t shown = t + kEffectStepMs; // the colour due at this step's end
        // The restore goes out one step early, as in a fade: three pulses of 1000 ms end with the
        // step at 2980 ms.
        if (plan.times > 0 && shown >= endMs) return {Restore(beforeHsl), std::nullopt};
        const double u = double(shown % plan.ms) / double(plan.ms);
        // A raised cosine: 0 at the start of a pulse, 1 at its middle and 0 again at its end, with
        // no jump where pulses meet. For 1000 ms the step at 480 ms has u = 0.5 and shows the full
        // target.
        const double f = (1.0 - std::cos(2.0 * std::numbers::pi * u)) / 2.0;
        return {{LedWrite::Attribute::Rgb, MixRgb(beforeRgb, targetRgb, f)},
                (t / kEffectStepMs + 1) * kEffectStepMs};
    }
    }
    return {Restore(beforeHsl), std::nullopt};
}

int32_t LampHslToRgb(int32_t hsl) {
    return lampcolour::HslToRgb(hsl);
}

int32_t MixRgb(int32_t from, int32_t to, double fraction) {
    const double f = std::clamp(fraction, 0.0, 1.0);
    int32_t mixed = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const int a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
        // The difference may be negative, and it is rounded before it is added. With f held to
        // 0..1 the sum stays between a and b, so a channel cannot spill into its neighbour: 0 to
        // 255 at 0.2 gives 51.
        mixed |= int32_t(a + std::lround(double(b - a) * f)) << shift;
    }
    return mixed;
}

} // namespace lamps
