// What a simulated device answers: its api.json, with every attribute the proxies read and a
// few they do not, and the set requests "/api/F/A?A=V" it carries out.
#include <algorithm>
#include <climits>

#include "controls.h"
#include "host.h"
#include "requests.h"
#include "text.h"
#include "text_rules.h"

namespace zapisim::detail {

// ---------------------------------------------------------------- JSON

namespace {

// Builds one JSON object by appending members in call order; each adder returns the object so that
// calls chain. Keys go in unescaped, and Raw takes its value as it is, so callers must pass plain
// keys and finished JSON. Int("moving", 0).Int("target", 5) gives {"moving":0,"target":5}.
class JsonObject {
public:
    JsonObject &String(const char *key, const std::string &value) {
        return Raw(key, "\"" + Sanitize(value) + "\"");
    }
    JsonObject &Int(const char *key, int64_t value) { return Raw(key, std::to_string(value)); }
    JsonObject &Raw(const char *key, const std::string &value) {
        // The comma goes before every member but the first, so the text never needs trimming.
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

// The index is a place in FunctionsOf(d.kind) and must be within it; the same index picks the
// function's name in d.names. An id that none of the branches knows gives "{}".
std::string FunctionJson(const SimDevice &d, size_t index) {
    const std::string id = FunctionsOf(d.kind)[index].id;
    JsonObject o;
    if (id == "module") {
        const uint64_t now = Controls::Get().Now();
        // The subtraction is unsigned, so a clock standing before bootTick must give 0 here
        // instead of wrapping to a huge uptime.
        const uint64_t up = now >= d.bootTick ? now - d.bootTick : 0;
        o.String("productName", ProductName(d.kind))
            .String("serialNumber", d.serial)
            .String("logicalName", d.names[0])
            .Int("productId", ProductId(d.kind))
            .Int("productRelease", kProductRelease)
            .String("firmwareRelease", kFirmware)
            .Int("persistentSettings", d.persistentSettings)
            .Int("luminosity", d.luminosity)
            .Int("beacon", d.beacon)
            .Int("upTime", int64_t(std::min<uint64_t>(up, INT32_MAX)))
            .Int("usbCurrent", d.kind == DeviceKind::Lamp ? 120 : 24)
            .String("realmHTTP", "MivraSim")
            .String("adminPassword", "")
            .String("userPassword", "")
            .Int("rebootCountdown", 0)
            .Int("usbBandwidth", 0)
            .String("hardwareId", d.serial + ".module")
            .Int("userVar", 0);
    } else if (id == "colorLed1" || id == "colorLed2") {
        // The comparison serves as the array index: false, 0, for colorLed1 and true, 1, for
        // colorLed2.
        const SimLed &l = d.led[id == "colorLed2"];
        o.String("logicalName", d.names[index])
            .String("advertisedValue", AdvertisedValue(d, index))
            .Int("rgbColor", l.rgb)
            .Int("hslColor", l.hsl)
            .Raw("rgbMove", MoveJson(l.rgbMove))
            .Raw("hslMove", MoveJson(l.hslMove))
            .Int("rgbColorAtPowerOn", l.powerOn)
            .Int("blinkSeqSize", 0)
            .Int("blinkSeqMaxSize", 32)
            .Int("blinkSeqSignature", 0)
            .String("command", "");
    } else if (id == "temperature") {
        o.String("logicalName", d.names[index])
            .String("advertisedValue", AdvertisedValue(d, index))
            .String("unit", "C")
            .Int("currentValue", d.temperature)
            .Int("lowestValue", d.temperature)
            .Int("highestValue", d.temperature)
            .Raw("calibrationParam", "[]");
    }
    return o.Text();
}

std::string ApiJson(const SimDevice &d) {
    JsonObject o;
    const auto &functions = FunctionsOf(d.kind);
    for (size_t i = 0; i < functions.size(); ++i)
        o.Raw(functions[i].id, FunctionJson(d, i));
    return o.Text();
}

const char *const kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const char *const kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
// A request the device took but could not carry out; the body says why.
const char *const kFailed =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n";

// False for a set the device refuses (404), or with `failure` set for one it took but could not
// carry out (500, `failure` its body).
bool SetAttribute(SimDevice &d, size_t index, const std::string &attr, const std::string &value,
                  BusTopology &topology, BusEvents &events, std::string &failure) {
    const std::string id = FunctionsOf(d.kind)[index].id;
    // Handled before the integer parse below because a name is text, and it applies to every
    // function, not only the module.
    if (attr == "logicalName") {
        if (!textrules::ValidHeldName(value)) return false;
        // Setting the name it already has succeeds without marking settings unsaved or telling
        // anyone.
        if (d.names[index] != value) {
            d.names[index] = value;
            topology.Renamed(d);
            d.persistentSettings = 2;
            TellHost(Change::Name, d, index);
            // Index 0 is the module, whose name is the device's own, so only that one queues a
            // device change, and only while the device is present on the bus.
            if (index == 0) {
                if (const Known *k = topology.PresentBySerial(d.serial))
                    events.QueueDevice(NoteKind::Change, k->descriptor, k->generation);
            }
        }
        return true;
    }
    // Every remaining attribute is an integer, so other text is refused here, before the
    // attribute's name is looked at.
    const std::optional<int32_t> v = ParseInt(value);
    if (!v) return false;
    if (id == "module") {
        if (attr == "persistentSettings") {
            if (*v == 1) {
                // What a save that does not reach the file leaves, as a failed flash write.
                const SavedSettings before = d.Saved();
                const int32_t persistentBefore = d.persistentSettings;
                const int saveCountBefore = d.saveCount;
                // The copies above must be taken before Save overwrites them. Save comes before
                // Store so that the host is handed the device with its new saved settings; if
                // Store fails, all three are put back. With no host installed the save succeeds in
                // the device alone.
                d.Save();
                if (Host *host = InstalledHost(); host != nullptr && !host->Store(d, failure)) {
                    d.Restore(before);
                    d.persistentSettings = persistentBefore;
                    d.saveCount = saveCountBefore;
                    // DeviceAnswer tells a 500 from a 404 by whether failure is empty, so a failed
                    // save must always leave some reason.
                    if (failure.empty()) failure = "the settings could not be saved";
                    return false;
                }
                TellHost(Change::Saved, d);
            } else if (*v == 0) {
                // Value 0 goes back to the saved names, luminosity and power-on colours. The
                // colours the LEDs show now stay as they are.
                d.names = d.savedNames;
                topology.Renamed(d);
                d.luminosity = d.savedLuminosity;
                for (SimLed &l : d.led)
                    l.powerOn = l.savedPowerOn;
                d.persistentSettings = 0;
            } else {
                return false;
            }
            return true;
        }
        // A value out of range, such as 101, falls through to the final refusal and changes
        // nothing.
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
        const SimLed before = l;
        if (attr == "hslColor") {
            // Keeps the low 24 bits, so -1 becomes 0xFFFFFF. Both colour forms are updated
            // together.
            l.hsl = *v & 0xFFFFFF;
            l.rgb = LampHslToRgb(l.hsl);
        } else if (attr == "rgbColor") {
            l.rgb = *v & 0xFFFFFF;
            l.hsl = LampRgbToHsl(l.rgb);
            // The rgb is computed back from the hsl, so the two forms agree just as after an
            // hslColor set; the value read back can differ slightly from the one written.
            l.rgb = LampHslToRgb(l.hsl);
        } else if (attr == "rgbColorAtPowerOn") {
            l.powerOn = *v & 0xFFFFFF;
            d.persistentSettings = 2;
            // Returns before KeepLit and the value event, since the shown colour has not changed.
            return true;
        } else {
            return false;
        }
        // A colour the next program would not find fails as an unstored save does.
        if (Host *host = InstalledHost(); host != nullptr && !host->KeepLit(d, failure)) {
            l = before;
            if (failure.empty()) failure = "the colour could not be kept";
            return false;
        }
        // Reached only once the colour is kept, so a set that failed notifies nobody. Unlike a
        // name, a colour equal to the old one is still announced.
        if (const Known *k = topology.PresentBySerial(d.serial))
            events.QueueValue(topology.FunctionIdFor(d.serial, k->hub, id),
                              AdvertisedValue(d, index));
        TellHost(Change::Color, d, index);
        return true;
    }
    return false;
}

} // namespace

// Answers a read with the whole device, or carries out a set and answers with that function alone.
// "/api/colorLed1/rgbColor?rgbColor=255" splits into function colorLed1, attribute rgbColor and
// value 255.
std::string DeviceAnswer(SimDevice &d, const std::string &path, BusTopology &topology,
                         BusEvents &events) {
    if (path == "/api.json" || path == "/api") return kOk + ApiJson(d);
    // "/api/F/A?A=V"
    if (path.rfind("/api/", 0) != 0) return kNotFound;
    const size_t q = path.find('?');
    // The path is known to begin with the five characters "/api/", so a '?' lies at 5 or later and
    // q - 5 cannot wrap. In the example above q is 23, which leaves 18 characters of route.
    const std::string route = path.substr(5, q == std::string::npos ? std::string::npos : q - 5);
    const size_t slash = route.find('/');
    const std::string function = route.substr(0, slash);
    const auto &functions = FunctionsOf(d.kind);
    // The size stands for "not found", being one past the last valid index.
    size_t index = functions.size();
    for (size_t i = 0; i < functions.size(); ++i)
        if (function == functions[i].id) index = i;
    if (index == functions.size()) return kNotFound;
    if (slash == std::string::npos || q == std::string::npos) return kNotFound;
    const std::string attr = route.substr(slash + 1);
    const std::string query = path.substr(q + 1);
    const size_t eq = query.find('=');
    // The attribute must be named the same on both sides of the '?'. Only the first '=' splits, so
    // the value may contain more of them.
    if (attr.empty() || eq == std::string::npos || query.substr(0, eq) != attr) return kNotFound;
    const std::optional<std::string> value = PercentDecode(query.substr(eq + 1));
    std::string failure;
    // A value that does not decode never reaches SetAttribute and leaves failure empty, so it gets
    // a 404.
    if (!value || !SetAttribute(d, index, attr, *value, topology, events, failure))
        return failure.empty() ? kNotFound : kFailed + failure;
    // Built after the set, so the answer shows the new state.
    return kOk + FunctionJson(d, index);
}

} // namespace zapisim::detail
