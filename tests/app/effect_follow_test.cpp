// An effect on the chosen lamp in the window: the sliders and preview follow its steps without
// sending anything back, a user's move ends it, a rebuild leaves it alone, and save keeps the
// colour before. On the manual clock, the runner's steps run by hand.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QWindow>

#include "app_fixture.h"

namespace {

const std::string kDesk = "ZHUELMP1-00001"; // the lamp the window opens on
const std::string kOther = "ZHUELMP1-00002";
constexpr int32_t kBefore = 0x0A6478; // the desk lamp's colour before every effect
constexpr int32_t kOtherBefore = 0x501E3C;
const lamps::Colour kRed{lamps::Colour::Form::Rgb, 0xFF0000};
const lamps::Colour kBlue{lamps::Colour::Form::Rgb, 0x0000FF};

// Two RGB colours a lamp could show for one RGB write: the lamp's own HSL for an RGB colour
// it cannot hold exactly is known only to the lamp, and the window does not ask it during an
// effect.
::testing::AssertionResult Near(int32_t a, int32_t b) {
    for (int shift = 0; shift <= 16; shift += 8)
        if (std::abs((a >> shift & 0xFF) - (b >> shift & 0xFF)) > 2)
            return ::testing::AssertionFailure()
                   << lamps::RgbText(a) << " is not near " << lamps::RgbText(b);
    return ::testing::AssertionSuccess();
}

class EffectFollow : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        withEffects_ = true;
    }
    void TearDown() override {
        heard_.Reset();
        AppTest::TearDown();
    }

    // Both lamps at their colours before, the window showing the desk lamp's, every trace
    // cleared, and every step and end the runner tells heard.
    void OpenOnColours() {
        Open({Lamp(kDesk), Lamp(kOther)});
        SetLampHsl(kDesk, kBefore);
        SetLampHsl(kOther, kOtherBefore);
        form_->RefreshDeviceList();
        ASSERT_EQ(Sliders(), kBefore);
        heard_ = runner_->Subscribe(
            {.stepped =
                 [this](const std::string &serial, int led, const lamps::LedWrite &write) {
                     steps_.emplace_back(serial, led, write);
                 },
             .started = {},
             .ledEnded = [this](const lamps::LedEffectEnded &e) { ends_.push_back(e); },
             .over = {}});
        Expire();
        zapisim::clearTraces();
    }

    void StepAfter(uint64_t ms) {
        zapisim::advanceClock(ms);
        runner_->StepNow();
    }
    void RunOut() {
        for (int step = 0; step < 200 && runner_->AnyRunning(); ++step)
            StepAfter(lamps::kEffectStepMs);
        ASSERT_FALSE(runner_->AnyRunning()) << "the effect never ended";
    }
    bool Running(const std::string &serial) const {
        return runner_->Running(serial, 1) || runner_->Running(serial, 2);
    }

    int32_t Sliders() const {
        return form_->HTrackBar->value() << 16 | form_->STrackBar->value() << 8 |
               form_->LTrackBar->value();
    }
    // The colour a packed HSL stands for on a lamp: two may stand for one.
    static int32_t Shows(int32_t hsl) { return lamps::LampHslToRgb(hsl); }
    uint32_t PreviewRgb() const { return form_->Image1->Picture().pixel(40, 30) & 0xFFFFFFu; }
    static uint32_t PreviewOf(int32_t hsl) {
        return QColor(ToQColor(HslToRgb(uint32_t(hsl)))).rgb() & 0xFFFFFFu;
    }

    // The writes the engine made to a lamp, as the lamp received them.
    std::vector<SetRequest> EngineWrites(const std::string &serial) const {
        std::vector<SetRequest> writes;
        for (const auto &[s, led, write] : steps_) {
            if (s != serial) continue;
            char value[16];
            std::snprintf(value, sizeof value, "0x%06X", unsigned(write.value));
            writes.push_back(
                {"colorLed" + std::to_string(led),
                 write.attribute == lamps::LedWrite::Attribute::Rgb ? "rgbColor" : "hslColor",
                 value});
        }
        return writes;
    }
    std::vector<std::tuple<std::string, int, lamps::EffectEnd>> Ends() const {
        std::vector<std::tuple<std::string, int, lamps::EffectEnd>> ends;
        for (const lamps::LedEffectEnded &e : ends_)
            ends.emplace_back(e.serial, e.led, e.end);
        return ends;
    }

    lamps::EffectRunner::Subscription heard_;
    std::vector<std::tuple<std::string, int, lamps::LedWrite>> steps_;
    std::vector<lamps::LedEffectEnded> ends_;
};

// ---------------------------------------------------------------- following

struct EndCase {
    const char *label;
    lamps::EffectPlan plan;
    int stopAfterSteps; // -1: runs out by itself
    bool endsOnBefore;  // else on the target, as a plain set
};

class FollowToTheEnd : public EffectFollow, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FollowToTheEnd, SlidersAndPreviewShowEachStepAndTheEndWithoutSendingAnything) {
    const EndCase &c = GetParam();
    OpenOnColours();
    runner_->Start({kDesk}, 0, c.plan, kRed);
    ASSERT_TRUE(Running(kDesk));
    int moves = 0;
    for (int step = 0; Running(kDesk) && step != c.stopAfterSteps && step < 200; ++step) {
        // What the lamp holds now, read from the stand-in, not through the library.
        ASSERT_TRUE(Near(Shows(Sliders()), Shows(LampHsl(kDesk, 0)))) << "step " << step;
        ASSERT_EQ(PreviewRgb(), PreviewOf(Sliders())) << "step " << step;
        if (Sliders() != kBefore) ++moves;
        StepAfter(lamps::kEffectStepMs);
    }
    // Stopped in the same millisecond as a step: its restore comes sooner than a step's time.
    if (Running(kDesk)) runner_->Stop(kDesk, 0);
    ASSERT_FALSE(Running(kDesk));
    EXPECT_GT(moves, 0) << "the sliders never moved";
    EXPECT_TRUE(Near(Shows(Sliders()), Shows(LampHsl(kDesk, 0))));
    EXPECT_EQ(PreviewRgb(), PreviewOf(Sliders()));
    if (c.endsOnBefore)
        EXPECT_EQ(Sliders(), kBefore); // exactly: a restore writes the packed HSL back
    else
        EXPECT_TRUE(Near(Shows(Sliders()), kRed.value));
    // Every request the lamps got is one of the engine's.
    EXPECT_EQ(SetRequests(kDesk), EngineWrites(kDesk));
    EXPECT_TRUE(SetRequests(kOther).empty());
    // Nothing left over for later either.
    const int32_t shown = Sliders();
    StepAfter(100);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Sliders(), shown);
    EXPECT_EQ(SetRequests(kDesk), EngineWrites(kDesk));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, FollowToTheEnd,
    ::testing::Values(EndCase{"pulseRunsOut", lamps::EffectPlan::Pulse(2, 200), -1, true},
                      EndCase{"blinkRunsOut", lamps::EffectPlan::Blink(2, 40), -1, true},
                      EndCase{"setForRunsOut", lamps::EffectPlan::Set(100, 40), -1, true},
                      EndCase{"fadeEndsOnTheColour", lamps::EffectPlan::Set(200), -1, false},
                      EndCase{"pulseStopped", lamps::EffectPlan::Pulse(0, 200), 4, true}),
    CaseLabel());

// A replacing effect's first step comes in the same millisecond as the last shown one: the
// sliders take it a step's time later, never faster than the steps go.
TEST_F(EffectFollow, SlidersMoveAtMostOnceAStep) {
    OpenOnColours();
    runner_->Start({kDesk}, 0, lamps::EffectPlan::Pulse(0, 200), kRed);
    StepAfter(lamps::kEffectStepMs);
    const int32_t shown = Sliders();
    ASSERT_TRUE(Near(Shows(shown), Shows(LampHsl(kDesk, 0))));
    runner_->Start({kDesk}, 0, lamps::EffectPlan::Set(0, 1000), kBlue);
    ASSERT_TRUE(Near(Shows(LampHsl(kDesk, 0)), kBlue.value)) << "no first step yet";
    EXPECT_EQ(Sliders(), shown);
    // The colour held has no step after its first: the window's own timer shows it, a step's
    // time later.
    QElapsedTimer waited;
    waited.start();
    while (Sliders() == shown && waited.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    EXPECT_GE(waited.elapsed(), lamps::kEffectStepMs / 2);
    EXPECT_TRUE(Near(Shows(Sliders()), kBlue.value));
    EXPECT_EQ(SetRequests(kDesk), EngineWrites(kDesk));
}

TEST_F(EffectFollow, AnEffectOnAnotherLampMovesNothing) {
    OpenOnColours();
    const uint32_t preview = PreviewRgb();
    runner_->Start({kOther}, 0, lamps::EffectPlan::Pulse(1, 200), kRed);
    for (int step = 0; step < 5; ++step) {
        StepAfter(lamps::kEffectStepMs);
        ASSERT_EQ(Sliders(), kBefore);
    }
    ASSERT_NE(LampHsl(kOther, 0), kOtherBefore) << "the pulse has not moved the other lamp";
    RunOut();
    EXPECT_EQ(Sliders(), kBefore);
    EXPECT_EQ(PreviewRgb(), preview);
    EXPECT_TRUE(SetRequests(kDesk).empty());
    EXPECT_EQ(SetRequests(kOther), EngineWrites(kOther));
}

// A runner made once the window is up: the window follows it from its timer's next tick.
TEST_F(EffectFollow, ARunnerMadeAfterTheWindowIsFollowedFromTheNextTick) {
    withEffects_ = false;
    Open({Lamp(kDesk)});
    runner_.emplace(*session_);
    form_->Timer1Timer(form_->Timer1);
    const int32_t before = Sliders();
    runner_->Start({kDesk}, 0, lamps::EffectPlan::Pulse(0, 200), kRed);
    StepAfter(lamps::kEffectStepMs * 3);
    ASSERT_NE(Shows(LampHsl(kDesk, 0)), Shows(before)) << "the pulse has not moved the lamp";
    EXPECT_TRUE(Near(Shows(Sliders()), Shows(LampHsl(kDesk, 0))));
}

// ---------------------------------------------------------------- the user's move

TEST_F(EffectFollow, ASliderMoveEndsTheEffectAndTheUsersColourStays) {
    OpenOnColours();
    runner_->Start({kDesk}, 0, lamps::EffectPlan::Pulse(0, 200), kRed);
    StepAfter(lamps::kEffectStepMs);
    StepAfter(lamps::kEffectStepMs);
    zapisim::clearTraces();
    form_->LTrackBar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int32_t chosen = Sliders();
    EXPECT_EQ(Ends(), (std::vector<std::tuple<std::string, int, lamps::EffectEnd>>{
                          {kDesk, 1, lamps::EffectEnd::UserMoved},
                          {kDesk, 2, lamps::EffectEnd::UserMoved}}));
    EXPECT_FALSE(Running(kDesk));
    // The window's own send, once, and nothing put back after it.
    EXPECT_EQ(SetRequests(kDesk), HslSend(chosen));
    for (int step = 0; step < 5; ++step)
        StepAfter(lamps::kEffectStepMs);
    EXPECT_EQ(SetRequests(kDesk), HslSend(chosen));
    EXPECT_EQ(LampHsl(kDesk, 0), chosen);
    EXPECT_EQ(LampHsl(kDesk, 1), chosen);
    EXPECT_EQ(Sliders(), chosen);
}

// An effect on LED 2 alone does not move the sliders (they show LED 1), but a move sends to
// both LEDs and so ends it too; an effect on another lamp goes on.
TEST_F(EffectFollow, ASliderMoveEndsAnEffectOnLedTwoAndLeavesOtherLampsAlone) {
    OpenOnColours();
    runner_->Start({kDesk}, 2, lamps::EffectPlan::Blink(0, 40), kRed);
    runner_->Start({kOther}, 0, lamps::EffectPlan::Blink(0, 40), kRed);
    StepAfter(lamps::kEffectStepMs);
    EXPECT_EQ(Sliders(), kBefore);
    form_->HTrackBar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(Ends(), (std::vector<std::tuple<std::string, int, lamps::EffectEnd>>{
                          {kDesk, 2, lamps::EffectEnd::UserMoved}}));
    EXPECT_TRUE(runner_->Running(kOther, 1));
    EXPECT_EQ(LampHsl(kDesk, 1), Sliders());
}

// ---------------------------------------------------------------- rebuild and save

class RebuildDuringAnEffect : public EffectFollow, public ::testing::WithParamInterface<int> {};

TEST_P(RebuildDuringAnEffect, SendsNothingToTheLamp) {
    const int led = GetParam();
    OpenOnColours();
    runner_->Start({kDesk}, led, lamps::EffectPlan::Pulse(0, 200), kRed);
    StepAfter(lamps::kEffectStepMs);
    StepAfter(lamps::kEffectStepMs);
    // Sliders away from the lamp's colour: a read-back would send it.
    PlaceSliders(1, 2, 3);
    Expire();
    const size_t before = SetRequests(kDesk).size();
    form_->RefreshDeviceList();
    EXPECT_EQ(SetRequests(kDesk).size(), before);
    EXPECT_TRUE(Running(kDesk));
    EXPECT_EQ(Sliders(), LampHsl(kDesk, 0)) << "the rebuild shows what it read";
    // And the steps go on from the engine alone.
    StepAfter(lamps::kEffectStepMs);
    EXPECT_EQ(SetRequests(kDesk), EngineWrites(kDesk));
}

INSTANTIATE_TEST_SUITE_P(Leds, RebuildDuringAnEffect, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &led) {
                             return "led" + std::to_string(led.param);
                         });

TEST_F(EffectFollow, UseAtStartupDuringAnEffectStoresTheColourBefore) {
    OpenOnColours();
    runner_->Start({kDesk}, 0, lamps::EffectPlan::Pulse(0, 200), kRed);
    StepAfter(lamps::kEffectStepMs * 3);
    ASSERT_NE(LampHsl(kDesk, 0), kBefore) << "the pulse has not moved the lamp";
    form_->saveBtn->click();
    EXPECT_EQ(zapisim::lampState(kDesk)->savedRgbColorAtPowerOn[0], lamps::LampHslToRgb(kBefore));
    EXPECT_TRUE(Running(kDesk)) << "save ended the effect";
}

// ---------------------------------------------------------------- under Xvfb

// Runs the event loop until `done` or `ms` have passed; whether it came.
bool LoopUntil(const std::function<bool()> &done, int ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// A tool run to its end, the event loop going on meanwhile; its exit status, or -1.
int RunTool(const QString &program, const QStringList &args) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, args);
    if (!tool.waitForStarted(5000)) return -1;
    if (!LoopUntil([&] { return tool.state() == QProcess::NotRunning; }, 20000)) {
        tool.kill();
        tool.waitForFinished();
        return -1;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

class EffectKeys : public EffectFollow {
protected:
    void SetUp() override {
        EffectFollow::SetUp();
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "needs an X server; runs as EffectKeys.UnderXvfb";
    }
};

TEST_F(EffectKeys, SlidersFollowAPulseAndAKeyPressEndsIt) {
    OpenOnColours();
    // The runner's timer fires on the event loop, and the steps go by the real clock.
    zapisim::useRealClock();
    form_->show();
    ASSERT_TRUE(LoopUntil(
        [&] { return form_->windowHandle() != nullptr && form_->windowHandle()->isExposed(); },
        5000));
    const QString window = QString::number(form_->winId());
    ASSERT_EQ(RunTool("xdotool", {"windowfocus", "--sync", window}), 0);
    form_->LTrackBar->setFocus();
    ASSERT_TRUE(LoopUntil([&] { return form_->LTrackBar->hasFocus(); }, 5000))
        << "the slider never took the focus";
    zapisim::clearTraces();
    steps_.clear();

    runner_->Start({kDesk}, 0, lamps::EffectPlan::Pulse(0, 400), kRed);
    std::vector<int32_t> seen;
    // Until ten colours were shown; a loaded machine may take longer than a quiet one.
    LoopUntil(
        [&] {
            if (seen.empty() || seen.back() != Sliders()) seen.push_back(Sliders());
            return seen.size() >= 10;
        },
        5000);
    ASSERT_TRUE(Running(kDesk));
    EXPECT_GE(seen.size(), 10u) << "the sliders did not follow the pulse";
    EXPECT_TRUE(Near(Shows(Sliders()), Shows(LampHsl(kDesk, 0))));
    EXPECT_EQ(PreviewRgb(), PreviewOf(Sliders()));
    EXPECT_EQ(SetRequests(kDesk), EngineWrites(kDesk)) << "the window sent something back";

    ASSERT_EQ(RunTool("xdotool", {"key", "--window", window, "Right"}), 0);
    ASSERT_TRUE(LoopUntil([&] { return !ends_.empty(); }, 5000)) << "the key press ended nothing";
    EXPECT_EQ(Ends(), (std::vector<std::tuple<std::string, int, lamps::EffectEnd>>{
                          {kDesk, 1, lamps::EffectEnd::UserMoved},
                          {kDesk, 2, lamps::EffectEnd::UserMoved}}));
    EXPECT_FALSE(Running(kDesk));
    const int32_t chosen = Sliders();
    const std::vector<SetRequest> sent = SetRequests(kDesk);
    // Ten steps' time later nothing more has gone out, and nothing was put back.
    LoopUntil([] { return false; }, 200);
    EXPECT_EQ(SetRequests(kDesk), sent);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<SetRequest>(sent.end() - 2, sent.end()), HslSend(chosen));
    EXPECT_EQ(LampHsl(kDesk, 0), chosen);
    EXPECT_EQ(LampHsl(kDesk, 1), chosen);
}

} // namespace
