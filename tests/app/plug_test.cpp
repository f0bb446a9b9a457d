// Lamps plugged in and pulled out while the window runs its message loop.
#include "app_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace {

// The margin is for slow, loaded machines; with the timer sped up a pass takes milliseconds.
constexpr int kPatienceMs = 15000;

// Runs the message loop until `done` holds or the time is up.
bool RunLoopUntil(const std::function<bool()> &done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return done();
}

TEST_F(AppTest, ListFollowsPluggingAndUnpluggingWhileTheWindowRuns) {
    Open({Lamp("ZHUELMP1-00A1F", "desk")});
    // The real loop and timer, only faster: the eleventh tick still hands plug events over,
    // and the rebuild they ask for still comes from the loop.
    form_->Timer1->setInterval(1);
    form_->show();
    ASSERT_EQ(Entries(), QStringList{"ZHUELMP1-00A1F (desk)"});

    std::string error;
    ASSERT_TRUE(zapisim::plug(Lamp("ZHUELMP1-00C3D", "shelf"), error)) << error;
    // The timer hands plug events over on every eleventh 250 ms tick.
    EXPECT_TRUE(RunLoopUntil([this] { return form_->ComboBox1->count() == 2; }, kPatienceMs));
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-00A1F (desk)", "ZHUELMP1-00C3D (shelf)"}));
    EXPECT_EQ(form_->StatusBar1->PanelText(), QStringLiteral("2 devices connected"));

    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00A1F", error)) << error;
    EXPECT_TRUE(RunLoopUntil([this] { return form_->ComboBox1->count() == 1; }, kPatienceMs));
    EXPECT_EQ(Entries(), QStringList{"ZHUELMP1-00C3D (shelf)"});
    EXPECT_EQ(form_->StatusBar1->PanelText(), QStringLiteral("One device connected"));

    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00C3D", error)) << error;
    EXPECT_TRUE(RunLoopUntil([this] { return form_->ComboBox1->count() == 0; }, kPatienceMs));
    EXPECT_EQ(form_->StatusBar1->PanelText(), QStringLiteral("No Mivra-Color connected"));
    EXPECT_FALSE(form_->HTrackBar->isEnabled());
}

} // namespace
