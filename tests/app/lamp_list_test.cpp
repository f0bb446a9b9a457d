// The lamp list: which modules are listed, their labels, the status line, the choice.
#include "app_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <ostream>

namespace {

using zapisim::DeviceKind;
using zapisim::DeviceSpec;

class LampList : public AppTest {};

// The rejected serials fail in different ways: one matches except for lower case, so the
// comparison is case sensitive; one stops at ZHUELMP, short of the 1 that follows in the listed
// serial; the last two differ earlier.
TEST_F(LampList, ListsOnlySerialsThatBeginWithTheLampPrefix) {
    Open({Lamp("ZHUELMP1-00001"),
          {DeviceKind::Sensor, "zhuelmp1-00002", "", ""},
          {DeviceKind::Sensor, "ZHUELMP", "", ""},
          {DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""},
          {DeviceKind::Sensor, "ZHUTEMP1-00003", "", ""}});
    EXPECT_EQ(Entries(), QStringList{"ZHUELMP1-00001"});
}

TEST_F(LampList, SkipsAModuleWhoseSerialCannotBeRead) {
    // Open is not used because the garbage answer has to be in place before the window's first
    // rebuild; Start leaves the window uncreated, so it is built by hand below.
    Start({Lamp("ZHUELMP1-00001"), Lamp("ZHUELMP1-00002")});
    // Before any arrival the serial has to be loaded, and this lamp answers garbage.
    zapisim::answerRaw("ZHUELMP1-00002", "garbage", -1);
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->RefreshDeviceList();
    EXPECT_EQ(Entries(), QStringList{"ZHUELMP1-00001"});
    // Two lamps are plugged in, but the count follows the entries shown, so the unreadable one is
    // left out of it.
    EXPECT_EQ(form_->StatusBar1->PanelText(), QStringLiteral("One device connected"));
}

TEST_F(LampList, LabelsCarryTheLogicalNameWhenThereIsOne) {
    Open({Lamp("ZHUELMP1-00001", "desk"), Lamp("ZHUELMP1-00002"), Lamp("ZHUELMP1-00003", "shelf")});
    EXPECT_EQ(Entries(),
              (QStringList{"ZHUELMP1-00001 (desk)", "ZHUELMP1-00002", "ZHUELMP1-00003 (shelf)"}));
    // A listed lamp whose name cannot be loaded this time keeps its entry (a new one would
    // show the invalid text, see the heal tests).
    Expire();
    zapisim::answerRaw("ZHUELMP1-00003", "garbage", -1);
    form_->RefreshDeviceList();
    EXPECT_EQ(Entries(),
              (QStringList{"ZHUELMP1-00001 (desk)", "ZHUELMP1-00002", "ZHUELMP1-00003 (shelf)"}));
}

struct StatusCase {
    const char *label;
    std::vector<DeviceSpec> bus;
    // Expected entries in the list, not modules on the bus: the case "three" has four modules, one
    // of them a hub.
    int lamps;
    const char *status;
};
// Test lists show the case by its label.
void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.label;
}

class StatusLine : public AppTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLine, CountsTheListedLampsAndEnablesTheControls) {
    Open(GetParam().bus);
    // Taken from the expected count rather than from the window, so a wrong list cannot make the
    // enabled checks agree with it.
    const bool any = GetParam().lamps > 0;
    EXPECT_EQ(form_->ComboBox1->count(), GetParam().lamps);
    EXPECT_EQ(form_->StatusBar1->PanelText(), QString::fromLatin1(GetParam().status));
    EXPECT_EQ(form_->ComboBox1->isEnabled(), any);
    EXPECT_EQ(form_->ComboBox1->currentIndex(), any ? 0 : -1);
    // The element type is spelled out because the pointers are of different widget classes, and a
    // bare braced list would have no single type to deduce.
    for (QWidget *w : std::initializer_list<QWidget *>{
             form_->Label2, form_->Label3, form_->Label4, form_->Image1, form_->saveBtn,
             form_->HTrackBar, form_->STrackBar, form_->LTrackBar})
        EXPECT_EQ(w->isEnabled(), any) << w->objectName().toStdString();
    EXPECT_TRUE(form_->Label1->isEnabled());
    EXPECT_TRUE(form_->StatusBar1->isEnabled());
    if (!any) {
        // Pixel (10, 10) lies inside the frame and off the diagonal cross, so it shows the plain
        // silver of the no-lamp picture.
        EXPECT_EQ(form_->Image1->Picture().pixel(10, 10), qRgb(192, 192, 192));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lamps, StatusLine,
    ::testing::Values(StatusCase{"none",
                                 {{DeviceKind::Sensor, "ZHUTEMP1-00003", "", ""}},
                                 0,
                                 "No Mivra-Color connected"},
                      StatusCase{"one", {Lamp("ZHUELMP1-00001")}, 1, "One device connected"},
                      StatusCase{"three",
                                 {Lamp("ZHUELMP1-00001"),
                                  {DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""},
                                  Lamp("ZHUELMP1-00002", "", "ZHUBHUB1-0001C"),
                                  Lamp("ZHUELMP1-00003")},
                                 3,
                                 "3 devices connected"}),
    CaseLabel());

TEST_F(LampList, KeepsTheChoiceWhereverItMovesAndFallsBackToTheFirst) {
    Open({Lamp("ZHUELMP1-0000A"), Lamp("ZHUELMP1-0000B"), Lamp("ZHUELMP1-0000C")});
    form_->ComboBox1->setCurrentIndex(2);
    // Identifies the choice by serial, since its index shifts as lamps come and go; with no module
    // chosen it gives "none" instead of following a null pointer.
    const auto chosen = [this] {
        mivra::TZModule *module = form_->ChosenModule();
        return module ? module->GetSerialNumber() : std::string("none");
    };
    ASSERT_EQ(chosen(), "ZHUELMP1-0000C");

    std::string error;
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-0000A", error)) << error;
    UpdateDevices();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000B", "ZHUELMP1-0000C"}));
    EXPECT_EQ(chosen(), "ZHUELMP1-0000C");
    // C was at index 2 of A, B, C; with A gone the same lamp sits at 1, so the choice is kept by
    // lamp and not by position.
    EXPECT_EQ(form_->ComboBox1->currentIndex(), 1);

    ASSERT_TRUE(zapisim::plug(Lamp("ZHUELMP1-0000A"), error)) << error;
    UpdateDevices();
    EXPECT_EQ(form_->ComboBox1->count(), 3);
    EXPECT_EQ(chosen(), "ZHUELMP1-0000C");

    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-0000C", error)) << error;
    UpdateDevices();
    EXPECT_EQ(form_->ComboBox1->count(), 2);
    // The chosen lamp itself is gone now, so the choice falls to index 0 rather than to none.
    EXPECT_EQ(form_->ComboBox1->currentIndex(), 0);
    EXPECT_EQ(form_->StatusBar1->PanelText(), QStringLiteral("2 devices connected"));
}

TEST_F(LampList, DeviceListChangedWithoutAWindowDoesNothing) {
    Start({Lamp("ZHUELMP1-00001")});
    ASSERT_EQ(Form1, nullptr);
    TForm1::DeviceListChanged(nullptr);
    // An empty request log shows that the call returned without asking the lamp for anything;
    // Start must not have sent requests either.
    EXPECT_TRUE(zapisim::requests("ZHUELMP1-00001").empty());
}

} // namespace
