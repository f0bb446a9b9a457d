// The lamp's integer HSL rule: the RGB colour a lamp shows for a packed HSL value (hue in bits
// 16-23 on a circle of 255 steps, saturation 8-15, luminance 0-7). Written once for the
// simulated lamp, the window's preview and the effects' steps, so that all three agree to the
// last bit. No Qt, header only, for the stand-in's shared library too.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lampcolour {

// One channel from the two mixing values and that channel's hue, rounded as the lamp rounds.
constexpr int32_t HueToChannel(int32_t m1, int32_t m2, int32_t h) {
    if (h >= 170) return (m1 + 127) / 255;
    if (h >= 43 && h <= 127) return (m2 + 127) / 255;
    if (h >= 128) h = 170 - h;
    return (h * 6 * (m2 - m1) + 255 * m1 + 32512) / 65025;
}

// 0xRRGGBB for a packed HSL value.
constexpr int32_t HslToRgb(int32_t hsl) {
    const int32_t H = (hsl >> 16) & 0xFF, S = (hsl >> 8) & 0xFF, L = hsl & 0xFF;
    if (S == 0) return (L << 16) | (L << 8) | L;
    const int32_t m2 = L <= 127 ? (S + 255) * L : (S + L) * 255 - L * S;
    const int32_t m1 = 510 * L - m2;
    int32_t redHue = H + 85;
    if (redHue > 255) redHue -= 255; // the hue circle has 255 steps, not 256
    const int32_t blueHue = H < 85 ? H + 170 : H - 85;
    const int32_t R = std::min<int32_t>(255, HueToChannel(m1, m2, redHue));
    const int32_t G = std::min<int32_t>(255, HueToChannel(m1, m2, H));
    const int32_t B = std::min<int32_t>(255, HueToChannel(m1, m2, blueHue));
    return (R << 16) | (G << 8) | B;
}

} // namespace lampcolour
