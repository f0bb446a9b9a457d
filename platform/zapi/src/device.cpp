// The simulated devices: functions per kind, the lamp's colour rule, what a device keeps
// across power cycles. What it answers to requests is answers.cpp's.
#include "device.h"

#include <algorithm>
#include <cmath>

#include "lamp_colour_rule.h"
#include "text.h"

namespace zapisim::detail {

// ---------------------------------------------------------------- colour rule

namespace {

// Nothing is masked, so each part must be within 0 to 255 or it spills into its neighbour.
// Pack(85, 255, 128) is 0x55FF80.
int32_t Pack(int32_t h, int32_t s, int32_t l) {
    return (h << 16) | (s << 8) | l;
}

// Sum of squared differences over the three low bytes: 0xFF0000 against 0xFE0002 gives 1 + 4 = 5.
// Zero means the colours are equal; bits above the low 24 are ignored.
int Distance(int32_t a, int32_t b) {
    int d = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        int x = ((a >> shift) & 0xFF) - ((b >> shift) & 0xFF);
        d += x * x;
    }
    return d;
}

} // namespace

int32_t LampHslToRgb(int32_t hsl) {
    return lampcolour::HslToRgb(hsl);
}

int32_t LampRgbToHsl(int32_t rgb) {
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const int l = (mx + mn + 1) / 2;
    // Greys leave here because they have no hue, and because `delta` would be a zero divisor
    // below, as would the saturation divisor for black and white.
    if (mx == mn) return Pack(0, 0, l);
    const int delta = mx - mn;
    // Adding half the divisor rounds to nearest. For 0x00FF00, `l` is 128 and `s` is (65025 + 127)
    // / 255 = 255; the hue comes to 85, so the first estimate is 0x55FF80.
    const int s = l <= 127 ? (255 * delta + (mx + mn) / 2) / (mx + mn)
                           : (255 * delta + (510 - mx - mn) / 2) / (510 - mx - mn);
    double h6; // hue in sixths of the circle
    if (mx == r)
        h6 = double(g - b) / delta;
    else if (mx == g)
        h6 = 2.0 + double(b - r) / delta;
    else
        h6 = 4.0 + double(r - g) / delta;
    // Red at 0, green at 85, blue at 170 on the lamp's 255-step circle.
    int h = int(std::lround(h6 * 255.0 / 6.0));
    // The red branch goes negative when blue exceeds green: 0xFF00FF gives -42.5, rounded to -43,
    // which wraps to 212.
    h = ((h % 255) + 255) % 255;
    // Search near the direct inverse for an exact match of the forward rule.
    int32_t best = Pack(h, std::clamp(s, 0, 255), l);
    // Rounding can make the estimate miss, so up to 7 * 9 * 9 = 567 neighbours are tried. The
    // loops stop at distance 0; failing that, the closest candidate found is returned.
    int bestDistance = Distance(LampHslToRgb(best), rgb);
    for (int dl = -3; dl <= 3 && bestDistance; ++dl)
        for (int ds = -4; ds <= 4 && bestDistance; ++ds)
            for (int dh = -4; dh <= 4 && bestDistance; ++dh) {
                const int hh = ((h + dh) % 255 + 255) % 255;
                const int ss = s + ds, ll = l + dl;
                // Saturation and lightness have ends, so candidates beyond them are skipped,
                // whereas hue is a circle and wraps.
                if (ss < 0 || ss > 255 || ll < 0 || ll > 255) continue;
                const int32_t candidate = Pack(hh, ss, ll);
                const int d = Distance(LampHslToRgb(candidate), rgb);
                if (d < bestDistance) {
                    best = candidate;
                    bestDistance = d;
                }
            }
    return best;
}

// ---------------------------------------------------------------- kinds

const std::vector<FunctionDef> &FunctionsOf(DeviceKind kind) {
    // The order matters: the position is also the index into a device's `names`, with the module
    // at 0 and LED i at i + 1.
    static const std::vector<FunctionDef> lamp = {
        {"module", "Module"}, {"colorLed1", "ColorLed"}, {"colorLed2", "ColorLed"}};
    static const std::vector<FunctionDef> hub = {{"module", "Module"}};
    static const std::vector<FunctionDef> sensor = {{"module", "Module"},
                                                    {"temperature", "Temperature"}};
    switch (kind) {
    case DeviceKind::Lamp:
        return lamp;
    case DeviceKind::Hub:
        return hub;
    case DeviceKind::Sensor:
        return sensor;
    }
    return hub;
}

const char *KindName(DeviceKind kind) {
    return kindInfo(kind).name;
}

const char *ProductName(DeviceKind kind) {
    return kindInfo(kind).productName;
}

uint16_t ProductId(DeviceKind kind) {
    return kindInfo(kind).productId;
}

// Rebuilds the running state from the saved one, so changes made since the last Save are lost.
void SimDevice::Boot(uint64_t now) {
    names = savedNames;
    luminosity = savedLuminosity;
    beacon = 0;
    persistentSettings = 0;
    bootTick = now;
    vanished = false;
    for (size_t i = 0; i < 2; ++i) {
        SimLed &l = led[i];
        l.powerOn = l.savedPowerOn;
        // Kept colours take precedence over the saved power-on colour. The RGB value is then
        // derived from the HSL one, so the two agree even where the power-on colour has no exact
        // HSL equivalent.
        l.hsl = resume ? (*resume)[i] & 0xFFFFFF : LampRgbToHsl(l.savedPowerOn);
        l.rgb = LampHslToRgb(l.hsl);
        l.rgbMove = l.hslMove = Move{};
    }
}

// Reports what was last saved, not the running values. Kinds other than the lamp leave `powerOn`
// at its defaults.
SavedSettings SimDevice::Saved() const {
    SavedSettings s;
    s.names = savedNames;
    s.luminosity = savedLuminosity;
    if (kind == DeviceKind::Lamp)
        for (int i = 0; i < 2; ++i)
            s.powerOn[i] = led[i].savedPowerOn;
    return s;
}

// Changes only the saved side; the running values follow at the next Boot.
void SimDevice::Restore(const SavedSettings &saved) {
    savedNames = saved.names;
    savedLuminosity = saved.luminosity;
    if (kind == DeviceKind::Lamp)
        for (int i = 0; i < 2; ++i)
            led[i].savedPowerOn = saved.powerOn[i];
}

void SimDevice::Save() {
    savedNames = names;
    savedLuminosity = luminosity;
    for (SimLed &l : led)
        l.savedPowerOn = l.powerOn;
    // Marks the running settings as saved; Boot sets it back to 0. The count below rises on every
    // call, even if nothing had changed.
    persistentSettings = 1;
    ++saveCount;
}

std::string AdvertisedValue(const SimDevice &device, size_t index) {
    const std::string id = FunctionsOf(device.kind)[index].id;
    // The comparison serves as the index: false picks LED 0 for colorLed1, true picks LED 1 for
    // colorLed2.
    if (id == "colorLed1" || id == "colorLed2") return Hex6(device.led[id == "colorLed2"].rgb);
    if (id == "temperature") return std::to_string(device.temperature);
    return "";
}

} // namespace zapisim::detail
