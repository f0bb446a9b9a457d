// The colour forms scripts write, parsed into a colour, and the texts that show one.
#include "colour_text.h"

#include <QColor>
#include <QString>
#include <cctype>
#include <cstdio>
#include <vector>

#include "text_rules.h"

namespace lamps {

// Turns the text of a colour into a Colour and packed values back into text. ParseColour
// lower-cases its input, then tries off, the hex shapes, the two triples and last Qt's colour
// names; Hex and Triple answer nullopt for text that does not fit, so the next form gets its turn.
// The list of forms below ends the error text, which is built once every form has failed.
// NearestLampHsl goes the other way round, from RGB to a packed HSL by way of QColor. No state is
// kept between calls.
const char kColourForms[] =
    "#RRGGBB, RRGGBB, #RGB, rgb(R,G,B), hsl(H,S,L) (each 0-255, hue on the lamp's circle), a "
    "colour name (red, orange, ...) or off";

namespace {

// One bad digit rejects the whole text. The callers pass three or six digits, so the value stays
// below 2^24 and cannot overflow.
std::optional<int32_t> Hex(const std::string &digits) {
    int32_t value = 0;
    for (char c : digits) {
        const int v = textrules::HexDigitValue(c);
        if (v < 0) return std::nullopt;
        value = value * 16 + v;
    }
    return value;
}

// "name(A,B,C)" with each a whole number 0-255; blanks around the numbers are allowed.
std::optional<int32_t> Triple(const std::string &text, const std::string &name) {
    // The size test comes first: it makes back() valid and keeps the length in the substr below
    // from wrapping. The shortest text to pass is "rgb()", whose inside is empty and fails at the
    // digit count.
    if (text.size() < name.size() + 2 || text.compare(0, name.size() + 1, name + "(") != 0 ||
        text.back() != ')')
        return std::nullopt;
    const std::string inside = text.substr(name.size() + 1, text.size() - name.size() - 2);
    std::vector<int32_t> parts;
    size_t at = 0;
    for (;;) {
        while (at < inside.size() && inside[at] == ' ')
            ++at;
        size_t digits = 0;
        int32_t v = 0;
        // Stopping at four digits keeps v at 9999 or less. Leading zeros count as digits: 0255 is
        // read as 255, while in 00255 the fifth digit stands where a comma is due and is refused.
        while (at < inside.size() && std::isdigit(static_cast<unsigned char>(inside[at])) &&
               digits < 4) {
            v = v * 10 + (inside[at++] - '0');
            ++digits;
        }
        if (digits == 0 || v > 255) return std::nullopt;
        parts.push_back(v);
        while (at < inside.size() && inside[at] == ' ')
            ++at;
        if (at == inside.size()) break;
        // A comma after the third number is refused here, so parts holds three numbers at most.
        if (inside[at] != ',' || parts.size() == 3) return std::nullopt;
        ++at;
    }
    if (parts.size() != 3) return std::nullopt;
    return parts[0] << 16 | parts[1] << 8 | parts[2];
}

} // namespace

std::optional<Colour> ParseColour(const std::string &text, std::string &error) {
    const std::string lower = textrules::Lower(text);
    const auto rgb = [](int32_t value) { return Colour{Colour::Form::Rgb, value}; };
    if (lower == "off") return rgb(0);
    if (lower.size() == 7 && lower[0] == '#')
        if (const auto v = Hex(lower.substr(1))) return rgb(*v);
    // Six-letter names such as orange come through here too; Hex refuses them and they go on to
    // the names below.
    if (lower.size() == 6)
        if (const auto v = Hex(lower)) return rgb(*v);
    if (lower.size() == 4 && lower[0] == '#')
        if (const auto v = Hex(lower.substr(1))) {
            // Each digit twice: #F80 is #FF8800.
            const int32_t r = (*v >> 8) & 0xF, g = (*v >> 4) & 0xF, b = *v & 0xF;
            // A doubled hex digit d is d * 16 + d, so d * 17: F gives 255 and 8 gives 136.
            return rgb((r * 17) << 16 | (g * 17) << 8 | b * 17);
        }
    if (const auto v = Triple(lower, "rgb")) return rgb(*v);
    if (const auto v = Triple(lower, "hsl")) return Colour{Colour::Form::Hsl, *v};
    // Names only: Qt would also take forms of its own (#AARRGGBB, 12-bit channels).
    bool letters = !lower.empty();
    for (char c : lower)
        letters = letters && c >= 'a' && c <= 'z';
    // Qt accepts "transparent" as a name, but without its alpha it would be plain black.
    if (letters && lower != "transparent") {
        const QColor named = QColor::fromString(QString::fromLatin1(lower.c_str()));
        // The mask drops the alpha that QRgb carries in its top byte.
        if (named.isValid()) return rgb(int32_t(named.rgb() & 0xFFFFFF));
    }
    std::string shown;
    // Works byte by byte, so a character of two UTF-8 bytes shows as two question marks.
    for (char c : text)
        shown +=
            static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F ? c : '?';
    error = "'" + shown + "' is no colour; a colour is " + kColourForms;
    return std::nullopt;
}

std::string RgbText(int32_t rgb) {
    // The hash, six digits and the terminator fill the eight bytes exactly; the mask below keeps a
    // seventh digit out.
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", unsigned(rgb) & 0xFFFFFFu);
    return text;
}

std::string RgbTriple(int32_t rgb) {
    char text[16];
    std::snprintf(text, sizeof text, "(%u,%u,%u)", (unsigned(rgb) >> 16) & 0xFFu,
                  (unsigned(rgb) >> 8) & 0xFFu, unsigned(rgb) & 0xFFu);
    return text;
}

int32_t NearestLampHsl(int32_t rgb) {
    const QColor colour = QColor::fromRgb(QRgb(rgb) | 0xFF000000u).toHsl();
    const int hue = colour.hslHue() < 0 ? 0 : colour.hslHue(); // -1: no hue (a grey)
    // Adding 180, half the divisor, rounds to the nearest step: hue 120 gives (30600 + 180) / 360
    // = 85, and Qt's highest hue, 359, gives 254.
    const int32_t h = int32_t((hue * 255 + 180) / 360) % 255;
    return h << 16 | int32_t(colour.hslSaturation()) << 8 | int32_t(colour.lightness());
}

} // namespace lamps
