// The start-up step and the program body run whole, in-process.
#include "app_fixture.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <ostream>

#include "program.h"

namespace {

// One failing start: `function` is made to fail once with `code` and `reason`, and `text` is the
// whole message that must then be shown.
struct FailureCase {
    const char *label;
    const char *function;
    int32_t code;
    const char *reason;
    const char *text;
};
// Test lists show the case by its label.
void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.label;
}

class StartupFailure : public AppTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // Drops every MetaCall event still posted to the application object, whoever posted it, and
    // only then lets the base class tear down.
    void TearDown() override {
        // The quit request is for a message loop this test does not run.
        QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall);
        AppTest::TearDown();
    }
};

// The failure has to be set before Start, because the call it hits happens during start-up.
// Comparing with a one-element vector also catches a message shown twice.
TEST_P(StartupFailure, ShowsTheReasonAndSwitchesExceptionsOff) {
    zapisim::failNextCalls(GetParam().function, 1, GetParam().code, GetParam().reason);
    Start({Lamp("ZHUELMP1-00001")});
    EXPECT_EQ(ShownStartupErrors, std::vector<QString>{QString::fromLatin1(GetParam().text)});
    EXPECT_TRUE(mivra::ExceptionsDisabled);
}

// The text is a fixed prefix plus the reason; the code does not appear in it. An empty reason
// leaves the prefix with its trailing blank.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StartupFailure,
    ::testing::Values(FailureCase{"emptyReason", "zapiRegisterHub", -10, "",
                                  "Mivra-api init failed: "},
                      FailureCase{"hubRefused", "zapiRegisterHub", -10, "unsupported hub",
                                  "Mivra-api init failed: unsupported hub"},
                      FailureCase{"libraryDown", "zapiInitAPI", -11, "bus description: bad",
                                  "Mivra-api init failed: bus description: bad"}),
    CaseLabel());

// ExceptionsDisabled is expected here as after a failure, so ApiInitialized is the flag that tells
// a good start.
TEST_F(AppTest, SuccessfulStartShowsNoBox) {
    Start({Lamp("ZHUELMP1-00001")});
    EXPECT_TRUE(ShownStartupErrors.empty());
    EXPECT_TRUE(mivra::ExceptionsDisabled);
    EXPECT_TRUE(mivra::ApiInitialized);
}

// The box is built and inspected without being shown, so no message loop is needed.
TEST(StartupErrorBox, IsModalWithCaptionErrorOkOnlyAndNoIcon) {
    const std::unique_ptr<QMessageBox> box = MakeStartupErrorBox("Mivra-api init failed: x");
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Error"));
    EXPECT_EQ(box->text(), QStringLiteral("Mivra-api init failed: x"));
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(box->isModal());
}

// Notes whether the window was up while the message loop handled events.
class WindowProbe : public QObject {
public:
    // Latches: once the window was seen, it stays true. listDisabled instead follows the latest
    // event handled while the window was visible.
    bool windowShown = false;
    bool listDisabled = false;

protected:
    // Installed on the application object, it sees events from before the window exists and after
    // it is gone, hence the null test. Returning false lets each event go on to its receiver.
    bool eventFilter(QObject *, QEvent *) override {
        if (Form1 != nullptr && Form1->isVisible()) {
            windowShown = true;
            listDisabled = !Form1->ComboBox1->isEnabled();
        }
        return false;
    }
};

TEST_F(AppTest, ProgramEndsByItselfAfterAFailedStart) {
    zapisim::failNextCalls("zapiRegisterHub", 1, -10, "no hub");
    WindowProbe probe;
    qApp->installEventFilter(&probe);
    // Starts at a value that is neither success nor left to chance, so a run that sets nothing
    // cannot pass as a normal end.
    int exitCode = -1;
    EXPECT_TRUE(RunsToItsEnd(exitCode));
    qApp->removeEventFilter(&probe);
    // Ended by the failure, not closed by the user: whoever started it can tell.
    EXPECT_EQ(exitCode, kFailedStartStatus);
    // Guards the constant itself: the comparison above would still hold if kFailedStartStatus were
    // 0.
    EXPECT_NE(exitCode, 0);
    EXPECT_EQ(ShownStartupErrors, std::vector<QString>{"Mivra-api init failed: no hub"});
    // The window still came up, without lamps, before the loop took the quit request.
    EXPECT_TRUE(probe.windowShown);
    EXPECT_TRUE(probe.listDisabled);
    EXPECT_EQ(Form1, nullptr);
}

TEST_F(AppTest, ProgramOpensTheWindowWithTheDefaultLampsAndClosesNormally) {
    QStringList listed;
    QString status;
    // Fires once the message loop runs. Capturing by reference works because the loop ends before
    // this function does. Without a window the lists stay empty and the checks below fail.
    QTimer::singleShot(0, [&] {
        if (Form1 == nullptr) return;
        for (int i = 0; i < Form1->ComboBox1->count(); ++i)
            listed << Form1->ComboBox1->itemText(i);
        status = Form1->StatusBar1->PanelText();
        Form1->close();
    });
    int exitCode = -1;
    EXPECT_TRUE(RunsToItsEnd(exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(ShownStartupErrors.empty());
    // A lamp with a logical name shows it in brackets; one without shows the bare serial.
    EXPECT_EQ(listed, (QStringList{"ZHUELMP1-00A1F (desk)", "ZHUELMP1-00B2C"}));
    EXPECT_EQ(status, QStringLiteral("2 devices connected"));
}

} // namespace
