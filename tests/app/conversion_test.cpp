// The lamp's integer HSL rule, as the preview uses it.
#include <gtest/gtest.h>

#include <ostream>

#include "main.h"

namespace {

struct Rgb {
    int r, g, b;
};

Rgb Channels(TColor color) {
    return {static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
            static_cast<int>((color >> 16) & 0xFF)};
}

uint32_t Pack(int h, int s, int l) {
    return static_cast<uint32_t>(h << 16 | s << 8 | l);
}

struct EdgeCase {
    uint32_t hsl;
    Rgb expected;
};

void PrintTo(const EdgeCase &c, std::ostream *out) {
    *out << "hsl 0x" << std::hex << c.hsl << std::dec << " -> " << c.expected.r << ','
         << c.expected.g << ',' << c.expected.b;
}

class HslToRgbEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(HslToRgbEdges, GivesTheLampsChannels) {
    const Rgb got = Channels(HslToRgb(GetParam().hsl));
    const Rgb want = GetParam().expected;
    EXPECT_EQ(got.r, want.r);
    EXPECT_EQ(got.g, want.g);
    EXPECT_EQ(got.b, want.b);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HslToRgbEdges,
    ::testing::Values(EdgeCase{Pack(0, 0, 128), {128, 128, 128}},     // grey
                      EdgeCase{Pack(77, 0, 128), {128, 128, 128}},    // grey whatever the hue
                      EdgeCase{Pack(0, 255, 128), {255, 1, 1}},       // not a pure red
                      EdgeCase{Pack(85, 255, 128), {1, 255, 1}},      // green
                      EdgeCase{Pack(170, 255, 128), {1, 1, 255}},     // blue
                      EdgeCase{Pack(42, 255, 128), {255, 252, 1}},    // last rising step
                      EdgeCase{Pack(43, 255, 128), {252, 255, 1}},    // plateau begins
                      EdgeCase{Pack(169, 255, 128), {1, 7, 255}},     // falling edge
                      EdgeCase{Pack(171, 255, 128), {7, 1, 255}},     // red wraps: 171 + 85 - 255
                      EdgeCase{Pack(200, 255, 128), {180, 1, 255}},   // red rising again
                      EdgeCase{Pack(255, 255, 128), {255, 1, 1}},     // the circle closes
                      EdgeCase{Pack(200, 255, 0), {0, 0, 0}},         // black
                      EdgeCase{Pack(200, 255, 255), {255, 255, 255}}, // white
                      EdgeCase{0xFFFFFFFFu, {255, 255, 255}},         // -1
                      EdgeCase{0xAB000000u | Pack(0, 255, 128), {255, 1, 1}})); // top byte

TEST(HueToChannel, FollowsTheFourBands) {
    // m1 = 0, m2 = 65025: the channel runs 0..255 over the rising band.
    EXPECT_EQ(HueToChannel(0, 65025, 0), 0);
    EXPECT_EQ(HueToChannel(0, 65025, 42), 252);
    EXPECT_EQ(HueToChannel(0, 65025, 43), 255);
    EXPECT_EQ(HueToChannel(0, 65025, 127), 255);
    EXPECT_EQ(HueToChannel(0, 65025, 128), 252); // mirrored: 170 - 128 = 42
    EXPECT_EQ(HueToChannel(0, 65025, 169), 6);
    EXPECT_EQ(HueToChannel(0, 65025, 170), 0);
    EXPECT_EQ(HueToChannel(0, 65025, 255), 0);
    EXPECT_EQ(HueToChannel(255, 510, 200), 1); // (255 + 127) / 255
}

// Properties over every packed value the lamp can hold.
TEST(HslToRgbProperties, HoldForAllInputs) {
    long outOfRange = 0, hueSeam = 0, grey = 0, black = 0, white = 0;
    for (uint32_t hsl = 0; hsl < (1u << 24); ++hsl) {
        const TColor color = HslToRgb(hsl);
        const uint32_t h = hsl >> 16, s = (hsl >> 8) & 0xFF, l = hsl & 0xFF;
        if (color > 0xFFFFFFu) ++outOfRange; // channels 0-255 and bits 24-31 clear
        if (h == 255 && color != HslToRgb(hsl & 0x00FFFF)) ++hueSeam;
        if (s == 0 && color != l * 65793u) ++grey;
        if (l == 0 && color != 0) ++black;
        if (l == 255 && color != 0xFFFFFFu) ++white;
    }
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(hueSeam, 0);
    EXPECT_EQ(grey, 0);
    EXPECT_EQ(black, 0);
    EXPECT_EQ(white, 0);
}

// Every channel comes from HueToChannel at some hue 0-255 with the m1, m2 of a saturation
// and luminance; a negative channel would hide in the packed sum, so look at each one.
TEST(HslToRgbProperties, EveryChannelWithinByteRange) {
    long outside = 0;
    for (int32_t L = 0; L <= 255; ++L) {
        for (int32_t S = 1; S <= 255; ++S) {
            const int32_t m2 = L <= 127 ? (S + 255) * L : (S + L) * 255 - L * S;
            const int32_t m1 = 510 * L - m2;
            for (int32_t h = 0; h <= 255; ++h) {
                const int32_t channel = HueToChannel(m1, m2, h);
                if (channel < 0 || channel > 255) ++outside;
            }
        }
    }
    EXPECT_EQ(outside, 0);
}

} // namespace
