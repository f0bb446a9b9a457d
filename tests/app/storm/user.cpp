// The storm's user: keys, clicks and drags on the sliders, a choice in the list, the save
// button.
#include "storm.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <algorithm>
#include <climits>

namespace storm {

// The caller works out where the thumb must land. The expectation is recorded before change()
// runs, because a write made inside it fires the hook, which may check requests before change()
// has returned.
void Storm::UserScroll(QSlider *bar, int predicted, const std::string &what,
                       const std::function<void()> &change) {
    const std::string chosen = ChosenSerial();
    const int32_t before = Shown();
    int32_t colour = before;
    const int shift = bar == form_->HTrackBar ? 16 : bar == form_->STrackBar ? 8 : 0;
    // Only the moved slider's byte is replaced: saturation moved to 0x40 turns 0x102030 into
    // 0x104030. predicted has to lie within 0 to 255, or it would spill into the neighbouring
    // byte.
    colour = (colour & ~(0xFF << shift)) | (predicted << shift);
    userColours_[chosen].insert(colour);
    // The thumb shows the new place before anything is told of it.
    shown_.push_back(colour);
    expectedUser_.emplace_back(chosen, colour);
    Log(what + " " + bar->objectName().toStdString() + " " + std::to_string(bar->sliderPosition()) +
        "->" + std::to_string(predicted) + " on \"" + chosen + "\"");
    change();
    RecordShown();
}

void Storm::DoUserMove(const Action &a) {
    QSlider *const bars[] = {form_->HTrackBar, form_->STrackBar, form_->LTrackBar};
    QSlider *bar = bars[a.r[0] % 3];
    const int position = bar->sliderPosition();
    const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    if (a.kind == Kind::Key) {
        struct KeyCase {
            Qt::Key key;
            const char *name;
            int delta; // INT_MIN: to the start, INT_MAX: to the end
        };
        const KeyCase keys[] = {{Qt::Key_Left, "Left", -1},      {Qt::Key_Right, "Right", 1},
                                {Qt::Key_Up, "Up", 1},           {Qt::Key_Down, "Down", -1},
                                {Qt::Key_PageUp, "PageUp", 8},   {Qt::Key_PageDown, "PageDown", -8},
                                {Qt::Key_Home, "Home", INT_MIN}, {Qt::Key_End, "End", INT_MAX}};
        const KeyCase &k = keys[a.r[1] % 8];
        if (!bar->isEnabled()) {
            // A disabled control takes no keys; nothing may happen.
            Log(std::string("key ") + k.name + " on a disabled slider");
            // The key is sent without UserScroll, so no colour is recorded as the user's for it.
            QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
            QApplication::sendEvent(bar, &press);
            return;
        }
        // INT_MIN and INT_MAX are sorted out before the addition, which could overflow with them.
        // Other moves stop at the ends: PageUp from 250 gives 258, clamped to 255.
        const int predicted = k.delta == INT_MIN   ? 0
                              : k.delta == INT_MAX ? 255
                                                   : clamp(position + k.delta);
        bar->setFocus();
        UserScroll(bar, predicted, std::string("key ") + k.name, [bar, &k] {
            QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
            // sendEvent delivers the key before it returns, so the event can live on the stack and
            // the slider has reacted by the time UserScroll records what is shown.
            QApplication::sendEvent(bar, &press);
            QKeyEvent release(QEvent::KeyRelease, k.key, Qt::NoModifier);
            QApplication::sendEvent(bar, &release);
        });
        return;
    }
    if (!bar->isEnabled()) {
        Log("slider disabled: no move");
        return;
    }
    if (a.kind == Kind::Trigger) {
        struct TriggerCase {
            QAbstractSlider::SliderAction action;
            const char *name;
            int delta;
        };
        const TriggerCase triggers[] = {{QAbstractSlider::SliderSingleStepAdd, "line up", 1},
                                        {QAbstractSlider::SliderSingleStepSub, "line down", -1},
                                        {QAbstractSlider::SliderPageStepAdd, "page up", 8},
                                        {QAbstractSlider::SliderPageStepSub, "page down", -8},
                                        {QAbstractSlider::SliderToMinimum, "to start", INT_MIN},
                                        {QAbstractSlider::SliderToMaximum, "to end", INT_MAX}};
        const TriggerCase &t = triggers[a.r[1] % 6];
        const int predicted = t.delta == INT_MIN   ? 0
                              : t.delta == INT_MAX ? 255
                                                   : clamp(position + t.delta);
        UserScroll(bar, predicted, std::string("click ") + t.name,
                   [bar, &t] { bar->triggerAction(t.action); });
        return;
    }
    // A drag: each step of the thumb is one scroll action.
    Rng drag{a.r[2]};
    const int steps = 1 + static_cast<int>(a.r[1] % 5);
    bar->setSliderDown(true);
    // One to five steps. Qt lifts the thumb when a slider becomes disabled, and a step may lead to
    // that, so the loop looks again before each move.
    for (int i = 0; i < steps && bar->isSliderDown(); ++i) {
        const uint64_t how = drag.Below(10);
        // One step in ten jumps to the start, one in ten to the end, and the others move by -40 to
        // +40.
        int target = how == 0 ? 0
                     : how == 1
                         ? 255
                         : clamp(bar->sliderPosition() + static_cast<int>(drag.Below(81)) - 40);
        // A target equal to the position would be no scroll at all, yet UserScroll would expect
        // one. It is moved by one instead: 100 becomes 101, and 255 becomes 254.
        if (target == bar->sliderPosition()) target = clamp(target + (target < 255 ? 1 : -1));
        UserScroll(bar, target, "drag", [bar, target] { bar->setSliderPosition(target); });
    }
    bar->setSliderDown(false);
}

void Storm::DoChoose(const Action &a) {
    QComboBox *list = form_->ComboBox1;
    if (!list->isEnabled() || list->count() == 0) {
        Log("choose: the list is disabled");
        return;
    }
    const int index = static_cast<int>(a.r[0] % static_cast<uint64_t>(list->count()));
    list->setCurrentIndex(index);
    // Read back from the window after the change, so choice_ holds the serial alone and not the
    // entry's whole label.
    choice_ = ChosenSerial();
    Log("choose entry " + std::to_string(index) + " \"" + *choice_ + "\"");
}

void Storm::DoSave() {
    Log("save on \"" + ChosenSerial() + "\"");
    // Raised around the click, so that OnWrite notes in moment_ that its requests belong to a
    // save. Attribute checks them before the flag falls; writes made later in the step no longer
    // count as part of the save.
    saving_ = true;
    form_->saveBtn->click();
    Attribute();
    saving_ = false;
}

} // namespace storm
