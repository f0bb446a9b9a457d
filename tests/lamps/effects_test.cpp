// The effect engine on a simulated bus in this process, on the stand-in's manual clock: what
// reaches the lamps (their request texts), the colour before across replace, stop, a set, a
// lamp pulled out and a lamp that cannot be read, and how each effect's end is told.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "effects.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

using lamps::Colour;
using lamps::EffectEnd;
using lamps::EffectPlan;

namespace {

const std::string kDesk = "ZHUELMP1-00A1F";
const std::string kShelf = "ZHUELMP1-00B2C";
// The shelf lamp hangs behind this hub and the desk lamp sits directly on the bus, so a test that
// uses both covers both places.
const std::string kHub = "ZHUBHUB1-0001C";
const Colour kRed{Colour::Form::Rgb, 0xFF0000};
const Colour kBlue{Colour::Form::Rgb, 0x0000FF};
// Each LED its own colour before, neither an RGB colour's exact HSL.
constexpr int32_t kBefore[2] = {0x2AC050, 0x9040A0};

// One colour write as the lamp received it.
struct Sent {
    // Counted from 1, as in the request's colorLed1 and colorLed2.
    int led;
    // Tells how to read `value`: under rgbColor it is 0xRRGGBB, under hslColor the same layout
    // with hue, saturation and lightness.
    std::string attribute;
    int32_t value;
};

// Goes through the request texts traced since the last clearTraces, in order, and keeps those that
// set a colour; a read of the lamp does not match and drops out. A request for
// /api/colorLed2/rgbColor?rgbColor=0xFF8000 gives {2, "rgbColor", 0xFF8000}.
std::vector<Sent> SentTo(const std::string &serial) {
    // The closing space is the one that ends the URL in an HTTP request line, so the digits are
    // matched to their end.
    static const std::regex set(R"(/api/colorLed([12])/(\w+)\?\w+=0x([0-9A-F]+) )");
    std::vector<Sent> sent;
    for (const std::string &request : zapisim::requests(serial)) {
        std::smatch m;
        if (std::regex_search(request, m, set))
            sent.push_back({std::stoi(m[1]), m[2], int32_t(std::stol(m[3], nullptr, 16))});
    }
    return sent;
}

// Empty when the LED got no write, so a caller that takes back() must know there was one.
std::vector<Sent> SentTo(const std::string &serial, int led) {
    std::vector<Sent> mine;
    for (const Sent &s : SentTo(serial))
        if (s.led == led) mine.push_back(s);
    return mine;
}

// Keeps what the engine tells, in the order told. Tests empty it with `heard_ = {}`, which assigns
// in place, so the pointer the engine was given stays good.
struct Heard : lamps::EffectListener {
    void Started(const lamps::EffectStart &s) override { started.push_back(s); }
    std::vector<lamps::EffectStart> started;
    // One entry for each LED write, such as "ZHUELMP1-00A1F/1", so a test can compare the order of
    // writes across lamps.
    void Stepped(const std::string &serial, int led, const lamps::LedWrite &) override {
        steps.push_back(serial + "/" + std::to_string(led));
    }
    void LedEnded(const lamps::LedEffectEnded &e) override { ended.push_back(e); }
    void Over(const lamps::EffectOver &o) override {
        over.push_back(o);
        // The clock at the moment of the call; overAt[i] belongs to over[i].
        overAt.push_back(int64_t(mivra::ApiTickCount()));
    }
    std::vector<std::string> steps;
    std::vector<lamps::LedEffectEnded> ended;
    std::vector<lamps::EffectOver> over;
    std::vector<int64_t> overAt;
};

// Each test begins at 1010 on the clock with both lamps holding kBefore, no traces and an engine
// that has run nothing. Time then moves as the test advances it, so due times can be checked to
// the millisecond.
class Effects : public ::testing::Test {
protected:
    void SetUp() override {
        zapisim::reset();
        std::string error;
        ASSERT_TRUE(zapisim::setBus({{zapisim::DeviceKind::Lamp, kDesk, "desk", ""},
                                     {zapisim::DeviceKind::Hub, kHub, "", ""},
                                     {zapisim::DeviceKind::Lamp, kShelf, "Shelf", kHub}},
                                    error))
            << error;
        zapisim::useManualClock(1000);
        api_.emplace();
        leds_.emplace();
        std::string message;
        ASSERT_EQ(mivra::RegisterHub("usb", message), 0) << message;
        // Failures are to come back as return codes, which is what the check on SetHslColor below
        // compares with 0.
        mivra::DisableExceptions();
        mivra::UpdateDeviceList(message);
        for (const std::string &serial : {kDesk, kShelf})
            for (int led = 1; led <= 2; ++led)
                ASSERT_EQ(mivra::FindColorLed(mivra::LampLedName(serial, led))
                              ->SetHslColor(kBefore[led - 1]),
                          0);
        zapisim::advanceClock(10); // past the last answer's reuse
        engine_.emplace(&heard_);
        // The writes of kBefore above were traced too; left in, SentTo would count them as the
        // engine's.
        zapisim::clearTraces();
    }
    // Takes things down in the reverse order of SetUp: the engine writes through the library's
    // units, and these talk to the simulated bus.
    void TearDown() override {
        engine_.reset();
        leds_.reset();
        api_.reset();
        zapisim::reset();
    }

    static int64_t Now() { return int64_t(mivra::ApiTickCount()); }
    // Taken from the simulator's own state and not asked over the bus, so a check adds no request.
    // The lamp must be plugged in, and `led` is 1 or 2.
    static int32_t Hsl(const std::string &serial, int led) {
        return zapisim::lampState(serial)->led[led - 1].hslColor;
    }

    // With `led` 0 both LEDs of each lamp take part; 1 or 2 picks one. The effect starts at the
    // clock's present time.
    lamps::EffectStart Start(std::vector<std::string> serials, const EffectPlan &plan,
                             const Colour &target, int led = 0) {
        return engine_->Start(serials, led, plan, target, Now());
    }
    // Steps as the owner's timer would, until nothing runs or `untilMs` is reached.
    void Run(int64_t untilMs = INT64_MAX) {
        // Jumps the clock from one due time to the next. A plan with count 0, such as Pulse(0),
        // has no end of its own and needs `untilMs`, or this loop would not return.
        while (std::optional<int64_t> next = engine_->NextDue()) {
            // A step due exactly at `untilMs` is still taken; a later one is left waiting and the
            // clock stops at `untilMs`. With the next step due at 1030 and a limit of 1025, the
            // clock ends at 1025. The limit must not lie in the past, as the difference is cast to
            // unsigned.
            if (*next > untilMs) {
                zapisim::advanceClock(uint64_t(untilMs - Now()));
                return;
            }
            // A due time already reached is stepped at once; its negative difference would turn
            // into a huge advance in the cast.
            if (*next > Now()) zapisim::advanceClock(uint64_t(*next - Now()));
            engine_->Step(Now());
        }
    }

    // Declared before the engine, which holds its address, so it also outlives it.
    Heard heard_;
    std::optional<mivra::MivraApiUnit> api_;
    std::optional<mivra::ColorLedUnit> leds_;
    std::optional<lamps::EffectEngine> engine_;
};

// Steps are 20 ms apart, so a fade of 1000 ms is 50 writes to each LED, at 0, 20 and so on up to
// 980. The last one carries the exact target and not a rounded mix.
TEST_F(Effects, AFadeAsWrittenMovesOneWayAndItsLastWriteIsAPlainSets) {
    const lamps::EffectStart start =
        Start({kDesk}, EffectPlan::Set(1000), {Colour::Form::Rgb, 0xFF8000});
    ASSERT_EQ(start.started.size(), 2u);
    Run();
    for (int led = 1; led <= 2; ++led) {
        const std::vector<Sent> sent = SentTo(kDesk, led);
        ASSERT_EQ(sent.size(), 50u) << "LED " << led;
        EXPECT_EQ(sent.back().attribute, "rgbColor");
        EXPECT_EQ(sent.back().value, 0xFF8000);
        // The lamp holds HSL while the fade writes RGB, so the start is converted before the first
        // write can be compared with it.
        int32_t previous = lamps::LampHslToRgb(kBefore[led - 1]);
        for (const Sent &s : sent) {
            ASSERT_EQ(s.attribute, "rgbColor");
            // One colour channel at a time: red, green, blue. The target 0xFF8000 splits into 255,
            // 128 and 0.
            for (int shift : {16, 8, 0}) {
                const int from = (lamps::LampHslToRgb(kBefore[led - 1]) >> shift) & 0xFF;
                const int to = (0xFF8000 >> shift) & 0xFF;
                const int a = (previous >> shift) & 0xFF, b = (s.value >> shift) & 0xFF;
                // Standing still is allowed, as rounding can repeat a value, but a channel may not
                // turn back. Blue, for instance, goes to 0 here and may only fall or stay.
                EXPECT_TRUE(to >= from ? b >= a : b <= a) << "LED " << led << " shift " << shift;
            }
            previous = s.value;
        }
    }
    ASSERT_EQ(heard_.over.size(), 1u);
    EXPECT_EQ(heard_.over[0].leds.size(), 2u);
    for (const lamps::LedEffectEnded &e : heard_.over[0].leds)
        EXPECT_EQ(e.end, EffectEnd::Finished);
    // The last step, one step before the fade's end; LED 2's half a step after LED 1's.
    EXPECT_EQ(heard_.overAt[0], 1010 + 980 + lamps::kSecondWriteLagMs);
    EXPECT_FALSE(engine_->AnyRunning());
}

// The way back must end in an hslColor write of the very value read at the start; going through
// RGB would round it to a neighbouring colour.
TEST_F(Effects, EachLedGetsBackTheExactPackedHslItHeld) {
    const struct {
        const char *what;
        EffectPlan plan;
        // Milliseconds from the start to LED 1's last write. A fade's last write falls one 20 ms
        // step before its end: 200 up, 500 held and 180 into the fade back make 880, and two
        // pulses of 400 end at 780.
        int64_t endsAfter;
    } cases[] = {
        {"set --for", EffectPlan::Set(0, 500), 500},
        {"set --fade --for", EffectPlan::Set(200, 500), 200 + 500 + 180},
        {"blink", EffectPlan::Blink(), 5 * 300},
        {"pulse", EffectPlan::Pulse(2, 400), 800 - 20},
    };
    for (const auto &c : cases) {
        heard_ = {};
        // Noted before Start, since Run moves the clock.
        const int64_t started = Now();
        Start({kDesk, kShelf}, c.plan, kRed);
        Run();
        for (const std::string &serial : {kDesk, kShelf})
            for (int led = 1; led <= 2; ++led) {
                EXPECT_EQ(Hsl(serial, led), kBefore[led - 1]) << c.what;
                const Sent last = SentTo(serial, led).back();
                EXPECT_EQ(last.attribute, "hslColor") << c.what;
                EXPECT_EQ(last.value, kBefore[led - 1]) << c.what;
            }
        ASSERT_EQ(heard_.over.size(), 1u) << c.what;
        EXPECT_EQ(heard_.overAt[0] - started, c.endsAfter + lamps::kSecondWriteLagMs) << c.what;
        // Makes the last write seen in the next case one of its own and not this case's.
        zapisim::clearTraces();
    }
}

// A lamp's second write would wait for its first one's answer: it goes in a call of its own.
TEST_F(Effects, OneStepsWritesGoOutLedOneOfEveryLampThenLedTwo) {
    // Nothing here advances the clock: Step and Stop are handed their times, while the Start
    // helper uses Now(), which stays at t.
    const int64_t t = Now();
    Start({kDesk, kShelf}, EffectPlan::Pulse(0), kRed);
    // Start has already made the first writes itself, before any Step.
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{kDesk + "/1", kShelf + "/1"}));
    EXPECT_EQ(engine_->NextDue(), t + lamps::kSecondWriteLagMs);
    heard_.steps.clear();
    EXPECT_EQ(engine_->Step(t + lamps::kSecondWriteLagMs), t + lamps::kEffectStepMs);
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{kDesk + "/2", kShelf + "/2"}));
    // Started one after the other, they still step together.
    engine_->Stop(kDesk, 0, t + 15);
    Start({kDesk}, EffectPlan::Pulse(0), kRed, 1);
    heard_.steps.clear();
    // The desk lamp was stopped and started anew, so it now comes after the shelf lamp.
    engine_->Step(t + 2 * lamps::kEffectStepMs);
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{kShelf + "/1", kDesk + "/1"}));
    // Two LEDs of one lamp due at once (a late timer): the second waits for a call of its own.
    Start({kShelf}, EffectPlan::Pulse(0), kBlue, 2);
    heard_.steps.clear();
    // At t + 100 both LEDs of the shelf lamp are due. LED 1 is written and LED 2 is put off by the
    // 10 ms lag to t + 110, so one call does not write to the same lamp twice.
    engine_->Step(t + 5 * lamps::kEffectStepMs);
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{kShelf + "/1", kDesk + "/1"}));
    EXPECT_EQ(engine_->NextDue(), t + 5 * lamps::kEffectStepMs + lamps::kSecondWriteLagMs);
}

TEST_F(Effects, AnEffectOnAnEffectKeepsTheColourBeforeTheFirst) {
    const lamps::EffectStart pulse = Start({kDesk}, EffectPlan::Pulse(0), kRed);
    Run(Now() + 250); // half way up
    EXPECT_NE(Hsl(kDesk, 1), kBefore[0]);
    // Must be read before the next Start, which writes a first step of its own.
    const int32_t shown = SentTo(kDesk, 1).back().value;
    const lamps::EffectStart set = Start({kDesk}, EffectPlan::Set(100, 300), kBlue);
    // The pulse is over, replaced; the set fades from where the pulse had got to.
    ASSERT_EQ(heard_.over.size(), 1u);
    EXPECT_EQ(heard_.over[0].id, pulse.id);
    for (const lamps::LedEffectEnded &e : heard_.over[0].leds)
        EXPECT_EQ(e.end, EffectEnd::Replaced);
    EXPECT_EQ(engine_->ColourBefore(kDesk, 1), kBefore[0]);
    EXPECT_EQ(engine_->Running(kDesk, 2)->id, set.id);
    const int32_t firstFadeStep = SentTo(kDesk, 1).back().value;
    // A fade of 100 ms has five steps, and Start writes the first, so the LED is already 1/5 of
    // the way from the shown colour to blue.
    EXPECT_EQ(firstFadeStep, lamps::MixRgb(shown, kBlue.value, 0.2));
    // Rules out a fade that begins at the colour before the pulse, which would show as a jump.
    EXPECT_NE(firstFadeStep, lamps::MixRgb(lamps::LampHslToRgb(kBefore[0]), kBlue.value, 0.2));
    Run();
    // After fade, hold and fade back the LED holds what it had before the pulse, not the half-way
    // red the set began from.
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
    EXPECT_EQ(Hsl(kDesk, 2), kBefore[1]);
    ASSERT_EQ(heard_.over.size(), 2u);
    EXPECT_EQ(heard_.over[1].leds[0].end, EffectEnd::Finished);
}

TEST_F(Effects, StopPutsTheColourBeforeBackAndAPlainSetEndsAnEffectForGood) {
    Start({kDesk, kShelf}, EffectPlan::Blink(0), kRed);
    Run(Now() + 100); // red on
    // Returns the number of LEDs it ended. Their colours are back when it returns; the checks
    // below need no further step.
    EXPECT_EQ(engine_->Stop(kDesk, 0, Now()), 2);
    EXPECT_EQ(engine_->Stop(kDesk, 0, Now()), 0); // nothing runs there any more
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
    EXPECT_EQ(Hsl(kDesk, 2), kBefore[1]);
    // A set during the blink: the engine lets go, the set's colour stays.
    EXPECT_EQ(engine_->Release(kShelf, 0, EffectEnd::Replaced), 2);
    mivra::FindColorLed(mivra::LampLedName(kShelf, 1))->SetHslColor(0x123456);
    zapisim::clearTraces();
    // If the engine still held the shelf lamp, these 2000 ms would bring blink writes, which the
    // next check would find.
    Run(Now() + 2000);
    EXPECT_TRUE(SentTo(kShelf).empty());
    EXPECT_EQ(Hsl(kShelf, 1), 0x123456);
    // The blink covered four LEDs on two lamps and is told as over once, when the last of them
    // ended. Its list keeps the order in which they ended, each with its own reason.
    ASSERT_EQ(heard_.over.size(), 1u);
    std::vector<EffectEnd> ends;
    for (const lamps::LedEffectEnded &e : heard_.over[0].leds)
        ends.push_back(e.end);
    EXPECT_EQ(ends, (std::vector<EffectEnd>{EffectEnd::Stopped, EffectEnd::Stopped,
                                            EffectEnd::Replaced, EffectEnd::Replaced}));
}

TEST_F(Effects, AnEffectOnOneLedLeavesTheOtherLedsRunning) {
    const lamps::EffectStart pulse = Start({kDesk}, EffectPlan::Pulse(0), kRed);
    Run(Now() + 300);
    const lamps::EffectStart blink = Start({kDesk}, EffectPlan::Blink(0), kBlue, 1);
    ASSERT_EQ(blink.started.size(), 1u);
    EXPECT_EQ(engine_->Running(kDesk, 1)->id, blink.id);
    // One lamp now runs two effects, each LED under its own id.
    EXPECT_EQ(engine_->Running(kDesk, 2)->id, pulse.id);
    EXPECT_TRUE(heard_.over.empty()); // the pulse still runs on LED 2
    Run(Now() + 500);
    EXPECT_EQ(engine_->Stop(kDesk, 1, Now()), 1);
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]); // from before the pulse, not the blink's start
    ASSERT_TRUE(engine_->Running(kDesk, 2));
    const size_t sent = SentTo(kDesk, 2).size();
    Run(Now() + 100);
    EXPECT_GT(SentTo(kDesk, 2).size(), sent);
    // Neither the blink nor the pulse beneath it took LED 1 up again: its last write is still the
    // colour that Stop put back.
    EXPECT_EQ(SentTo(kDesk, 1).back().value, kBefore[0]);
}

TEST_F(Effects, ALampPulledOutEndsItsOwnEffectsOnly) {
    // The same outcome is expected by two routes: the owner calls LampGone, or the engine learns
    // it from a write that fails during the next 100 ms.
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told by the owner" : "found by a failing write");
        heard_ = {};
        const lamps::EffectStart pulse = Start({kDesk, kShelf}, EffectPlan::Pulse(0), kRed);
        Run(Now() + 100);
        std::string error, message;
        ASSERT_TRUE(zapisim::unplug(kDesk, error)) << error;
        mivra::UpdateDeviceList(message);
        if (told) engine_->LampGone(kDesk);
        Run(Now() + 100);
        EXPECT_FALSE(engine_->Running(kDesk, 1));
        EXPECT_FALSE(engine_->Running(kDesk, 2));
        ASSERT_TRUE(engine_->Running(kShelf, 1));
        // Each LED's end is told at once, while the end of the whole pulse waits for the shelf
        // lamp's LEDs.
        ASSERT_EQ(heard_.ended.size(), 2u);
        for (const lamps::LedEffectEnded &e : heard_.ended) {
            EXPECT_EQ(e.serial, kDesk);
            EXPECT_EQ(e.end, EffectEnd::LampGone);
            EXPECT_FALSE(e.message.empty());
        }
        const size_t sent = SentTo(kShelf).size();
        Run(Now() + 100);
        EXPECT_GT(SentTo(kShelf).size(), sent);
        // Stopped by its id, the pulse has only the shelf lamp's two LEDs left to end, and only
        // then is it told as over.
        EXPECT_EQ(engine_->Stop(pulse.id, Now()), 2);
        ASSERT_EQ(heard_.over.size(), 1u);
        EXPECT_EQ(Hsl(kShelf, 2), kBefore[1]);
        // The second pass needs the desk lamp back with its known colours, past the reuse of the
        // last answer and with empty traces.
        ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, kDesk, "desk", ""}, error)) << error;
        mivra::UpdateDeviceList(message);
        for (int led = 1; led <= 2; ++led)
            mivra::FindColorLed(mivra::LampLedName(kDesk, led))->SetHslColor(kBefore[led - 1]);
        zapisim::advanceClock(10);
        zapisim::clearTraces();
    }
}

// The owner hears of the removal from the library's callback, which runs inside the engine's
// own write to the lamp that vanished.
lamps::EffectEngine *removalEngine = nullptr;
// Copied from `stepping` by the callback, so it shows whether the removal was heard while Step was
// still running. Both are globals because the callback captures nothing.
bool removalInsideAStep = false;
bool stepping = false;

TEST_F(Effects, ALampThatVanishesDuringAWriteIsToldFromInsideTheWrite) {
    removalEngine = &*engine_;
    mivra::RegisterDeviceRemovalCallback([](mivra::TZModule *module) {
        if (module == nullptr) return;
        removalInsideAStep = stepping;
        const std::string reference = module->FunctionReference;
        // Cuts the reference at its first dot to get the serial; without a dot, find gives npos
        // and the whole text is kept.
        removalEngine->LampGone(reference.substr(0, reference.find('.')));
    });
    Start({kDesk, kShelf}, EffectPlan::Pulse(0), kRed);
    Run(Now() + 100);
    // Pulled out just as the next step's first write, to the desk lamp, goes out.
    zapisim::beforeNextCall("zapiRequestOpen", [] {
        std::string error, message;
        zapisim::unplug(kDesk, error);
        mivra::UpdateDeviceList(message);
    });
    // Stepped by hand and not with Run, so that `stepping` is true during Step alone. The 50 ms
    // cover more than one step of each LED.
    for (int i = 0; i < 5; ++i) {
        zapisim::advanceClock(10);
        stepping = true;
        engine_->Step(Now());
        stepping = false;
    }
    EXPECT_TRUE(removalInsideAStep);
    EXPECT_FALSE(engine_->Running(kDesk, 1));
    EXPECT_FALSE(engine_->Running(kDesk, 2));
    EXPECT_TRUE(engine_->Running(kShelf, 1));
    // Two and not more: the callback and the failed write both report the lamp gone, yet each LED
    // may end only once.
    ASSERT_EQ(heard_.ended.size(), 2u);
    for (const lamps::LedEffectEnded &e : heard_.ended)
        EXPECT_EQ(e.end, EffectEnd::LampGone) << e.message;
    // The callback reaches this test's engine through a plain pointer, and TearDown destroys that
    // engine.
    mivra::RegisterDeviceRemovalCallback(nullptr);
}

TEST_F(Effects, ALampWhoseColourCannotBeReadGetsNothing) {
    // Well-formed JSON that names the right lamp, but with a text where the colour's number
    // belongs.
    const std::string body = R"({"module":{"serialNumber":")" + kDesk +
                             R"("},"colorLed1":{"hslColor":"red"},"colorLed2":{"hslColor":"red"}})";
    // The library asks a second time after a failed request: the fault lasts for both.
    const auto twice = [](zapisim::RequestFault fault) {
        zapisim::injectRequestFault(kDesk, fault);
        // The second fault is set from inside the library's device list update, which comes
        // between its two tries. The hook runs after this lambda has returned, so it holds `fault`
        // by value.
        zapisim::beforeNextCall("zapiUpdateDeviceList",
                                [fault] { zapisim::injectRequestFault(kDesk, fault); });
    };
    const struct {
        const char *what;
        std::function<void()> fault;
    } cases[] = {
        {"no answer", [&] { twice(zapisim::RequestFault::Stall); }},
        {"cut off", [&] { twice(zapisim::RequestFault::FailAfterBytes); }},
        {"not JSON", [] { zapisim::answerRaw(kDesk, "HTTP/1.1 200 OK\r\n\r\n{\"modu", 2); }},
        {"refused", [] { zapisim::answerRaw(kDesk, "HTTP/1.1 500 Broken\r\n\r\n", 2); }},
        {"no colour in it",
         [&] { zapisim::answerRaw(kDesk, "HTTP/1.1 200 OK\r\n\r\n" + body, 2); }},
    };
    for (const auto &c : cases) {
        c.fault();
        const lamps::EffectStart start = Start({kDesk, kShelf}, EffectPlan::Blink(), kRed);
        // One error for the lamp, not one for each LED: without a colour to go back to, neither
        // LED is started.
        ASSERT_EQ(start.errors.size(), 1u) << c.what;
        // rfind with position 0 matches only at the start, so this checks the beginning of the
        // message and leaves the cause after it free.
        EXPECT_EQ(
            start.errors[0].rfind(kDesk + ": nothing started: LED 1's colour cannot be read", 0),
            0u)
            << c.what << ": " << start.errors[0];
        EXPECT_TRUE(SentTo(kDesk).empty()) << c.what;
        EXPECT_FALSE(engine_->Running(kDesk, 2)) << c.what;
        // These are the shelf lamp's two LEDs; the desk lamp's failure does not hold them back.
        ASSERT_EQ(start.started.size(), 2u) << c.what;
        EXPECT_EQ(start.started[0].serial, kShelf);
        Run();
        EXPECT_EQ(Hsl(kShelf, 1), kBefore[0]) << c.what;
        zapisim::clearRawAnswers(kDesk);
        zapisim::advanceClock(10);
        zapisim::clearTraces();
    }
    // A lamp that answers again is read again, not from what was kept.
    EXPECT_EQ(Start({kDesk}, EffectPlan::Blink(1), kRed).started.size(), 2u);
    Run();
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
}

TEST_F(Effects, ALampThatTakesNoRgbWriteGetsItsOwnNearestColours) {
    // The first RGB step: the request after the read of the colour before.
    zapisim::beforeNextCall("zapiRequestOpen", [] {
        // The outer hook fires on the read and sets the inner one, which fires on the write after
        // it. The count of 1 limits the 404 to that single request.
        zapisim::beforeNextCall("zapiRequestOpen", [] {
            zapisim::answerRaw(kDesk, "HTTP/1.1 404 Not Found\r\n\r\n", 1);
        });
    });
    Start({kDesk}, EffectPlan::Set(100), kBlue, 1);
    Run();
    engine_->Flush();
    const std::vector<Sent> sent = SentTo(kDesk, 1);
    // 100 ms in steps of 20. The refused write counts as one of the five and is not sent again.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].attribute, "rgbColor");
    // The refusal is read with the next write's start, and looked at on the step after.
    EXPECT_EQ(sent[2].attribute, "hslColor");
    EXPECT_EQ(sent.back().attribute, "hslColor");
    // Pure blue in packed HSL: hue 240 of 360 degrees is 170 of 255, or 0xAA, with full saturation
    // 0xFF and half lightness 0x80.
    EXPECT_EQ(sent.back().value, 0xAAFF80);
    EXPECT_EQ(heard_.over.at(0).leds.at(0).end, EffectEnd::Finished);
}

// Each colour before is a wait for a lamp's answer: a Start reads a few lamps, the owner's next
// calls the rest, and then every LED starts together.
TEST_F(Effects, ManyLampsAreReadAFewACallAndStartTogether) {
    std::vector<std::string> serials{kDesk, kShelf};
    std::string error, message;
    for (const char *serial : {"ZHUELMP1-00C01", "ZHUELMP1-00C02", "ZHUELMP1-00C03"}) {
        ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, serial, "", ""}, error)) << error;
        serials.push_back(serial);
    }
    // Not on the bus: it must give an error without keeping the other five lamps from starting.
    serials.push_back("ZHUELMP1-NOTHERE");
    mivra::UpdateDeviceList(message);
    zapisim::advanceClock(10);
    zapisim::clearTraces();
    const lamps::EffectStart start = Start(serials, EffectPlan::Blink(1), kRed);
    EXPECT_FALSE(start.complete);
    // The id is valid while the lamps are still being read, so the caller can already stop the
    // effect by it.
    EXPECT_NE(start.id, 0u);
    EXPECT_TRUE(start.started.empty());
    EXPECT_TRUE(heard_.started.empty());
    EXPECT_TRUE(SentTo(kDesk).empty()); // read, not yet written
    ASSERT_TRUE(engine_->NextDue());
    EXPECT_LE(*engine_->NextDue(), Now()); // at once
    // Sets the Step's time apart from the Start's. The startedMs checked below must be the Step's,
    // when the LEDs really began.
    zapisim::advanceClock(1);
    engine_->Step(Now());
    ASSERT_EQ(heard_.started.size(), 1u);
    const lamps::EffectStart &told = heard_.started[0];
    EXPECT_TRUE(told.complete);
    EXPECT_EQ(told.id, start.id);
    // Five lamps with two LEDs each.
    EXPECT_EQ(told.started.size(), 10u);
    ASSERT_EQ(told.errors.size(), 1u);
    EXPECT_NE(told.errors[0].find("ZHUELMP1-NOTHERE: nothing started"), std::string::npos);
    // Stops one short of the end, as the last serial is the lamp that is not there.
    for (size_t i = 0; i + 1 < serials.size(); ++i) {
        EXPECT_EQ(engine_->Running(serials[i], 1)->startedMs, Now()) << serials[i];
        // Only LED 1 has been written so far; LED 2 follows in a later call, after the lag.
        EXPECT_EQ(SentTo(serials[i], 1).size(), 1u) << serials[i];
    }
    Run();
    ASSERT_EQ(heard_.over.size(), 1u);
    EXPECT_EQ(heard_.over[0].leds.size(), 10u);

    // A client that hangs up while its lamps are read: nothing is written, its end is told.
    heard_ = {};
    zapisim::clearTraces();
    const lamps::EffectStart dropped = Start(serials, EffectPlan::Pulse(0), kRed);
    EXPECT_FALSE(dropped.complete);
    // The count is 0 because no LED had begun, yet the pending start is dropped and nothing stays
    // due.
    EXPECT_EQ(engine_->Stop(dropped.id, Now()), 0);
    EXPECT_FALSE(engine_->NextDue());
    for (const std::string &serial : serials)
        EXPECT_TRUE(SentTo(serial).empty()) << serial;
    // The client gets both calls, Started and Over, each with no LEDs, so one that waits for
    // either is not left hanging.
    ASSERT_EQ(heard_.over.size(), 1u);
    EXPECT_TRUE(heard_.over[0].leds.empty());
    ASSERT_EQ(heard_.started.size(), 1u);
    EXPECT_TRUE(heard_.started[0].started.empty());
}

TEST_F(Effects, WhatCannotRunStartsNothing) {
    // A set given neither a fade nor a time to end, and a blink whose 5 ms is shorter than one 20
    // ms step.
    for (const EffectPlan &plan : {EffectPlan::Set(), EffectPlan::Blink(2, 5)}) {
        const lamps::EffectStart start = Start({kDesk}, plan, kRed);
        // Id 0 marks a start that was refused; one still reading its lamps has another id.
        EXPECT_EQ(start.id, 0u);
        EXPECT_EQ(start.errors.size(), 1u);
    }
    // The plan is refused before any lamp is asked for its colour.
    EXPECT_TRUE(zapisim::requests(kDesk).empty());
    EXPECT_FALSE(engine_->NextDue());
}

} // namespace
