// Plug events dispatched inside the library calls of a rebuild: the rebuild they ask for
// runs after it, and the list, the status line and the lamp agree with each other.
#include "app_fixture.h"

#include <functional>

namespace {

const std::string kA = "ZHUELMP1-0000A", kB = "ZHUELMP1-0000B", kC = "ZHUELMP1-0000C";

class NestedRefresh : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        Open({Lamp(kA, "one"), Lamp(kB, "two"), Lamp(kC, "three")});
        form_->ComboBox1->setCurrentIndex(2);
        Expire();
    }
    // Unplugs a lamp and lets the library hand the removal to the window at once, inside
    // whatever library call is running.
    static void UnplugNow(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::unplug(serial, error)) << error;
        std::string ignored;
        mivra::UpdateDeviceList(ignored);
    }
    void ExpectListed(const QStringList &entries, const std::string &chosen) {
        EXPECT_EQ(Entries(), entries);
        EXPECT_EQ(form_->StatusBar1->PanelText(),
                  entries.size() == 1 ? QStringLiteral("One device connected")
                                      : QString::number(entries.size()) + " devices connected");
        ASSERT_NE(form_->ChosenModule(), nullptr);
        EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), chosen);
    }
};

// The lamp being asked for its name vanishes; the library's own device-list refresh then
// dispatches the removal inside the rebuild that asked.
TEST_F(NestedRefresh, LampVanishingWhileItsNameIsReadIsNotListed) {
    zapisim::injectRequestFault(kB, zapisim::RequestFault::Vanish, 0);
    form_->RefreshDeviceList();
    Settle();
    ExpectListed({"ZHUELMP1-0000A (one)", "ZHUELMP1-0000C (three)"}, kC);
}

// A removal handled while the walk is between two modules lists no lamp twice.
TEST_F(NestedRefresh, RemovalBetweenTwoModulesListsNoLampTwice) {
    zapisim::beforeNextCall("zapiGetFunctionsByClass", [] {
        // The first call starts the walk; the second steps from the first lamp.
        zapisim::beforeNextCall("zapiGetFunctionsByClass", [] { UnplugNow(kB); });
    });
    form_->RefreshDeviceList();
    Settle();
    ExpectListed({"ZHUELMP1-0000A (one)", "ZHUELMP1-0000C (three)"}, kC);
}

// The chosen lamp goes while the window hands it back its colour: the rebuild after moves
// the sliders to the next lamp's colour, and the old lamp's colour never reaches the new lamp.
TEST_F(NestedRefresh, RemovalDuringTheReadBackLeavesTheNewLampsColour) {
    const int32_t colourA = 10 << 16 | 20 << 8 | 30, colourB = 200 << 16 | 150 << 8 | 100;
    form_->ComboBox1->setCurrentIndex(0);
    PlaceSliders(0, 0, 0);
    SetLampHsl(kA, colourA);
    SetLampHsl(kB, colourB);
    // The first request written once the sliders show A's colour is the send of it.
    std::function<void()> atTheSend = [&] {
        zapisim::beforeNextCall("zapiRequestWrite", [&] {
            if ((form_->HTrackBar->value() << 16 | form_->STrackBar->value() << 8 |
                 form_->LTrackBar->value()) == colourA)
                UnplugNow(kA);
            else
                atTheSend();
        });
    };
    atTheSend();
    zapisim::clearTraces();

    form_->RefreshDeviceList();
    Settle();

    ExpectListed({"ZHUELMP1-0000B (two)", "ZHUELMP1-0000C (three)"}, kB);
    EXPECT_EQ(LampHsl(kB, 0), colourB);
    EXPECT_EQ(LampHsl(kB, 1), colourB);
    EXPECT_EQ(SetRequests(kB, "hslColor"), HslSend(colourB));
    EXPECT_EQ(form_->HTrackBar->value() << 16 | form_->STrackBar->value() << 8 |
                  form_->LTrackBar->value(),
              colourB);
}

} // namespace
