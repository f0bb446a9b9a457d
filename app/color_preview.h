// The lamp's colour rule, and the preview pictures the window shows of it.
#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>

// Window-system colour: red in bits 0-7, green in 8-15, blue in 16-23.
using TColor = uint32_t;

// A packed HSL colour: hue in bits 16-23, saturation in 8-15, lightness in 0-7.
struct Hsl {
    int32_t h = 0;
    int32_t s = 0;
    int32_t l = 0;
};

// Bits 24-31 are ignored.
constexpr Hsl UnpackHsl(uint32_t hsl) {
    return {static_cast<int32_t>((hsl >> 16) & 0xFF), static_cast<int32_t>((hsl >> 8) & 0xFF),
            static_cast<int32_t>(hsl & 0xFF)};
}
constexpr int32_t PackHsl(Hsl hsl) {
    return hsl.h * 65536 + hsl.s * 256 + hsl.l;
}

// The lamp's integer HSL rule; bits 24-31 of the input are ignored.
TColor HslToRgb(uint32_t hsl);
int32_t HueToChannel(int32_t m1, int32_t m2, int32_t h);
QColor ToQColor(TColor color);

// The preview of a colour: filled, with a black 1-pixel outline on the outermost pixels.
void PaintColorPreview(QImage &picture, TColor color);
// The preview when there is no colour to show: grey, outlined, crossed out.
void PaintNoDevicePreview(QImage &picture);
