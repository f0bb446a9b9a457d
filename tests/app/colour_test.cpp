// Colours between the window and the lamp: the read-back after a rebuild, slider moves,
// choosing another lamp, the save button and the timer.
#include "app_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <ostream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

extern "C" {
#include "zapi.h"
}

namespace {

const std::string kLamp = "ZHUELMP1-00001";

int32_t Pack(int h, int s, int l) {
    return h << 16 | s << 8 | l;
}

std::vector<SetRequest> Concat(std::initializer_list<std::vector<SetRequest>> parts) {
    std::vector<SetRequest> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---------------------------------------------------------------- read-back on rebuild

struct ReadBackCase {
    const char *label;
    int32_t sliders;
    int32_t led1; // the colour read back
    int32_t led2;
    bool sent; // both LEDs get the colour read, once
};
// Test lists show the case by its label.
void PrintTo(const ReadBackCase &c, std::ostream *os) {
    *os << c.label;
}

class ReadBack : public AppTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBack, SendsTheColourReadOnceAndNothingOnTheWay) {
    const ReadBackCase &c = GetParam();
    Open({Lamp(kLamp)});
    mivra::FindColorLed(kLamp + ".colorLed1")->SetHslColor(c.led1);
    mivra::FindColorLed(kLamp + ".colorLed2")->SetHslColor(c.led2);
    Expire();
    PlaceSliders(c.sliders >> 16, (c.sliders >> 8) & 0xFF, c.sliders & 0xFF);
    // Each slider notification would paint and send what the sliders hold at that moment.
    int notifications = 0;
    for (TTrackBar *bar : {form_->HTrackBar, form_->STrackBar, form_->LTrackBar})
        QObject::connect(bar, &TTrackBar::changed, [&notifications] { ++notifications; });
    zapisim::clearTraces();

    form_->RefreshDeviceList();

    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), c.sent ? HslSend(c.led1) : std::vector<SetRequest>{});
    // Both LEDs end on the first LED's colour, and so do the sliders and the preview.
    EXPECT_EQ(LampHsl(kLamp, 0), c.led1);
    EXPECT_EQ(LampHsl(kLamp, 1), c.sent ? c.led1 : c.led2);
    EXPECT_EQ(Pack(form_->HTrackBar->value(), form_->STrackBar->value(), form_->LTrackBar->value()),
              c.led1);
    EXPECT_EQ(form_->Image1->Picture().pixel(40, 40),
              ToQColor(HslToRgb(static_cast<uint32_t>(c.led1))).rgb());
}

INSTANTIATE_TEST_SUITE_P(
    Colours, ReadBack,
    ::testing::Values(
        // LED 2 keeps a colour of its own while LED 1 equals the sliders: nothing is sent.
        ReadBackCase{"same", Pack(50, 20, 30), Pack(50, 20, 30), Pack(1, 2, 3), false},
        ReadBackCase{"hueOnly", Pack(10, 20, 30), Pack(50, 20, 30), Pack(50, 20, 30), true},
        ReadBackCase{"luminanceOnly", Pack(50, 20, 30), Pack(50, 20, 31), Pack(50, 20, 30), true},
        ReadBackCase{"hueAndSaturation", Pack(10, 20, 30), Pack(50, 60, 30), Pack(1, 2, 3), true},
        ReadBackCase{"allThree", Pack(10, 20, 30), Pack(50, 60, 70), Pack(1, 2, 3), true},
        // A lamp that really is black is read as black, not as unknown.
        ReadBackCase{"black", Pack(10, 20, 30), 0, Pack(1, 2, 3), true}),
    CaseLabel());

// At opening the colour read goes back to the lamp once the first frame is painted, or at
// the first tick of a window not painted yet; a user's move before that sends its own.
TEST_F(AppTest, TheOpeningsColourGoesBackAfterTheFirstFrame) {
    const int32_t read = Pack(50, 60, 70), other = Pack(1, 2, 3);
    const auto start = [&] {
        Stop();
        zapisim::reset();
        zapisim::useManualClock(100000);
        Start({Lamp(kLamp)});
        mivra::FindColorLed(kLamp + ".colorLed1")->SetHslColor(read);
        mivra::FindColorLed(kLamp + ".colorLed2")->SetHslColor(other);
        Expire();
        zapisim::clearTraces();
        form_.reset(CreateForm1());
        Settle();
        EXPECT_EQ(
            Pack(form_->HTrackBar->value(), form_->STrackBar->value(), form_->LTrackBar->value()),
            read);
        EXPECT_TRUE(SetRequests(kLamp, "hslColor").empty());
    };

    // Shown as the program shows it: painted by the window system.
    start();
    form_->show();
    for (int pass = 0; pass < 100 && SetRequests(kLamp, "hslColor").empty(); ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(read));
    FirstFrame();
    form_->Timer1Timer(form_->Timer1);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(read)) << "once";
    EXPECT_EQ(LampHsl(kLamp, 1), read);

    start();
    form_->Timer1Timer(form_->Timer1);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(read));

    start();
    form_->LTrackBar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    FirstFrame();
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(read + 1));
}

// The window shows a colour the lamp already has without handing it back.
TEST_F(AppTest, ShowColorMovesTheSlidersAndPaintsButSendsNothing) {
    Open({Lamp(kLamp)});
    PlaceSliders(10, 20, 30);
    zapisim::clearTraces();

    form_->ShowColor(Pack(200, 100, 50));

    EXPECT_EQ(Pack(form_->HTrackBar->value(), form_->STrackBar->value(), form_->LTrackBar->value()),
              Pack(200, 100, 50));
    EXPECT_EQ(form_->Image1->Picture().pixel(40, 40),
              ToQColor(HslToRgb(static_cast<uint32_t>(Pack(200, 100, 50)))).rgb());
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 0u);
    // The sliders notify the user's next move as before.
    form_->LTrackBar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(Pack(200, 100, 51)));
}

// An answer that passes for the lamp's /api.json, with the given members in both LEDs.
std::string LampAnswer(const std::string &serial, const std::string &ledMembers) {
    return "HTTP/1.1 200 OK\r\n\r\n{\"module\":{\"serialNumber\":\"" + serial +
           "\",\"logicalName\":\"desk\"},\"colorLed1\":{" + ledMembers + "},\"colorLed2\":{" +
           ledMembers + "}}";
}

struct UnknownColourCase {
    const char *label;
    std::string answer;
    // Answers given so. The rebuild reads the name, then tests the lamp online; an answer
    // that is no HTTP at all is asked for twice each time.
    int count;
};
void PrintTo(const UnknownColourCase &c, std::ostream *os) {
    *os << c.label;
}

class UnknownColour : public AppTest, public ::testing::WithParamInterface<UnknownColourCase> {};

// A colour that could not be read is never sent: not as black (an offline lamp), not as
// white (a failed read), not as whatever an out-of-range answer would make of it.
TEST_P(UnknownColour, SendsNothingShowsNoColourAndReadsAgainAfterTheUpdate) {
    Open({Lamp(kLamp, "desk")});
    SetLampHsl(kLamp, Pack(100, 200, 50));
    form_->RefreshDeviceList();
    ASSERT_EQ(form_->HTrackBar->value(), 100);
    PlaceSliders(10, 20, 30);
    Expire();
    zapisim::answerRaw(kLamp, GetParam().answer, GetParam().count);
    zapisim::clearTraces();

    form_->RefreshDeviceList();

    EXPECT_TRUE(SetRequests(kLamp).empty());
    EXPECT_EQ(LampHsl(kLamp, 0), Pack(100, 200, 50));
    EXPECT_EQ(LampHsl(kLamp, 1), Pack(100, 200, 50));
    EXPECT_EQ(Pack(form_->HTrackBar->value(), form_->STrackBar->value(), form_->LTrackBar->value()),
              Pack(10, 20, 30));
    EXPECT_EQ(form_->Image1->Picture().pixel(10, 10), qRgb(192, 192, 192));
    EXPECT_EQ(Entries(), QStringList{"ZHUELMP1-00001 (desk)"});
    EXPECT_TRUE(form_->HealPending());

    // Once the lamp answers well, the next update reads its colour.
    zapisim::clearRawAnswers(kLamp);
    Expire();
    TickToUpdate();
    EXPECT_FALSE(form_->HealPending());
    EXPECT_EQ(Pack(form_->HTrackBar->value(), form_->STrackBar->value(), form_->LTrackBar->value()),
              Pack(100, 200, 50));
    EXPECT_EQ(form_->Image1->Picture().pixel(40, 40),
              ToQColor(HslToRgb(static_cast<uint32_t>(Pack(100, 200, 50)))).rgb());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnknownColour,
    ::testing::Values(
        UnknownColourCase{"unreadable", "garbage", 4},
        UnknownColourCase{"garbled", "HTTP/1.1 200 OK\r\n\r\n{\"module\":]", 2},
        UnknownColourCase{"ledsMissing",
                          "HTTP/1.1 200 OK\r\n\r\n{\"module\":{\"logicalName\":\"desk\"}}", -1},
        UnknownColourCase{"hslPastTheTop", LampAnswer(kLamp, "\"hslColor\":16777216"), -1},
        UnknownColourCase{"hslLargest", LampAnswer(kLamp, "\"hslColor\":2147483647"), -1},
        UnknownColourCase{"hslNegative", LampAnswer(kLamp, "\"hslColor\":-5"), -1},
        // Neither may the colour loaded before pass for it, nor a number wrapped to black.
        UnknownColourCase{"hslAsText", LampAnswer(kLamp, "\"hslColor\":\"0x123456\""), -1},
        UnknownColourCase{"hslWiderThan32Bits", LampAnswer(kLamp, "\"hslColor\":4294967296"), -1}),
    CaseLabel());

// ---------------------------------------------------------------- choosing and moving

TEST_F(AppTest, ChoosingAnotherLampSendsNothingUntilASliderMoves) {
    const std::string first = "ZHUELMP1-00A1F", second = "ZHUELMP1-00B2C";
    Open({Lamp(first, "desk"),
          {zapisim::DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""},
          Lamp(second, "", "ZHUBHUB1-0001C")});
    PlaceSliders(10, 20, 30);
    Expire();
    zapisim::clearTraces();

    form_->ComboBox1->setCurrentIndex(1);
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 0u);
    EXPECT_TRUE(zapisim::requests(first).empty());
    EXPECT_TRUE(zapisim::requests(second).empty());
    EXPECT_EQ(form_->HTrackBar->value(), 10);

    form_->HTrackBar->setValue(100);
    EXPECT_EQ(SetRequests(second, "hslColor"), HslSend(Pack(100, 20, 30)));
    EXPECT_TRUE(SetRequests(first).empty());
    EXPECT_EQ(LampHsl(second, 0), Pack(100, 20, 30));
    EXPECT_EQ(LampHsl(second, 1), Pack(100, 20, 30));
}

TEST_F(AppTest, EachSliderStepSendsItsColourAndPaintsIt) {
    Open({Lamp(kLamp)});
    PlaceSliders(0, 0, 0);
    zapisim::clearTraces();
    form_->STrackBar->setValue(255);
    form_->LTrackBar->setValue(128);
    form_->LTrackBar->setValue(128); // unchanged: no notification
    EXPECT_EQ(SetRequests(kLamp, "hslColor"),
              Concat({HslSend(Pack(0, 255, 0)), HslSend(Pack(0, 255, 128))}));
    EXPECT_EQ(form_->Image1->Picture().pixel(40, 40), qRgb(255, 1, 1));
}

TEST_F(AppTest, NoLampMeansSlidersAndButtonDoNothing) {
    Open({});
    form_->HTrackBarChange(nullptr);
    form_->SendColor(Pack(1, 2, 3));
    form_->saveBtnClick(nullptr);
    EXPECT_EQ(form_->ReadDeviceColor(), 0);
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 0u);
}

// ---------------------------------------------------------------- the save button

class SaveButton : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        Open({Lamp(kLamp)});
        form_->HTrackBar->setValue(85);
        form_->STrackBar->setValue(255);
        form_->LTrackBar->setValue(128);
        Expire();
        before_ = *zapisim::lampState(kLamp);
        zapisim::clearTraces();
    }
    zapisim::LampState before_;
};

TEST_F(SaveButton, StoresTheFirstLedsColourAndSavesTheSettings) {
    form_->saveBtn->click();
    const zapisim::LampState after = *zapisim::lampState(kLamp);
    char rgb[16];
    std::snprintf(rgb, sizeof rgb, "0x%06X", static_cast<unsigned>(before_.led[0].rgbColor));
    EXPECT_EQ(SetRequests(kLamp), (std::vector<SetRequest>{{"colorLed1", "rgbColorAtPowerOn", rgb},
                                                           {"module", "persistentSettings", "1"}}));
    EXPECT_EQ(after.saveCount, before_.saveCount + 1);
    EXPECT_EQ(after.savedRgbColorAtPowerOn[0], before_.led[0].rgbColor);
    EXPECT_EQ(after.savedRgbColorAtPowerOn[1], before_.savedRgbColorAtPowerOn[1]);
    EXPECT_EQ(after.led[1].rgbColorAtPowerOn, before_.led[1].rgbColorAtPowerOn);
}

TEST_F(SaveButton, DoesNothingForALampThatIsGone) {
    std::string error;
    ASSERT_TRUE(zapisim::unplug(kLamp, error)) << error;
    // Gone from the bus, but the removal not yet handed to the window.
    char message[ZAPI_ERRMSG_SIZE] = "";
    zapiUpdateDeviceList(message);
    form_->saveBtnClick(nullptr);
    EXPECT_TRUE(SetRequests(kLamp).empty());
    EXPECT_EQ(zapisim::lampState(kLamp)->saveCount, before_.saveCount);
}

struct UnsavableCase {
    const char *label;
    std::string answer;
};
void PrintTo(const UnsavableCase &c, std::ostream *os) {
    *os << c.label;
}

class SaveRefused : public SaveButton, public ::testing::WithParamInterface<UnsavableCase> {};

// Only a colour a lamp can have (0 to 0xFFFFFF) is ever stored as its start colour: -1 from
// a failed read would go out as 0xFFFFFFFF.
TEST_P(SaveRefused, WritesNothingAndSavesNothing) {
    zapisim::answerRaw(kLamp, GetParam().answer, -1);
    form_->saveBtnClick(nullptr);
    EXPECT_TRUE(SetRequests(kLamp).empty());
    const zapisim::LampState after = *zapisim::lampState(kLamp);
    EXPECT_EQ(after.saveCount, before_.saveCount);
    EXPECT_EQ(after.led[0].rgbColorAtPowerOn, before_.led[0].rgbColorAtPowerOn);
    EXPECT_EQ(after.savedRgbColorAtPowerOn[0], before_.savedRgbColorAtPowerOn[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SaveRefused,
    ::testing::Values(
        UnsavableCase{"ledsMissing", "HTTP/1.1 200 OK\r\n\r\n{\"module\":{\"logicalName\":\"\"}}"},
        UnsavableCase{"rgbPastTheTop", LampAnswer(kLamp, "\"rgbColor\":16777216")},
        UnsavableCase{"rgbLargest", LampAnswer(kLamp, "\"rgbColor\":2147483647")},
        UnsavableCase{"rgbWiderThan32Bits", LampAnswer(kLamp, "\"rgbColor\":4294967296")},
        UnsavableCase{"rgbAsText", LampAnswer(kLamp, "\"rgbColor\":\"0x00FF00\"")}),
    CaseLabel());

TEST_F(SaveButton, SavesNothingWhenThePowerOnColourCannotBeWritten) {
    // The read comes from the cache; the write is the request that fails.
    Expire();
    mivra::FindColorLed(kLamp + ".colorLed1")->GetRgbColor();
    mivra::FindModule(kLamp + ".module")->IsOnline();
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_IO_ERROR, "passing failure");
    form_->saveBtnClick(nullptr);
    EXPECT_EQ(zapisim::lampState(kLamp)->saveCount, before_.saveCount);
    EXPECT_TRUE(SetRequests(kLamp, "persistentSettings").empty());
}

// Without the LED unit there are no LED objects; nothing may be sent, and nothing crash.
TEST_F(AppTest, MissingLedsSendAndSaveNothing) {
    Open({Lamp(kLamp)});
    PlaceSliders(10, 20, 30);
    session_->EndLedUnit();
    Expire();
    zapisim::clearTraces();
    form_->HTrackBar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    form_->saveBtnClick(nullptr);
    EXPECT_EQ(form_->ReadDeviceColor(), TForm1::kUnknownColor);
    form_->RefreshDeviceList();
    EXPECT_TRUE(SetRequests(kLamp).empty());
    EXPECT_EQ(form_->HTrackBar->value(), 11);
}

// ---------------------------------------------------------------- the timer

TEST_F(AppTest, TimerUpdatesTheDeviceListOnEveryEleventhTick) {
    Open({Lamp(kLamp)});
    EXPECT_TRUE(form_->Timer1->isActive());
    EXPECT_EQ(form_->TickCounter, 0);
    zapisim::clearTraces();
    bool activeDuringUpdate = true;
    std::vector<int> updatedOn;
    for (int tick = 1; tick <= 33; ++tick) {
        const size_t before = zapisim::callCount("zapiUpdateDeviceList");
        if (tick == 22)
            zapisim::beforeNextCall("zapiUpdateDeviceList",
                                    [&] { activeDuringUpdate = form_->Timer1->isActive(); });
        const size_t pumped = zapisim::callCount("zapiHandleEvents");
        form_->Timer1Timer(form_->Timer1);
        if (zapisim::callCount("zapiUpdateDeviceList") > before) updatedOn.push_back(tick);
        // Every tick gives the access library its turn.
        EXPECT_GT(zapisim::callCount("zapiHandleEvents"), pumped) << tick;
        EXPECT_TRUE(form_->Timer1->isActive());
        EXPECT_EQ(form_->TickCounter, tick % 11);
    }
    EXPECT_EQ(updatedOn, (std::vector<int>{11, 22, 33}));
    EXPECT_FALSE(activeDuringUpdate);
}

// The stand-in's control channel is served at the next tick, not only at the next update.
TEST_F(AppTest, TheControlChannelIsAnsweredAtTheNextTick) {
    char dir[] = "/tmp/glimberry-tick-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string socket = std::string(dir) + "/zapi-sim.sock";
    Open({Lamp(kLamp)});
    std::string error;
    ASSERT_TRUE(zapisim::startControl(socket, error)) << error;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, "list\n", 5, MSG_NOSIGNAL), 5);
    form_->Timer1Timer(form_->Timer1);
    EXPECT_EQ(form_->TickCounter, 1);
    char answer[4096] = {};
    const ssize_t n = recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT);
    EXPECT_NE(std::string(answer, n > 0 ? size_t(n) : 0).find("ok 1 devices\n"), std::string::npos)
        << answer;
    close(fd);
    zapisim::stopControl();
    std::filesystem::remove_all(dir);
}

} // namespace
