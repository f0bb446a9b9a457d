// The effect runner on a simulated bus in this process, on the stand-in's manual clock: its
// subscribers hear every event and may leave while told, a lamp pulled out ends its effects,
// and the commands see what runs (a plain set ends it for good, save keeps the colour before,
// stop puts it back).
#include "effect_runner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effect_wait.h"
#include "lamp_ops.h"
#include "lamp_session.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

using lamps::Colour;
using lamps::EffectEnd;
using lamps::EffectPlan;

namespace {

const std::string kDesk = "ZHUELMP1-00A1F";
const std::string kShelf = "ZHUELMP1-00B2C";
const Colour kRed{Colour::Form::Rgb, 0xFF0000};
// HSL colours for LED 1 and LED 2, indexed by led - 1. They differ, so a value put back on the
// wrong LED shows up.
constexpr int32_t kBefore[2] = {0x2AC050, 0x9040A0};

// Gives each test a fresh bus with two lamps, an open session and a runner, with both LEDs of each
// lamp on kBefore. Nothing steps by itself in these tests: a test moves the clock and then calls
// StepNow.
class Runner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps referring to argc and argv for as long as it lives, so they must
        // outlast this function.
        static int argc = 1;
        static char name[] = "lamps_tests";
        static char *argv[] = {name, nullptr};
        // Qt allows one application object per process, so an existing one is used as it is.
        if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
    }
    void SetUp() override {
        zapisim::reset();
        std::string error;
        ASSERT_TRUE(zapisim::setBus({{zapisim::DeviceKind::Lamp, kDesk, "desk", ""},
                                     {zapisim::DeviceKind::Lamp, kShelf, "shelf", ""}},
                                    error))
            << error;
        // From here on time passes only through advanceClock, which makes the moment of each step
        // exact.
        zapisim::useManualClock(1000);
        session_ = std::make_unique<lamps::LampSession>();
        ASSERT_EQ(session_->Open(error), 0) << error;
        mivra::UpdateDeviceList(error);
        // The colours are written before the runner exists, so they are what every effect finds as
        // the colour before.
        for (const std::string &serial : {kDesk, kShelf})
            for (int led = 1; led <= 2; ++led)
                ASSERT_EQ(mivra::FindColorLed(mivra::LampLedName(serial, led))
                              ->SetHslColor(kBefore[led - 1]),
                          0);
        zapisim::advanceClock(10);
        runner_ = std::make_unique<lamps::EffectRunner>(*session_);
    }
    // The runner was built on the session, so it has to go first.
    void TearDown() override {
        runner_.reset();
        session_.reset();
        zapisim::reset();
    }
    // LEDs are numbered from 1, the simulator's array from 0.
    static int32_t Hsl(const std::string &serial, int led) {
        return zapisim::lampState(serial)->led[led - 1].hslColor;
    }
    // Steps as the timer would, `ms` of the manual clock at a time, until nothing runs.
    void RunOut(int64_t limitMs = 100000) {
        // Returns at once when nothing runs. The limit ends the loop for an effect that runs until
        // stopped, without failing the test, so callers check the outcome themselves.
        for (int64_t spent = 0; runner_->AnyRunning() && spent < limitMs; spent += 5) {
            zapisim::advanceClock(5);
            runner_->StepNow();
        }
    }
    static lamps::Request Named(lamps::Command command, std::vector<std::string> names) {
        lamps::Request request;
        request.command = command;
        request.lamps = std::move(names);
        return request;
    }

    static inline QCoreApplication *app_ = nullptr;
    std::unique_ptr<lamps::LampSession> session_;
    std::unique_ptr<lamps::EffectRunner> runner_;
};

TEST_F(Runner, EverySubscriberHearsEachEventAndOneThatLeftHearsNoMore) {
    std::vector<std::string> first, second;
    // Declared before subscribing because the first callback resets b. Standing after the two
    // vectors, they are also destroyed before them, so no callback outlives what it writes to.
    lamps::EffectRunner::Subscription a, b;
    a = runner_->Subscribe({.stepped =
                                [&](const std::string &serial, int led, const lamps::LedWrite &) {
                                    first.push_back(serial + "/" + std::to_string(led));
                                    // b subscribed after a, so it leaves before its own turn for
                                    // this very event; the test wants it to miss even that one.
                                    b.Reset(); // the other leaves while this one is told
                                },
                            .started = {},
                            .ledEnded = {},
                            .over = [&](const lamps::EffectOver &) { first.push_back("over"); }});
    b = runner_->Subscribe({.stepped = [&](const std::string &, int,
                                           const lamps::LedWrite &) { second.push_back("step"); },
                            .started = {},
                            .ledEnded = {},
                            .over = {}});
    // One blink of 40 ms on LED 1 alone, which has an end, so RunOut finishes with the runner
    // idle.
    const lamps::EffectStart start = runner_->Start({kDesk}, 1, EffectPlan::Blink(1, 40), kRed);
    ASSERT_EQ(start.started.size(), 1u);
    RunOut();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), kDesk + "/1");
    EXPECT_EQ(first.back(), "over");
    EXPECT_TRUE(second.empty()) << "a subscriber that left was told";
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
}

TEST_F(Runner, ALampPulledOutEndsItsEffectAndTheOthersGoOn) {
    std::vector<lamps::LedEffectEnded> ended;
    const lamps::EffectRunner::Subscription s =
        runner_->Subscribe({.stepped = {},
                            .started = {},
                            .ledEnded = [&](const lamps::LedEffectEnded &e) { ended.push_back(e); },
                            .over = {}});
    // LED 0 stands for both LEDs of a lamp, so four effects run here, and 0 times keeps them
    // running.
    runner_->Start({kDesk, kShelf}, 0, EffectPlan::Pulse(0, 200), kRed);
    zapisim::advanceClock(30);
    runner_->StepNow();
    std::string error;
    ASSERT_TRUE(zapisim::unplug(kDesk, error)) << error;
    // The runner learns of the missing lamp through this update; no further step is made before
    // the ends are checked.
    mivra::UpdateDeviceList(error);
    // One event for each LED of the lamp pulled out, and none for the shelf lamp.
    ASSERT_EQ(ended.size(), 2u);
    for (const lamps::LedEffectEnded &e : ended) {
        EXPECT_EQ(e.serial, kDesk);
        EXPECT_EQ(e.end, EffectEnd::LampGone);
    }
    EXPECT_TRUE(runner_->Running(kShelf, 1));
    EXPECT_TRUE(runner_->Running(kShelf, 2));
}

// The set goes through lamps::Run, which is not handed the runner, and must still end the effects
// on that lamp. Both LEDs report Replaced, and the colour before is not put back over the new one.
TEST_F(Runner, APlainSetEndsTheEffectForGoodAndItsColourStays) {
    std::vector<EffectEnd> ends;
    const lamps::EffectRunner::Subscription s = runner_->Subscribe(
        {.stepped = {},
         .started = {},
         .ledEnded = [&](const lamps::LedEffectEnded &e) { ends.push_back(e.end); },
         .over = {}});
    runner_->Start({kDesk}, 0, EffectPlan::Pulse(0, 200), kRed);
    zapisim::advanceClock(50);
    runner_->StepNow();
    lamps::Request set = Named(lamps::Command::Set, {"desk"});
    std::string error;
    set.colour = lamps::ColourArgument::Parse("hsl(10,20,30)", error);
    ASSERT_EQ(lamps::Run(set).status, lamps::kDone);
    EXPECT_FALSE(runner_->AnyRunning());
    EXPECT_EQ(ends, (std::vector<EffectEnd>{EffectEnd::Replaced, EffectEnd::Replaced}));
    RunOut();
    // The three numbers of hsl(10,20,30) are the three bytes: 0x0A, 0x14 and 0x1E.
    EXPECT_EQ(Hsl(kDesk, 1), 0x0A141E);
    EXPECT_EQ(Hsl(kDesk, 2), 0x0A141E);
}

TEST_F(Runner, SaveDuringAnEffectKeepsTheColourBefore) {
    runner_->Start({kDesk}, 0, EffectPlan::Pulse(0, 200), kRed);
    zapisim::advanceClock(50);
    runner_->StepNow();
    // Without this the test would prove nothing: if the lamp still showed the colour before,
    // saving the shown colour would pass as well.
    ASSERT_NE(Hsl(kDesk, 1), kBefore[0]) << "the pulse has not moved the lamp";
    const lamps::Result saved = lamps::Run(Named(lamps::Command::Save, {"desk"}));
    ASSERT_EQ(saved.status, lamps::kDone);
    // The power-on colour is kept as RGB while kBefore is HSL, so it is converted before
    // comparing.
    EXPECT_EQ(zapisim::lampState(kDesk)->savedRgbColorAtPowerOn[0],
              lamps::LampHslToRgb(kBefore[0]));
    EXPECT_TRUE(runner_->Running(kDesk, 1)) << "save ended the effect";
}

TEST_F(Runner, StopPutsTheColourBeforeBackAndNoEffectIsANote) {
    // Only LED 2 gets the effect, so LED 1 shows whether the stop touches an LED that had none.
    runner_->Start({kDesk}, 2, EffectPlan::Blink(0, 100), kRed);
    zapisim::advanceClock(5);
    runner_->StepNow();
    lamps::Request stop = Named(lamps::Command::Stop, {"desk", "shelf"});
    const lamps::Result result = lamps::Run(stop);
    EXPECT_EQ(result.status, lamps::kDone);
    // One note per lamp in the order they were named. Having nothing to stop is no failure: the
    // status stays kDone.
    ASSERT_EQ(result.notes.size(), 2u);
    EXPECT_NE(result.notes[0].find("stopped"), std::string::npos) << result.notes[0];
    EXPECT_NE(result.notes[1].find("no effect runs there"), std::string::npos) << result.notes[1];
    // Steps on until the runner is idle, so that the colour before is back when the LEDs are read.
    RunOut();
    EXPECT_EQ(Hsl(kDesk, 2), kBefore[1]);
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
}

} // namespace

namespace {

class Waiting : public Runner {
protected:
    // Builds a red blink as the command line would ask for it, at 40 ms; 0 times runs until it is
    // stopped.
    static lamps::Request Blink(std::vector<std::string> names, int times) {
        lamps::Request request = Named(lamps::Command::Blink, std::move(names));
        std::string error;
        request.colour = lamps::ColourArgument::Parse("red", error);
        request.times = times;
        request.ms = 40;
        return request;
    }
};

// What the tool prints both ways: a lamp whose colour before cannot be read gets nothing
// (status 1 and a line why), the other one its effect and its colour back.
TEST_F(Waiting, ALampThatCannotBeReadGetsNothingAndTheResultSaysWhy) {
    // The desk lamp answers with a server error, so its colour before cannot be read and there
    // would be nothing to put back.
    zapisim::answerRaw(kDesk, "HTTP/1.1 500 Broken\r\n\r\n", 2);
    bool over = false;
    lamps::EffectWait wait(*runner_, Blink({kDesk, kShelf}, 1), {}, [&over] { over = true; });
    RunOut();
    // Lets Qt deliver anything still queued, so the callback has had its chance before over is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(wait.Over());
    EXPECT_TRUE(over) << "the end was not told";
    const lamps::Result result = wait.Outcome();
    EXPECT_EQ(result.status, lamps::kFailed);
    ASSERT_EQ(result.errors.size(), 1u);
    // rfind with position 0 matches only at the start, so the message must begin with this text
    // and may go on with details.
    EXPECT_EQ(result.errors[0].rfind(kDesk + ": nothing started: LED 1's colour cannot be read", 0),
              0u)
        << result.errors[0];
    // Two entries for the shelf lamp's two LEDs, each with the value it ended on: the colour
    // before and not the red of the blink.
    ASSERT_EQ(result.written.size(), 2u);
    for (const lamps::Written &w : result.written) {
        EXPECT_EQ(w.serial, kShelf);
        EXPECT_EQ(w.attribute, "hslColor");
        EXPECT_EQ(w.value, kBefore[w.led - 1]);
    }
    zapisim::clearRawAnswers(kDesk);
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
    EXPECT_EQ(Hsl(kShelf, 1), kBefore[0]);
}

TEST_F(Waiting, ALampPulledOutFailsTheWaitAndNamesIt) {
    lamps::EffectWait wait(*runner_, Blink({"desk", "shelf"}, 0), {}, {});
    zapisim::advanceClock(10);
    runner_->StepNow();
    std::string error;
    ASSERT_TRUE(zapisim::unplug(kDesk, error)) << error;
    mivra::UpdateDeviceList(error);
    // The wait covers both lamps and is over only when the last effect has ended.
    EXPECT_FALSE(wait.Over()) << "the other lamp's effect ended too";
    runner_->Stop(kShelf, 0);
    RunOut();
    ASSERT_TRUE(wait.Over());
    const lamps::Result result = wait.Outcome();
    // One lost lamp fails the whole result, although the other lamp was stopped in good order and
    // gets only a note.
    EXPECT_EQ(result.status, lamps::kFailed);
    ASSERT_EQ(result.errors.size(), 1u);
    // LEDs of one lamp that ended the same way share a line, and the lamp is named by its serial
    // even though the request said "desk".
    EXPECT_EQ(result.errors[0],
              kDesk + ": LED 1, 2: blink ended: the lamp is gone (the lamp was pulled out)");
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_EQ(result.notes[0], kShelf + ": LED 1, 2: blink stopped; the colour before is back");
    EXPECT_EQ(Hsl(kShelf, 2), kBefore[1]);
}

// A client that hangs up stops its effect: the colours before come back.
TEST_F(Waiting, AHangUpPutsTheColoursBeforeBack) {
    lamps::EffectWait wait(*runner_, Blink({"desk"}, 0), {}, {});
    zapisim::advanceClock(10);
    runner_->StepNow();
    // Makes sure the blink has changed the lamp, since otherwise there would be nothing to put
    // back.
    ASSERT_NE(Hsl(kDesk, 1), kBefore[0]);
    // The blink has no end of its own, so only the hang-up can let RunOut finish and the wait be
    // over.
    wait.HangUp();
    RunOut();
    EXPECT_TRUE(wait.Over());
    EXPECT_EQ(Hsl(kDesk, 1), kBefore[0]);
    EXPECT_EQ(Hsl(kDesk, 2), kBefore[1]);
}

} // namespace
