// The preview's pixels after DrawColor and DrawNoDevice.
#include <gtest/gtest.h>

#include <QImage>
#include <set>

#include "main.h"

namespace {

constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kSilver = 0xFFC0C0C0;
constexpr QRgb kFrameGrey = 0xFF808080;
constexpr QRgb kLightStroke = 0xFFA0A0A0;
constexpr QRgb kDarkStroke = 0xFF606060;

bool OnBorder(const QImage &image, int x, int y) {
    return x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1;
}

class Preview : public ::testing::Test {
protected:
    const QImage &Picture() const { return form.Image1->Picture(); }
    QRgb Pixel(int x, int y) const { return Picture().pixel(x, y); }
    TForm1 form;
};

TEST_F(Preview, HasTheControlsOwnSize) {
    EXPECT_EQ(Picture().size(), QSize(97, 75));
    EXPECT_EQ(form.Image1->size(), QSize(97, 75));
}

// Drawn over the no-lamp look each time: the colour must replace the cross entirely.
TEST_F(Preview, DrawColorFillsWithTheColourInsideABlackOutline) {
    for (uint32_t hsl : {0x00FF80u, 0x55FF80u, 0x123456u, 0x000000u, 0xFFFFFFu, 0xAA8040u}) {
        form.DrawNoDevice();
        form.DrawColor(hsl);
        const QRgb fill = ToQColor(HslToRgb(hsl)).rgb();
        int wrong = 0;
        for (int y = 0; y < Picture().height(); ++y)
            for (int x = 0; x < Picture().width(); ++x)
                if (Pixel(x, y) != (OnBorder(Picture(), x, y) ? kBlack : fill)) ++wrong;
        EXPECT_EQ(wrong, 0) << std::hex << hsl;
    }
}

TEST_F(Preview, DrawColorTakesRedFromTheLowByte) {
    form.DrawColor(0x00FF80); // red 255, green 1, blue 1
    EXPECT_EQ(Pixel(40, 40), qRgb(255, 1, 1));
}

TEST_F(Preview, DrawNoDeviceIsASilverBoxCrossedBottomLeftToTopRight) {
    form.DrawNoDevice();
    const QImage &image = Picture();
    // Only the four greys of the look occur.
    std::set<QRgb> used;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            used.insert(Pixel(x, y));
    EXPECT_EQ(used, (std::set<QRgb>{kSilver, kFrameGrey, kLightStroke, kDarkStroke}));

    // Grey frame away from the cross, silver inside away from it.
    EXPECT_EQ(Pixel(0, 10), kFrameGrey);
    EXPECT_EQ(Pixel(10, 0), kFrameGrey);
    EXPECT_EQ(Pixel(96, 74), kFrameGrey);
    EXPECT_EQ(Pixel(96, 40), kFrameGrey);
    EXPECT_EQ(Pixel(10, 10), kSilver);
    EXPECT_EQ(Pixel(85, 65), kSilver);

    // The dark stroke runs through the middle and both corners it joins.
    EXPECT_EQ(Pixel(48, 37), kDarkStroke);
    EXPECT_EQ(Pixel(1, 73), kDarkStroke);
    EXPECT_EQ(Pixel(95, 1), kDarkStroke);

    // Across the stroke, down the middle column: silver, an optional light edge, a dark
    // core about 5 / cos(angle) = 6.3 pixels high, an optional light edge, silver.
    const int x = 48;
    int top = -1, bottom = -1, darkRows = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb p = Pixel(x, y);
        if (p == kDarkStroke) ++darkRows;
        if (p == kDarkStroke || p == kLightStroke) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    EXPECT_GE(darkRows, 5);
    EXPECT_LE(darkRows, 8);
    EXPECT_LE(bottom - top + 1, 10);
    for (int y = top; y <= bottom; ++y)
        EXPECT_NE(Pixel(x, y), kSilver) << "gap in the stroke at " << y;
}

TEST_F(Preview, RepaintShowsThePicture) {
    form.DrawColor(0x55FF80);
    const QImage shown = form.Image1->grab().toImage();
    EXPECT_EQ(shown.pixel(40, 40) & 0xFFFFFF, qRgb(1, 255, 1) & 0xFFFFFF);
    EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0u);
}

} // namespace
