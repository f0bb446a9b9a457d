// What a screen reader is told of the colour preview: the very colour painted, and why it
// is crossed out. Qt announces these only with a desktop accessibility bus; the window as a
// screen reader walks it, and each announced change, are checked over that bus
// (tests/app/accessibility).
#include <QAccessible>
#include <QColor>
#include <ios>

#include "app_fixture.h"

namespace {

const std::string kLamp = "ZHUELMP1-00001";

int32_t Pack(int h, int s, int l) {
    return h << 16 | s << 8 | l;
}

class PreviewDescription : public AppTest {
protected:
    QAccessibleInterface *Preview() const {
        return QAccessible::queryAccessibleInterface(form_->Image1);
    }
    QString Description() const { return Preview()->text(QAccessible::Description); }
    // "#RRGGBB" of what the preview shows inside its outline.
    QString Painted() const {
        return QColor(form_->Image1->Picture().pixel(40, 40)).name(QColor::HexRgb).toUpper();
    }
};

TEST_F(PreviewDescription, IsAnImageNamedByItsHintTellingTheColourPainted) {
    Start({Lamp(kLamp)});
    SetLampHsl(kLamp, Pack(0, 255, 128));
    form_.reset(CreateForm1());
    Settle();
    ASSERT_NE(Preview(), nullptr);
    EXPECT_EQ(Preview()->role(), QAccessible::Graphic);
    EXPECT_EQ(Preview()->text(QAccessible::Name), QStringLiteral("Device color"));
    EXPECT_EQ(Description(), QStringLiteral("#FF0101, hue 0, saturation 255, luminance 128"));

    // Where the lamp's rule rounds, wraps the hue circle or clips, the text still names the
    // pixels shown; each step of a slider is told.
    for (const int32_t hsl :
         {0, Pack(0, 0, 255), Pack(0, 0, 100), Pack(254, 255, 128), Pack(255, 255, 128),
          Pack(85, 255, 128), Pack(170, 128, 200), Pack(21, 255, 128), Pack(43, 1, 254)}) {
        PlaceSliders(hsl >> 16, (hsl >> 8) & 0xFF, (hsl & 0xFF) ^ 1);
        form_->LTrackBar->setValue(hsl & 0xFF);
        EXPECT_EQ(Description(), Painted() + QStringLiteral(", hue %1, saturation %2, luminance %3")
                                                 .arg(hsl >> 16)
                                                 .arg((hsl >> 8) & 0xFF)
                                                 .arg(hsl & 0xFF))
            << std::hex << hsl;
    }
}

TEST_F(PreviewDescription, TellsWhyThePreviewIsCrossedOut) {
    Open({});
    EXPECT_EQ(Description(), QStringLiteral("no lamp"));
    AppTest::TearDown();
    AppTest::SetUp();

    // A listed lamp whose colour cannot be read, then read again, then pulled out.
    Open({Lamp(kLamp, "desk")});
    SetLampHsl(kLamp, Pack(100, 200, 50));
    form_->RefreshDeviceList();
    const QString read = Description();
    EXPECT_EQ(read, Painted() + QStringLiteral(", hue 100, saturation 200, luminance 50"));
    Expire();
    zapisim::answerRaw(kLamp, "garbage", 4);
    form_->RefreshDeviceList();
    EXPECT_EQ(Description(), QStringLiteral("colour unknown"));

    zapisim::clearRawAnswers(kLamp);
    Expire();
    TickToUpdate();
    EXPECT_EQ(Description(), read);

    std::string error;
    ASSERT_TRUE(zapisim::unplug(kLamp, error)) << error;
    TickToUpdate();
    EXPECT_EQ(Description(), QStringLiteral("no lamp"));
}

} // namespace
