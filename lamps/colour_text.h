// Colours as scripts write them, and as the tool shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lamps {

struct Colour {
    enum class Form {
        Rgb, // value 0xRRGGBB: goes to a lamp as an RGB write where it takes one
        Hsl, // value the lamp's packed HSL: hue << 16 | saturation << 8 | luminance
    };
    Form form = Form::Rgb;
    int32_t value = 0;
};

// The forms a COLOUR may take, for help and error texts.
extern const char kColourForms[];

// #RRGGBB, RRGGBB, #RGB, rgb(R,G,B) with 0-255 each, hsl(H,S,L) in the lamp's own 0-255
// units, a CSS/SVG colour name (red, orange, ...; letter case ignored), or off (black).
// nullopt with the reason in `error` for anything else.
std::optional<Colour> ParseColour(const std::string &text, std::string &error);

// "#RRGGBB" of 0xRRGGBB.
std::string RgbText(int32_t rgb);
// "(R,G,B)" of 0xRRGGBB.
std::string RgbTriple(int32_t rgb);
// The packed HSL nearest to an RGB colour, for a lamp that takes no RGB write: hue scaled to
// the lamp's circle of 255 steps, saturation and luminance as Qt's HSL gives them.
int32_t NearestLampHsl(int32_t rgb);

} // namespace lamps
