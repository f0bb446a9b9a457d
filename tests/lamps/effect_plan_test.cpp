// The effects' pure core: durations as users write them, and which colour an LED gets when.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "effect_plan.h"

using lamps::Colour;
using lamps::EffectPlan;
using lamps::LedWrite;

namespace {

// Short names for the two forms a write can take, since the tables below compare the attribute as
// well as the value.
constexpr auto kRgb = LedWrite::Attribute::Rgb;
constexpr auto kHsl = LedWrite::Attribute::Hsl;

// Each row sets either ms or errorPart. A bare number counts milliseconds, so "250" is 250 while
// "1.5" is refused as one and a half of them. What counts is the exact value and not the number of
// digits: "1.50000s" is 1500 ms, but "1.0005s" would be 1000.5 ms. The 24 hour limit is inclusive:
// 1440m is 86400000 ms and passes, one millisecond more does not. The last row expects control
// characters to come back escaped in the message, so that user input cannot drive a terminal.
TEST(EffectPlan, DurationsAsUsersWriteThem) {
    const struct {
        const char *text;
        std::optional<int64_t> ms;
        // Only a part of the message, so a row pins down the reason without repeating the whole
        // text; nullptr leaves the message unchecked.
        const char *errorPart;
    } cases[] = {
        {"300ms", 300, nullptr},
        {"1.5s", 1500, nullptr},
        {"2m", 120000, nullptr},
        {"250", 250, nullptr},
        {"0", 0, nullptr},
        {".5s", 500, nullptr},
        {"0.001s", 1, nullptr},
        {"1.50000s", 1500, nullptr},
        {"1440m", 86400000, nullptr},
        {"86400000", 86400000, nullptr},
        {"007ms", 7, nullptr},
        {"1.0005s", std::nullopt, "is not a whole number of milliseconds"},
        {"1.5", std::nullopt, "is not a whole number of milliseconds"},
        {"0.0000001m", std::nullopt, "is not a whole number of milliseconds"},
        {"86400001", std::nullopt, "is longer than 24 hours"},
        {"1441m", std::nullopt, "is longer than 24 hours"},
        {"99999999999999999999999s", std::nullopt, "is longer than 24 hours"},
        {"25h", std::nullopt, "'25h' is no duration; a duration is 300ms, 1.5s, 2m or a number"},
        {"", std::nullopt, "'' is no duration"},
        {"-5", std::nullopt, "is no duration"},
        {"5 s", std::nullopt, "is no duration"},
        {"1e3", std::nullopt, "is no duration"},
        {"s", std::nullopt, "is no duration"},
        {"1.", std::nullopt, "is no duration"},
        {"1.5MS", std::nullopt, "is no duration"},
        {"3ms\n\x1b[2J", std::nullopt, "'3ms\\x0a\\x1b[2J' is no duration"},
    };
    for (const auto &c : cases) {
        std::string error;
        const std::optional<int64_t> got = lamps::ParseDuration(c.text, error);
        // Compares the optionals themselves: a refused text must give nullopt, and 0 from "0" is a
        // real duration that does not equal it.
        EXPECT_EQ(got, c.ms) << c.text << ": " << error;
        if (c.errorPart != nullptr) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << ": " << error;
        }
    }
}

// The accepted rows sit on the lower edges: 20 ms is the shortest blink or pulse, 0 times is
// valid, and so is a fade or hold of 0. The refused rows lie one past an edge, such as 19 ms or
// 1000001 times, and the message has to name the option at fault.
TEST(EffectPlan, PlansThatCannotRunAreRefused) {
    const struct {
        EffectPlan plan;
        const char *errorPart; // nullptr: it runs
    } cases[] = {
        {EffectPlan::Blink(), nullptr},
        {EffectPlan::Pulse(0, 20), nullptr},
        {EffectPlan::Set(0, 0), nullptr},
        {EffectPlan::Blink(3, 19), "--ms is not between 20ms and 24 hours"},
        {EffectPlan::Pulse(-1), "--times is not between 0 and 1000000"},
        {EffectPlan::Blink(1000001), "--times"},
        {EffectPlan::Set(lamps::kMaxDurationMs + 1), "--fade"},
        {EffectPlan::Set(0, -1), "--for"},
    };
    for (const auto &c : cases) {
        const std::string error = lamps::CheckPlan(c.plan);
        if (c.errorPart == nullptr) {
            // An empty string is how CheckPlan says that a plan can run.
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(lamps::IsPlainSet(EffectPlan::Set()));
    // A hold of 0 ms is still a hold: the plan ends on the colour before, so only a Set with no
    // hold given counts as plain.
    EXPECT_FALSE(lamps::IsPlainSet(EffectPlan::Set(0, 0)));
    // Zero times means no end at all, not an effect that does nothing.
    EXPECT_TRUE(lamps::RunsUntilStopped(EffectPlan::Blink(0)));
}

// Grey before (hsl 0,0,128 is #808080), red or the lamp's green after.
TEST(EffectPlan, EachStepAndWhenTheNextIsDue) {
    // The colour before is an HSL value with one byte each for hue, saturation and lightness,
    // which is why grey is 0x000080 here and 0x808080 once mixed in RGB.
    constexpr int32_t kGrey = 0x000080;
    const Colour red{Colour::Form::Rgb, 0xFF0000};
    const Colour green{Colour::Form::Hsl, 0x55FF80};
    // Left empty on purpose: as a row's next time it means that no further write is due.
    const std::optional<int64_t> done;
    const struct {
        const char *what;
        EffectPlan plan;
        Colour target;
        // The RGB colour a fade starts from when the LED shows something other than the colour
        // before; empty means it starts from the colour before. With black shown, the first fifth
        // towards red is 0x33, a fifth of 0xFF.
        std::optional<int32_t> shownRgb;
        // Fades move in 20 ms steps and each write already carries the colour for the end of its
        // step. In a 100 ms fade t=0 gives one fifth: red goes from 0x80 to 0x99, the others to
        // 0x66. t=39 falls in the step from 20 to 40 and gives two fifths, and t=80 gives the
        // target itself. With a hold of 1000 the way back starts at 100 + 1000 = 1100.
        int64_t t;
        // Mixed colours are written as RGB, but an end is written in its own form: the HSL target
        // as HSL, and the colour before as HSL too.
        LedWrite write;
        // When to ask again, counted from the start of the effect. A default blink changes every
        // 300 ms, so three times on with two gaps ends at 5 * 300 = 1500.
        std::optional<int64_t> next;
    } cases[] = {
        {"set", EffectPlan::Set(), red, {}, 0, {kRgb, 0xFF0000}, done},
        {"fade, first fifth", EffectPlan::Set(100), red, {}, 0, {kRgb, 0x996666}, 20},
        {"fade, late", EffectPlan::Set(100), red, {}, 39, {kRgb, 0xB34D4D}, 40},
        {"fade, last", EffectPlan::Set(100), red, {}, 80, {kRgb, 0xFF0000}, done},
        {"fade, long after", EffectPlan::Set(100), red, {}, 5000, {kRgb, 0xFF0000}, done},
        {"fade shorter than a step", EffectPlan::Set(5), red, {}, 0, {kRgb, 0xFF0000}, done},
        {"fade of an HSL colour ends on it",
         EffectPlan::Set(40),
         green,
         {},
         20,
         {kHsl, 0x55FF80},
         done},
        {"fade from a colour shown half way",
         EffectPlan::Set(100),
         red,
         0x000000,
         0,
         {kRgb, 0x330000},
         20},
        {"for: held", EffectPlan::Set(0, 500), red, {}, 0, {kRgb, 0xFF0000}, 500},
        {"for: back", EffectPlan::Set(0, 500), red, {}, 500, {kHsl, kGrey}, done},
        {"for with fade: in", EffectPlan::Set(100, 1000), red, {}, 80, {kRgb, 0xFF0000}, 1100},
        {"for with fade: back", EffectPlan::Set(100, 1000), red, {}, 1100, {kRgb, 0xE61A1A}, 1120},
        {"for with fade: exactly back",
         EffectPlan::Set(100, 1000),
         red,
         {},
         1180,
         {kHsl, kGrey},
         done},
        {"blink: on", EffectPlan::Blink(), red, {}, 0, {kRgb, 0xFF0000}, 300},
        {"blink: off", EffectPlan::Blink(), red, {}, 300, {kHsl, kGrey}, 600},
        {"blink: third on", EffectPlan::Blink(), red, {}, 1200, {kRgb, 0xFF0000}, 1500},
        {"blink: ends on the colour before",
         EffectPlan::Blink(),
         red,
         {},
         1500,
         {kHsl, kGrey},
         done},
        {"blink until stopped", EffectPlan::Blink(0), red, {}, 1800, {kRgb, 0xFF0000}, 2100},
        {"pulse: on the way up", EffectPlan::Pulse(), red, {}, 150, {kRgb, 0xA15F5F}, 160},
        {"pulse: the top", EffectPlan::Pulse(), red, {}, 480, {kRgb, 0xFF0000}, 500},
        {"pulse: as far on the way down", EffectPlan::Pulse(), red, {}, 810, {kRgb, 0xA15F5F}, 820},
        {"pulse: ends on the colour before",
         EffectPlan::Pulse(),
         red,
         {},
         2980,
         {kHsl, kGrey},
         done},
        {"pulse until stopped", EffectPlan::Pulse(0), red, {}, 5480, {kRgb, 0xFF0000}, 5500},
    };
    for (const auto &c : cases) {
        // The answer depends on nothing but the plan, the colours and t, so rows can ask for any
        // moment without stepping through the earlier ones.
        const lamps::EffectStep step = lamps::EffectAt(c.plan, {kGrey, c.target, c.shownRgb}, c.t);
        EXPECT_EQ(step.write.attribute, c.write.attribute) << c.what;
        EXPECT_EQ(step.write.value, c.write.value)
            << c.what << ": 0x" << std::hex << step.write.value;
        EXPECT_EQ(step.nextMs, c.next) << c.what;
    }
}

// Stepped as an engine steps it: each channel moves one way only, and the last write is
// exactly the end, for any pair of colours and any length.
TEST(EffectPlan, FadesAndPulsesNeverDetourAndEndExactly) {
    // A fixed seed, so a failing case comes up again on the next run.
    std::mt19937 random(27);
    std::uniform_int_distribution<int32_t> colour(0, 0xFFFFFF);
    std::uniform_int_distribution<int64_t> length(20, 3000);
    for (int i = 0; i < 200; ++i) {
        const int32_t before = colour(random);
        const Colour target{i % 2 ? Colour::Form::Rgb : Colour::Form::Hsl, colour(random)};
        const int32_t ends[2] = {
            lamps::LampHslToRgb(before),
            target.form == Colour::Form::Rgb ? target.value : lamps::LampHslToRgb(target.value)};
        // The pulse runs once, because with 0 times the loop below would never reach an end.
        const EffectPlan plans[] = {EffectPlan::Set(length(random)),
                                    EffectPlan::Set(length(random), length(random)),
                                    EffectPlan::Pulse(1, length(random))};
        for (const EffectPlan &plan : plans) {
            // Starts with the colour before, so that the very first write is also checked for
            // going the wrong way.
            std::vector<int32_t> written{ends[0]};
            std::optional<int64_t> t = 0;
            LedWrite last;
            int steps = 0;
            while (t) {
                const lamps::EffectStep step = lamps::EffectAt(plan, {before, target, {}}, *t);
                // A next time that did not lie later would keep the loop on the same moment.
                ASSERT_TRUE(!step.nextMs || *step.nextMs > *t);
                // HSL writes are turned into RGB so that neighbouring entries can be compared
                // channel by channel.
                written.push_back(step.write.attribute == kRgb
                                      ? step.write.value
                                      : lamps::LampHslToRgb(step.write.value));
                last = step.write;
                t = step.nextMs;
                // A stop for a plan that never ends; the lengths used here need a few hundred
                // writes at most.
                ASSERT_LT(++steps, 100000);
            }
            EXPECT_EQ(last, lamps::FinalWrite(plan, before, target)) << i;
            // Towards the target, then (for and pulse) back: each leg one way per channel.
            int direction[3] = {0, 0, 0};
            // Each channel starts on its first leg, and every change of direction adds one. The
            // values 10, 20, 20, 15 make two legs: up, a pause that is skipped, then down.
            int legs[3] = {1, 1, 1};
            for (size_t k = 1; k < written.size(); ++k)
                for (int ch = 0; ch < 3; ++ch) {
                    // Channel 0 is the top byte: the shift is 16, 8 and then 0.
                    const int a = (written[k - 1] >> (16 - 8 * ch)) & 0xFF;
                    const int b = (written[k] >> (16 - 8 * ch)) & 0xFF;
                    // Rounding can leave a channel where it was for a step; without this line that
                    // would count as a move down.
                    if (a == b) continue;
                    const int d = b > a ? 1 : -1;
                    // Direction 0 means the channel has not moved yet, so its first move opens no
                    // new leg.
                    if (direction[ch] != 0 && d != direction[ch]) ++legs[ch];
                    direction[ch] = d;
                }
            // Only a set without a hold stays on the target; a hold or a pulse has to come back,
            // which allows one turn.
            const int allowed = plan.kind == lamps::EffectKind::Set && !plan.forMs ? 1 : 2;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_LE(legs[ch], allowed) << i << " channel " << ch;
        }
    }
}

// A set without a hold ends on the target in the form it was given, and the colour before has no
// part in it. All other plans end on the colour before, written as HSL. That holds for Pulse(0) as
// well, which has no last step of its own but still has a colour to go back to.
TEST(EffectPlan, TheLastWriteIsAPlainSetsOrTheColourBefore) {
    const Colour rgb{Colour::Form::Rgb, 0x123456};
    const Colour hsl{Colour::Form::Hsl, 0x10FF20};
    EXPECT_EQ(lamps::FinalWrite(EffectPlan::Set(500), 0x0A0B0C, rgb), (LedWrite{kRgb, 0x123456}));
    EXPECT_EQ(lamps::FinalWrite(EffectPlan::Set(500), 0x0A0B0C, hsl), (LedWrite{kHsl, 0x10FF20}));
    for (const EffectPlan &plan :
         {EffectPlan::Set(0, 10), EffectPlan::Blink(), EffectPlan::Pulse(0)})
        EXPECT_EQ(lamps::FinalWrite(plan, 0x0A0B0C, rgb), (LedWrite{kHsl, 0x0A0B0C}));
}

} // namespace
