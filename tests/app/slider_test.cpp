// When the sliders notify: at every user action, also at a thumb already at its end, and at
// a move by the program only when the position changes; once per action, never twice.
#include "app_fixture.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace {

const std::string kLamp = "ZHUELMP1-00001";

int32_t Pack(int h, int s, int l) {
    return h << 16 | s << 8 | l;
}

struct ActionCase {
    const char *label;
    int start; // luminance before the action
    QAbstractSlider::SliderAction action;
    int end; // luminance the action leaves and sends
};
void PrintTo(const ActionCase &c, std::ostream *os) {
    *os << c.label;
}

class UserAction : public AppTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(UserAction, SendsItsColourExactlyOnce) {
    const ActionCase &c = GetParam();
    Open({Lamp(kLamp)});
    PlaceSliders(10, 20, c.start);
    Expire();
    zapisim::clearTraces();
    form_->LTrackBar->triggerAction(c.action);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(Pack(10, 20, c.end)));
    EXPECT_EQ(form_->LTrackBar->value(), c.end);
    EXPECT_EQ(LampHsl(kLamp, 1), Pack(10, 20, c.end));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, UserAction,
    ::testing::Values(ActionCase{"stepUp", 100, QAbstractSlider::SliderSingleStepAdd, 101},
                      ActionCase{"pageDown", 100, QAbstractSlider::SliderPageStepSub, 92},
                      ActionCase{"endAtTheEnd", 255, QAbstractSlider::SliderToMaximum, 255},
                      ActionCase{"homeAtTheStart", 0, QAbstractSlider::SliderToMinimum, 0},
                      ActionCase{"pageBeyondTheEnd", 255, QAbstractSlider::SliderPageStepAdd, 255},
                      ActionCase{"stepBelowTheStart", 0, QAbstractSlider::SliderSingleStepSub, 0},
                      ActionCase{"pageClipped", 250, QAbstractSlider::SliderPageStepAdd, 255}),
    CaseLabel());

// The keyboard, as a person uses it: End on a slider already at 255 still sends, so that
// another lamp just chosen can be given the sliders' colour.
TEST_F(AppTest, EndKeyAtTheEndSendsTheSlidersColourToTheNewlyChosenLamp) {
    const std::string other = "ZHUELMP1-00002";
    Open({Lamp(kLamp), Lamp(other)});
    PlaceSliders(10, 20, 255);
    form_->ComboBox1->setCurrentIndex(1);
    Expire();
    zapisim::clearTraces();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
    QCoreApplication::sendEvent(form_->LTrackBar, &press);
    EXPECT_EQ(SetRequests(other, "hslColor"), HslSend(Pack(10, 20, 255)));
    EXPECT_TRUE(SetRequests(kLamp).empty());
}

TEST_F(AppTest, ProgramMovesNotifyOnlyWhenThePositionChanges) {
    Open({Lamp(kLamp)});
    PlaceSliders(10, 20, 30);
    Expire();
    zapisim::clearTraces();
    form_->HTrackBar->setValue(10);
    form_->HTrackBar->setValue(300); // clipped to 255
    form_->HTrackBar->setValue(255);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), HslSend(Pack(255, 20, 30)));
}

// A user action that left the position unchanged must not swallow the program's next move.
TEST_F(AppTest, ProgramMoveAfterAnActionAtTheEndStillNotifies) {
    Open({Lamp(kLamp)});
    PlaceSliders(10, 20, 255);
    form_->LTrackBar->triggerAction(QAbstractSlider::SliderToMaximum);
    Expire();
    zapisim::clearTraces();
    form_->LTrackBar->setValue(40);
    form_->LTrackBar->setValue(255);
    EXPECT_EQ(SetRequests(kLamp, "hslColor"), [] {
        auto all = HslSend(Pack(10, 20, 40));
        const auto back = HslSend(Pack(10, 20, 255));
        all.insert(all.end(), back.begin(), back.end());
        return all;
    }());
}

} // namespace
