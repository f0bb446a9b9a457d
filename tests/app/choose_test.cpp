// Choosing a lamp in the list: its colour comes into the sliders and the preview, nothing is
// sent; the next slider move and the save start from the colour shown. Once in the process,
// once on a real X server with real key presses (the "UnderXvfb" entry in the tests'
// CMakeLists).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindow>
#include <string>
#include <tuple>
#include <vector>

#include "app_fixture.h"

extern char **environ;

namespace {

const std::string kDesk = "ZHUELMP1-0000D";
const std::string kKitchen = "ZHUELMP1-0000K";

int32_t Pack(int h, int s, int l) {
    return h << 16 | s << 8 | l;
}
const int32_t kRed = Pack(0, 255, 127);
const int32_t kMagenta = Pack(213, 255, 127);

// What the preview paints for a packed HSL colour.
QRgb Shown(int32_t hsl) {
    return QColor(ToQColor(HslToRgb(static_cast<uint32_t>(hsl)))).rgb() & 0xFFFFFFu;
}

class LampChoice : public AppTest {
protected:
    // Desk (red) chosen, kitchen (magenta) second in the list; what the opening sent is gone
    // from the traces.
    void OpenDeskAndKitchen() {
        Start({Lamp(kDesk, "desk"), Lamp(kKitchen, "kitchen")});
        SetLampHsl(kDesk, kRed);
        SetLampHsl(kKitchen, kMagenta);
        form_.reset(CreateForm1());
        Settle();
        FirstFrame();
        ASSERT_EQ(form_->ComboBox1->currentIndex(), 0);
        ASSERT_EQ(Sliders(), kRed);
        Expire();
        zapisim::clearTraces();
    }
    int32_t Sliders() const {
        return form_->HTrackBar->value() << 16 | form_->STrackBar->value() << 8 |
               form_->LTrackBar->value();
    }
    QRgb Painted() const { return form_->Image1->Picture().pixel(40, 40) & 0xFFFFFFu; }
    QString Description() const {
        return QAccessible::queryAccessibleInterface(form_->Image1)->text(QAccessible::Description);
    }
    static void Press(QWidget *widget, Qt::Key key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &press);
    }
    bool NothingSent() const { return SetRequests(kDesk).empty() && SetRequests(kKitchen).empty(); }
    // The first LED's power-on colour kitchen saved, against what it shows and holds.
    void ExpectKitchenSavedWhatIsShown() {
        const zapisim::LampState kitchen = *zapisim::lampState(kKitchen);
        EXPECT_EQ(static_cast<QRgb>(kitchen.savedRgbColorAtPowerOn[0]), Painted());
        EXPECT_EQ(kitchen.savedRgbColorAtPowerOn[0], kitchen.led[0].rgbColor);
        EXPECT_TRUE(SetRequests(kDesk).empty());
    }
};

TEST_F(LampChoice, ShowsTheChosenLampsColourSendsNothingAndTheNextMoveStartsThere) {
    OpenDeskAndKitchen();
    Press(form_->ComboBox1, Qt::Key_Down); // as a person chooses with the keyboard
    ASSERT_EQ(form_->ComboBox1->currentIndex(), 1);
    EXPECT_EQ(Sliders(), kMagenta);
    EXPECT_EQ(Painted(), Shown(kMagenta));
    EXPECT_TRUE(NothingSent());
    // A rebuild later the window still agrees with the lamp, and sends nothing either.
    form_->RefreshDeviceList();
    EXPECT_TRUE(NothingSent());

    Press(form_->HTrackBar, Qt::Key_Right);
    EXPECT_EQ(SetRequests(kKitchen, "hslColor"), HslSend(Pack(214, 255, 127)));
    EXPECT_TRUE(SetRequests(kDesk).empty());
    EXPECT_EQ(LampHsl(kKitchen, 0), Pack(214, 255, 127));

    Expire();
    zapisim::clearTraces();
    form_->saveBtn->click();
    ExpectKitchenSavedWhatIsShown();

    // Back to desk: its red again, still nothing sent.
    zapisim::clearTraces();
    Expire();
    Press(form_->ComboBox1, Qt::Key_Up);
    EXPECT_EQ(Sliders(), kRed);
    EXPECT_TRUE(NothingSent());
}

struct UnreadableCase {
    const char *label;
    void (*make)(); // how kitchen's colour becomes unreadable
};
void PrintTo(const UnreadableCase &c, std::ostream *os) {
    *os << c.label;
}

class UnreadableChoice : public LampChoice, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableChoice, SaysColourUnknownKeepsTheSlidersAndTheNextMoveSendsFromThere) {
    OpenDeskAndKitchen();
    GetParam().make();
    Press(form_->ComboBox1, Qt::Key_Down);
    ASSERT_EQ(form_->ComboBox1->currentIndex(), 1);
    EXPECT_EQ(Description(), QStringLiteral("colour unknown"));
    EXPECT_EQ(Sliders(), kRed);
    EXPECT_TRUE(NothingSent());
    if (std::string(GetParam().label) == "unplugged") return; // nothing reaches it
    zapisim::clearRawAnswers(kKitchen);
    Press(form_->HTrackBar, Qt::Key_Right);
    EXPECT_EQ(SetRequests(kKitchen, "hslColor"), HslSend(Pack(1, 255, 127)));
    EXPECT_TRUE(SetRequests(kDesk).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnreadableChoice,
    ::testing::Values(UnreadableCase{"garbled",
                                     [] { zapisim::answerRaw(kKitchen, "garbage", -1); }},
                      UnreadableCase{"unplugged",
                                     [] {
                                         std::string error;
                                         // Gone, its removal not yet handed to the window.
                                         EXPECT_TRUE(zapisim::unplug(kKitchen, error)) << error;
                                         char message[ZAPI_ERRMSG_SIZE] = "";
                                         zapiUpdateDeviceList(message);
                                     }}),
    CaseLabel());

// ---- on a real X server: the keys a person presses, through the window system

// A command run to its end while the event loop keeps the window answering.
int RunWhileServing(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    QElapsedTimer waited;
    waited.start();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (waited.elapsed() > 10000) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // What the last key press queued (the send, the click) is handled before the checks.
    for (int round = 0; round < 20; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LampChoice, OnScreenChoosingKitchenShowsItsColourAndTheKeysSendAndSaveFromThere) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; run by the UnderXvfb entry";
    zapisim::useRealClock();
    OpenDeskAndKitchen();
    form_->show();
    QElapsedTimer waited;
    waited.start();
    while (!(form_->windowHandle() && form_->windowHandle()->isExposed()) &&
           waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(form_->windowHandle()->isExposed());
    const std::string window = std::to_string(form_->winId());
    // The list has the focus first (tab order 0); Down chooses the next entry.
    ASSERT_EQ(RunWhileServing({"xdotool", "windowfocus", "--sync", window}), 0);
    form_->ComboBox1->setFocus();
    zapisim::clearTraces();
    ASSERT_EQ(RunWhileServing({"xdotool", "key", "--delay", "50", "Down"}), 0);
    ASSERT_EQ(form_->ComboBox1->currentIndex(), 1);
    EXPECT_EQ(Sliders(), kMagenta);
    EXPECT_EQ(Painted(), Shown(kMagenta));
    EXPECT_TRUE(NothingSent());

    // Tab past the button to the hue slider, one step right.
    ASSERT_EQ(RunWhileServing({"xdotool", "key", "--delay", "50", "Tab", "Tab", "Right"}), 0);
    ASSERT_EQ(QApplication::focusWidget(), form_->HTrackBar);
    EXPECT_EQ(SetRequests(kKitchen, "hslColor"), HslSend(Pack(214, 255, 127)));
    EXPECT_TRUE(SetRequests(kDesk).empty());

    // Back to the button, pressed with the space bar.
    zapisim::clearTraces();
    ASSERT_EQ(RunWhileServing({"xdotool", "key", "--delay", "50", "shift+Tab", "space"}), 0);
    ASSERT_EQ(QApplication::focusWidget(), form_->saveBtn);
    ExpectKitchenSavedWhatIsShown();
}

} // namespace
