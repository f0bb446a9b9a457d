// The control window's controls: geometry, texts, hints, tab order and edge-following.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <ostream>
#include <vector>

#include "main.h"

// Readable failure messages.
void PrintTo(const QRect &r, std::ostream *out) {
    *out << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}

namespace {

// A control's expected rectangle inside the client area, as x, y, width, height, before and after
// the window grows.
struct Placement {
    const char *name;
    QRect geometry;
    QRect grown; // after the client area grew by 100 x 40
};

class Layout : public ::testing::Test {
protected:
    // Finds a control by its object name and gives null when none has it, so a caller has to check
    // before using the result.
    QWidget *Control(const char *name) const {
        return form.findChild<QWidget *>(QString::fromLatin1(name));
    }
    TForm1 form;
};

// The edges named in the remarks are the ones a control keeps its distance to. Held left and
// right, ComboBox1 widens from 359 to 459; held right only, the sliders move from x 72 to 172;
// held at the bottom, Image1 drops from y 53 to 93.
const std::vector<Placement> kPlacements = {
    {"ComboBox1", {74, 7, 359, 21}, {74, 7, 459, 21}},      // left, top, right
    {"HTrackBar", {72, 48, 256, 30}, {172, 48, 256, 30}},   // top, right
    {"STrackBar", {72, 88, 256, 30}, {172, 88, 256, 30}},   // top, right
    {"LTrackBar", {72, 128, 256, 30}, {172, 128, 256, 30}}, // top, right
    {"Image1", {336, 53, 97, 75}, {436, 93, 97, 75}},       // right, bottom
    {"saveBtn", {336, 133, 99, 25}, {436, 173, 99, 25}},    // right, bottom
    {"StatusBar1", {0, 169, 449, 19}, {0, 209, 549, 19}},   // along the bottom
};

TEST_F(Layout, ControlsSitWhereTheLayoutPutsThemAndFollowTheirEdges) {
    EXPECT_EQ(form.size(), QSize(449, 188));
    // A hidden window gets its resize events only once shown.
    form.show();
    QCoreApplication::processEvents();
    for (const Placement &p : kPlacements) {
        // ASSERT ends the test on a missing control, which is what lets the later loops use the
        // pointer unchecked.
        ASSERT_NE(Control(p.name), nullptr) << p.name;
        EXPECT_EQ(Control(p.name)->geometry(), p.geometry) << p.name;
    }
    form.resize(549, 228);
    QCoreApplication::processEvents();
    for (const Placement &p : kPlacements)
        EXPECT_EQ(Control(p.name)->geometry(), p.grown) << p.name;
    // Labels follow the left and top edges only.
    EXPECT_EQ(form.Label1->pos(), QPoint(8, 10));
    EXPECT_EQ(form.Label4->pos(), QPoint(8, 128));
    // Going back to the first size must restore the exact rectangles, which would fail if the
    // offsets drifted with each resize.
    form.resize(449, 188);
    QCoreApplication::processEvents();
    for (const Placement &p : kPlacements)
        EXPECT_EQ(Control(p.name)->geometry(), p.geometry) << p.name;
}

TEST_F(Layout, TextsAndHintsAreTheProgramsOwn) {
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Glimberry control"));
    EXPECT_EQ(form.Label1->text(), QStringLiteral("Use device"));
    EXPECT_EQ(form.Label2->text(), QStringLiteral("Hue"));
    EXPECT_EQ(form.Label3->text(), QStringLiteral("Saturation"));
    EXPECT_EQ(form.Label4->text(), QStringLiteral("Luminance"));
    EXPECT_EQ(form.Label2->pos(), QPoint(8, 56));
    EXPECT_EQ(form.Label3->pos(), QPoint(8, 88));
    // Both spaces belong to the expected text, as does the trailing one in the button's hint
    // below.
    EXPECT_EQ(form.saveBtn->text(), QStringLiteral("use at  startup"));
    EXPECT_EQ(form.ComboBox1->toolTip(), QStringLiteral("Choose device in the list"));
    EXPECT_EQ(form.Image1->toolTip(), QStringLiteral("Device color"));
    EXPECT_EQ(
        form.saveBtn->toolTip(),
        QStringLiteral("Makes sure the device will use this color as default at startup time. "));
    for (QSlider *bar : {form.HTrackBar, form.STrackBar, form.LTrackBar})
        EXPECT_TRUE(bar->toolTip().isEmpty());
    EXPECT_EQ(form.font().pointSize(), 8);
}

TEST_F(Layout, SlidersRunOverOneByteWithTicksBelow) {
    for (QSlider *bar : {form.HTrackBar, form.STrackBar, form.LTrackBar}) {
        EXPECT_EQ(bar->orientation(), Qt::Horizontal);
        EXPECT_EQ(bar->minimum(), 0);
        // One byte per slider lets the three values pack into hue << 16 | saturation << 8 |
        // luminance; a value of 256 would spill into the next field.
        EXPECT_EQ(bar->maximum(), 255);
        EXPECT_EQ(bar->value(), 0);
        EXPECT_EQ(bar->pageStep(), 8);
        EXPECT_EQ(bar->singleStep(), 1);
        EXPECT_EQ(bar->tickPosition(), QSlider::TicksBelow);
        EXPECT_EQ(bar->tickInterval(), 32);
    }
    EXPECT_FALSE(form.ComboBox1->isEditable());
}

TEST_F(Layout, TabGoesListButtonThenTheSliders) {
    std::vector<QWidget *> order;
    QWidget *w = form.ComboBox1;
    // The focus chain is a ring, so the walk starts and ends at ComboBox1, and the body runs first
    // because the start already equals the end. The cap of 20 collected widgets stops a walk that
    // never leads back there.
    do {
        // Labels and other widgets that take no tab focus are in the chain too, as is the window
        // itself.
        if ((w->focusPolicy() & Qt::TabFocus) && w != &form) order.push_back(w);
        w = w->nextInFocusChain();
    } while (w != form.ComboBox1 && order.size() < 20);
    const std::vector<QWidget *> expected = {form.ComboBox1, form.saveBtn, form.HTrackBar,
                                             form.STrackBar, form.LTrackBar};
    EXPECT_EQ(order, expected);
}

TEST_F(Layout, WindowCanMinimiseButNotMaximise) {
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    // Resizable: no fixed size.
    EXPECT_NE(form.minimumSize(), form.maximumSize());
}

TEST_F(Layout, TimerWaitsForTheCreationHandler) {
    // The interval is set at construction, but the fixture runs no creation handler, so nothing
    // has started the timer or filled the status panel.
    EXPECT_EQ(form.Timer1->interval(), 250);
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_TRUE(form.StatusBar1->PanelText().isEmpty());
    EXPECT_TRUE(form.StatusBar1->currentMessage().isEmpty()); // panel mode, not simple text
}

} // namespace
