// The simulated devices: functions per kind, the lamp's colour rule, the JSON they answer
// and the set requests they accept.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bus.h"

namespace zapisim::detail {

// ---------------------------------------------------------------- colour rule

namespace {

int32_t HueToChannel(int32_t m1, int32_t m2, int32_t h) {
    if (h >= 170) return (m1 + 127) / 255;
    if (h >= 43 && h <= 127) return (m2 + 127) / 255;
    if (h >= 128) h = 170 - h;
    return (h * 6 * (m2 - m1) + 255 * m1 + 32512) / 65025;
}

int32_t Pack(int32_t h, int32_t s, int32_t l) {
    return (h << 16) | (s << 8) | l;
}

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
    const int32_t H = (hsl >> 16) & 0xFF, S = (hsl >> 8) & 0xFF, L = hsl & 0xFF;
    if (S == 0) return (L << 16) | (L << 8) | L;
    const int32_t m2 = L <= 127 ? (S + 255) * L : (S + L) * 255 - L * S;
    const int32_t m1 = 510 * L - m2;
    int32_t redHue = H + 85;
    if (redHue > 255) redHue -= 255;
    const int32_t blueHue = H < 85 ? H + 170 : H - 85;
    const int32_t R = std::min(255, HueToChannel(m1, m2, redHue));
    const int32_t G = std::min(255, HueToChannel(m1, m2, H));
    const int32_t B = std::min(255, HueToChannel(m1, m2, blueHue));
    return (R << 16) | (G << 8) | B;
}

int32_t LampRgbToHsl(int32_t rgb) {
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const int l = (mx + mn + 1) / 2;
    if (mx == mn) return Pack(0, 0, l);
    const int delta = mx - mn;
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
    h = ((h % 255) + 255) % 255;
    // Search near the direct inverse for an exact match of the forward rule.
    int32_t best = Pack(h, std::clamp(s, 0, 255), l);
    int bestDistance = Distance(LampHslToRgb(best), rgb);
    for (int dl = -3; dl <= 3 && bestDistance; ++dl)
        for (int ds = -4; ds <= 4 && bestDistance; ++ds)
            for (int dh = -4; dh <= 4 && bestDistance; ++dh) {
                const int hh = ((h + dh) % 255 + 255) % 255;
                const int ss = s + ds, ll = l + dl;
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
    switch (kind) {
    case DeviceKind::Lamp:
        return "lamp";
    case DeviceKind::Hub:
        return "hub";
    case DeviceKind::Sensor:
        return "sensor";
    }
    return "?";
}

const char *ProductName(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Lamp:
        return "Mivra-Color";
    case DeviceKind::Hub:
        return "Mivra-Hub";
    case DeviceKind::Sensor:
        return "Mivra-Temp";
    }
    return "?";
}

uint16_t ProductId(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Lamp:
        return 0x0053;
    case DeviceKind::Hub:
        return 0x0054;
    case DeviceKind::Sensor:
        return 0x0055;
    }
    return 0;
}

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
        l.hsl = resume ? (*resume)[i] & 0xFFFFFF : LampRgbToHsl(l.savedPowerOn);
        l.rgb = LampHslToRgb(l.hsl);
        l.rgbMove = l.hslMove = Move{};
    }
}

SavedSettings SimDevice::Saved() const {
    SavedSettings s;
    s.names = savedNames;
    s.luminosity = savedLuminosity;
    if (kind == DeviceKind::Lamp)
        for (int i = 0; i < 2; ++i)
            s.powerOn[i] = led[i].savedPowerOn;
    return s;
}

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
    persistentSettings = 1;
    ++saveCount;
}

// ---------------------------------------------------------------- JSON

namespace {

class JsonObject {
public:
    JsonObject &Str(const char *key, const std::string &value) {
        return Raw(key, "\"" + Sanitize(value) + "\"");
    }
    JsonObject &Int(const char *key, int64_t value) { return Raw(key, std::to_string(value)); }
    JsonObject &Raw(const char *key, const std::string &value) {
        if (!text_.empty()) text_ += ",";
        text_ += "\"";
        text_ += key;
        text_ += "\":";
        text_ += value;
        return *this;
    }
    std::string Text() const { return "{" + text_ + "}"; }

private:
    std::string text_;
};

std::string MoveJson(const Move &m) {
    return JsonObject().Int("moving", m.moving).Int("target", m.target).Int("ms", m.ms).Text();
}

} // namespace

std::string Bus::Advertised(const SimDevice &device, size_t index) const {
    const std::string id = FunctionsOf(device.kind)[index].id;
    if (id == "colorLed1" || id == "colorLed2") return Hex6(device.led[id == "colorLed2"].rgb);
    if (id == "temperature") return std::to_string(device.temperature);
    return "";
}

std::string Bus::FunctionJson(const SimDevice &d, size_t index) const {
    const std::string id = FunctionsOf(d.kind)[index].id;
    JsonObject o;
    if (id == "module") {
        const uint64_t up = Now() >= d.bootTick ? Now() - d.bootTick : 0;
        o.Str("productName", ProductName(d.kind))
            .Str("serialNumber", d.serial)
            .Str("logicalName", d.names[0])
            .Int("productId", ProductId(d.kind))
            .Int("productRelease", kProductRelease)
            .Str("firmwareRelease", kFirmware)
            .Int("persistentSettings", d.persistentSettings)
            .Int("luminosity", d.luminosity)
            .Int("beacon", d.beacon)
            .Int("upTime", int64_t(std::min<uint64_t>(up, INT32_MAX)))
            .Int("usbCurrent", d.kind == DeviceKind::Lamp ? 120 : 24)
            .Str("realmHTTP", "MivraSim")
            .Str("adminPassword", "")
            .Str("userPassword", "")
            .Int("rebootCountdown", 0)
            .Int("usbBandwidth", 0)
            .Str("hardwareId", d.serial + ".module")
            .Int("userVar", 0);
    } else if (id == "colorLed1" || id == "colorLed2") {
        const SimLed &l = d.led[id == "colorLed2"];
        o.Str("logicalName", d.names[index])
            .Str("advertisedValue", Advertised(d, index))
            .Int("rgbColor", l.rgb)
            .Int("hslColor", l.hsl)
            .Raw("rgbMove", MoveJson(l.rgbMove))
            .Raw("hslMove", MoveJson(l.hslMove))
            .Int("rgbColorAtPowerOn", l.powerOn)
            .Int("blinkSeqSize", 0)
            .Int("blinkSeqMaxSize", 32)
            .Int("blinkSeqSignature", 0)
            .Str("command", "");
    } else if (id == "temperature") {
        o.Str("logicalName", d.names[index])
            .Str("advertisedValue", Advertised(d, index))
            .Str("unit", "C")
            .Int("currentValue", d.temperature)
            .Int("lowestValue", d.temperature)
            .Int("highestValue", d.temperature)
            .Raw("calibrationParam", "[]");
    }
    return o.Text();
}

std::string Bus::ApiJson(const SimDevice &d) const {
    JsonObject o;
    const auto &functions = FunctionsOf(d.kind);
    for (size_t i = 0; i < functions.size(); ++i)
        o.Raw(functions[i].id, FunctionJson(d, i));
    return o.Text();
}

namespace {
const char *const kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const char *const kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
// A request the device took but could not carry out; the body says why.
const char *const kFailed =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n";
} // namespace

bool Bus::SetAttribute(SimDevice &d, size_t index, const std::string &attr,
                       const std::string &value, std::string &failure) {
    const std::string id = FunctionsOf(d.kind)[index].id;
    if (attr == "logicalName") {
        if (!ValidLogicalName(value)) return false;
        if (d.names[index] != value) {
            d.names[index] = value;
            Renamed(d);
            d.persistentSettings = 2;
            Tell(Change::Name, d, index);
            if (index == 0) {
                if (const Known *k = PresentBySerial(d.serial))
                    notes_.push_back({NoteKind::Change, k->descriptor, k->gen});
            }
        }
        return true;
    }
    const std::optional<int32_t> v = ParseInt(value);
    if (!v) return false;
    if (id == "module") {
        if (attr == "persistentSettings") {
            if (*v == 1) {
                // What a save that does not reach the file leaves, as a failed flash write.
                const SavedSettings before = d.Saved();
                const int32_t persistentBefore = d.persistentSettings;
                const int saveCountBefore = d.saveCount;
                d.Save();
                if (Host *host = InstalledHost(); host != nullptr && !host->Store(d, failure)) {
                    d.Restore(before);
                    d.persistentSettings = persistentBefore;
                    d.saveCount = saveCountBefore;
                    if (failure.empty()) failure = "the settings could not be saved";
                    return false;
                }
                Tell(Change::Saved, d);
            } else if (*v == 0) {
                d.names = d.savedNames;
                Renamed(d);
                d.luminosity = d.savedLuminosity;
                for (SimLed &l : d.led)
                    l.powerOn = l.savedPowerOn;
                d.persistentSettings = 0;
            } else {
                return false;
            }
            return true;
        }
        if (attr == "luminosity" && *v >= 0 && *v <= 100) {
            d.luminosity = *v;
            d.persistentSettings = 2;
            return true;
        }
        if (attr == "beacon" && (*v == 0 || *v == 1)) {
            d.beacon = *v;
            return true;
        }
        return false;
    }
    if (id == "colorLed1" || id == "colorLed2") {
        SimLed &l = d.led[id == "colorLed2"];
        if (attr == "hslColor") {
            l.hsl = *v & 0xFFFFFF;
            l.rgb = LampHslToRgb(l.hsl);
        } else if (attr == "rgbColor") {
            l.rgb = *v & 0xFFFFFF;
            l.hsl = LampRgbToHsl(l.rgb);
            l.rgb = LampHslToRgb(l.hsl);
        } else if (attr == "rgbColorAtPowerOn") {
            l.powerOn = *v & 0xFFFFFF;
            d.persistentSettings = 2;
            return true;
        } else {
            return false;
        }
        if (const Known *k = PresentBySerial(d.serial))
            values_.push_back({FunctionIdFor(d.serial, k->hub, id), Advertised(d, index)});
        Tell(Change::Color, d, index);
        TellLit(d);
        return true;
    }
    return false;
}

std::string Bus::Answer(SimDevice &d, const std::string &path) {
    if (path == "/api.json" || path == "/api") return kOk + ApiJson(d);
    // "/api/F/A?A=V"
    if (path.rfind("/api/", 0) != 0) return kNotFound;
    const size_t q = path.find('?');
    const std::string route = path.substr(5, q == std::string::npos ? std::string::npos : q - 5);
    const size_t slash = route.find('/');
    const std::string function = route.substr(0, slash);
    const auto &functions = FunctionsOf(d.kind);
    size_t index = functions.size();
    for (size_t i = 0; i < functions.size(); ++i)
        if (function == functions[i].id) index = i;
    if (index == functions.size()) return kNotFound;
    if (slash == std::string::npos || q == std::string::npos) return kNotFound;
    const std::string attr = route.substr(slash + 1);
    const std::string query = path.substr(q + 1);
    const size_t eq = query.find('=');
    if (attr.empty() || eq == std::string::npos || query.substr(0, eq) != attr) return kNotFound;
    const std::optional<std::string> value = PercentDecode(query.substr(eq + 1));
    std::string failure;
    if (!value || !SetAttribute(d, index, attr, *value, failure))
        return failure.empty() ? kNotFound : kFailed + failure;
    return kOk + FunctionJson(d, index);
}

} // namespace zapisim::detail
