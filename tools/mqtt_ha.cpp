// Home Assistant's JSON light schema, both ways, as pure functions.
#include "mqtt_ha.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace mqtt {

namespace {

std::string Compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// `shift` is 16 for red, 8 for green and 0 for blue. Bits above the low 24 are never looked at.
int Channel(uint32_t rgb, int shift) {
    return static_cast<int>((rgb >> shift) & 0xFFu);
}

// Each channel must be 0-255 already: a larger one would spill into its neighbour.
uint32_t Rgb(int r, int g, int b) {
    return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
           static_cast<uint32_t>(b);
}

int Largest(uint32_t rgb) {
    return std::max({Channel(rgb, 16), Channel(rgb, 8), Channel(rgb, 0)});
}

// A whole number in [low, high], from a JSON number that has no fraction.
bool Whole(const QJsonValue &v, int low, int high, int &out) {
    // A JSON string such as "200" is refused, while 200 and 200.0 both pass. The range is tested
    // as a double, before the cast, because casting a value an int cannot hold is undefined.
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) return false;
    out = static_cast<int>(d);
    return true;
}

} // namespace

// With topic prefix "glimberry" and node "desk", lampBase is "glimberry/desk/" and commandFilter
// "glimberry/desk/+/set", where '+' stands for exactly one level. The parts are joined as they
// are, so they must have passed ReadConfig's checks.
Topics TopicsOf(const Config &config) {
    Topics t;
    t.lampBase = config.topicPrefix + "/" + config.node + "/";
    t.discoveryBase = config.discoveryPrefix + "/light/" + config.node + "/";
    t.availability = t.lampBase + "availability";
    t.commandFilter = t.lampBase + "+/set";
    return t;
}

std::string Topics::Config(const std::string &serial) const {
    return discoveryBase + serial + "/config";
}
std::string Topics::Command(const std::string &serial) const {
    return lampBase + serial + "/set";
}
std::string Topics::State(const std::string &serial) const {
    return lampBase + serial + "/state";
}
std::string Topics::LampAvailability(const std::string &serial) const {
    return lampBase + serial + "/availability";
}

// The reverse of Command(): strips lampBase and "/set" and accepts what is left only as a single
// safe level.
std::string Topics::SerialOfCommand(const std::string &topic) const {
    const std::string end = "/set";
    // The length is tested first, so the two compares cannot overlap and the subtraction below
    // leaves at least one byte. "glimberry/desk//set" has an empty serial and stops here.
    if (topic.size() <= lampBase.size() + end.size() ||
        topic.compare(0, lampBase.size(), lampBase) != 0 ||
        topic.compare(topic.size() - end.size(), end.size(), end) != 0)
        return "";
    const std::string serial =
        topic.substr(lampBase.size(), topic.size() - lampBase.size() - end.size());
    // "glimberry/desk/a/b/set" leaves "a/b", which SafeId refuses for its slash.
    return SafeId(serial) ? serial : "";
}

// "blink" and "pulse" must stay the same words as in DiscoveryConfig's effect_list and in
// ParseCommand.
const char *EffectName(Effect effect) {
    switch (effect) {
    case Effect::Blink:
        return "blink";
    case Effect::Pulse:
        return "pulse";
    case Effect::None:
        break;
    }
    return "None";
}

// The identity is the serial alone, so a renamed lamp stays the same entity in Home Assistant.
// With availability_mode "all" it shows as available only while both the bridge's topic and the
// lamp's own say so. The flash times go out in whole seconds, so a constant that is no multiple of
// 1000 ms would be cut.
std::string DiscoveryConfig(const Topics &topics, const std::string &serial,
                            const std::string &name) {
    const QString id = QString::fromStdString(serial);
    const QString shown = name.empty() ? id : QString::fromStdString(name);
    QJsonObject device{{"identifiers", QJsonArray{id}}, {"model", "Mivra-Color"}, {"name", shown}};
    QJsonObject o{
        {"schema", "json"},
        {"unique_id", id},
        {"name", shown},
        {"command_topic", QString::fromStdString(topics.Command(serial))},
        {"state_topic", QString::fromStdString(topics.State(serial))},
        {"availability",
         QJsonArray{
             QJsonObject{{"topic", QString::fromStdString(topics.availability)}},
             QJsonObject{{"topic", QString::fromStdString(topics.LampAvailability(serial))}}}},
        {"availability_mode", "all"},
        {"device", device},
        {"supported_color_modes", QJsonArray{"rgb"}},
        {"brightness", true},
        {"brightness_scale", 255},
        {"effect", true},
        {"effect_list", QJsonArray{"blink", "pulse"}},
        {"flash_time_short", kFlashShortMs / 1000},
        {"flash_time_long", kFlashLongMs / 1000},
    };
    return Compact(o);
}

uint32_t Scaled(uint32_t rgb, int brightness) {
    // Black has no proportions to keep, and would divide by zero below.
    const int top = Largest(rgb);
    if (top == 0) return 0;
    // Adding top / 2 rounds to the nearest. 0x804020 at 255 has top 128 and gives 255, 128 and 64,
    // so 0xFF8040. The largest channel lands exactly on `brightness`, so no channel passes 255 as
    // long as `brightness` does not.
    auto scale = [&](int c) { return (c * brightness + top / 2) / top; };
    return Rgb(scale(Channel(rgb, 16)), scale(Channel(rgb, 8)), scale(Channel(rgb, 0)));
}

// Splits a colour into brightness and hue: 0x400000 is on, with brightness 64 and colour 0xFF0000.
// When off, the colour comes from `lastLit`, or stays black if none is known.
Shown ShowColour(uint32_t rgb, std::optional<uint32_t> lastLit) {
    Shown s;
    s.brightness = Largest(rgb);
    s.on = s.brightness > 0;
    if (s.on)
        s.colour = Scaled(rgb, 255);
    else if (lastLit && *lastLit != 0)
        s.colour = Scaled(*lastLit, 255);
    return s;
}

// No effect is sent as JSON null, not as EffectName's "None".
std::string StateJson(uint32_t rgb, std::optional<uint32_t> lastLit, Effect effect) {
    const Shown s = ShowColour(rgb, lastLit);
    QJsonObject o{
        {"state", s.on ? "ON" : "OFF"},
        {"color_mode", "rgb"},
        {"color", QJsonObject{{"r", Channel(s.colour, 16)},
                              {"g", Channel(s.colour, 8)},
                              {"b", Channel(s.colour, 0)}}},
        {"brightness", s.brightness},
        {"effect", effect == Effect::None ? QJsonValue() : QJsonValue(EffectName(effect))}};
    return Compact(o);
}

// Works in two halves: first each known member is checked, then the action is chosen. A bad member
// therefore refuses the whole command, even one the action would not have used, such as a wrong
// brightness beside "OFF".
std::optional<LampAction> ParseCommand(const std::string &payload, const LampNow &now,
                                       std::string &reason) {
    // Before parsing, so that an oversized payload costs no parse.
    if (payload.size() > kMaxCommandBytes) {
        reason = "larger than " + std::to_string(kMaxCommandBytes / 1024) + " KiB (" +
                 std::to_string(payload.size()) + " bytes)";
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(payload), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        reason = "not JSON (" + parseError.errorString().toStdString() + " at byte " +
                 std::to_string(parseError.offset) + ")";
        return std::nullopt;
    }
    if (!doc.isObject()) {
        reason = "not a JSON object";
        return std::nullopt;
    }
    const QJsonObject o = doc.object();

    // Empty means the member was missing, which differs from a given false, 0 or None. The members
    // below are kept the same way.
    std::optional<bool> on;
    if (o.contains("state")) {
        // A value that is not a string reads as "", so it ends in the refusal below. "flash" and
        // "effect" rely on this too.
        const QString s = o.value("state").toString();
        if (s == QLatin1String("ON"))
            on = true;
        else if (s == QLatin1String("OFF"))
            on = false;
        else {
            reason = "\"state\" is \"ON\" or \"OFF\"";
            return std::nullopt;
        }
    }
    std::optional<uint32_t> colour;
    if (o.contains("color")) {
        // A missing channel reads as undefined, which Whole() refuses, so all three must be given.
        const QJsonObject c = o.value("color").toObject();
        int r = 0, g = 0, b = 0;
        if (!o.value("color").isObject() || !Whole(c.value("r"), 0, 255, r) ||
            !Whole(c.value("g"), 0, 255, g) || !Whole(c.value("b"), 0, 255, b)) {
            reason = "\"color\" is {\"r\":R,\"g\":G,\"b\":B}, each a whole number 0-255";
            return std::nullopt;
        }
        colour = Rgb(r, g, b);
    }
    std::optional<int> brightness;
    if (o.contains("brightness")) {
        int b = 0;
        if (!Whole(o.value("brightness"), 0, 255, b)) {
            reason = "\"brightness\" is a whole number 0-255";
            return std::nullopt;
        }
        brightness = b;
    }
    int fadeMs = 0;
    if (o.contains("transition")) {
        const QJsonValue t = o.value("transition");
        // Fractions count: 0.5 becomes 500 ms. The upper limit keeps the result at 3,600,000 or
        // less, well inside an int.
        const double seconds = t.toDouble(-1);
        if (!t.isDouble() || !std::isfinite(seconds) || seconds < 0 ||
            seconds > kMaxTransitionSeconds) {
            reason = "\"transition\" is a number of seconds from 0 to 3600";
            return std::nullopt;
        }
        fadeMs = static_cast<int>(std::lround(seconds * 1000));
    }
    // 0 stands for no flash asked; both lengths are above 0.
    int flashMs = 0;
    if (o.contains("flash")) {
        const QString f = o.value("flash").toString();
        if (f == QLatin1String("short"))
            flashMs = kFlashShortMs;
        else if (f == QLatin1String("long"))
            flashMs = kFlashLongMs;
        else {
            reason = "\"flash\" is \"short\" or \"long\"";
            return std::nullopt;
        }
    }
    std::optional<Effect> effect;
    if (o.contains("effect")) {
        const QString e = o.value("effect").toString();
        if (e == QLatin1String("blink"))
            effect = Effect::Blink;
        else if (e == QLatin1String("pulse"))
            effect = Effect::Pulse;
        else if (e == QLatin1String("None"))
            effect = Effect::None;
        else {
            reason = "\"effect\" is \"blink\", \"pulse\" or \"None\"";
            return std::nullopt;
        }
    }
    // `!on` asks whether a state was given, not whether it is off, so {"state":"OFF"} goes on. A
    // transition alone changes nothing and is refused.
    if (!on && !colour && !brightness && !effect && flashMs == 0) {
        reason = "asks nothing (no \"state\", \"color\", \"brightness\", \"effect\" or \"flash\")";
        return std::nullopt;
    }

    LampAction a;
    // An empty optional does not equal false, so a command without "state" passes by here. The
    // fade is kept, while flash and effect are dropped.
    if (on == false) { // OFF wins over anything else the command holds
        a.rgb = 0;
        a.fadeMs = fadeMs;
        return a;
    }
    // The colour it ends on: the command's, else the lamp's, else the one before it was off.
    const uint32_t lit = now.rgb != 0 ? now.rgb : now.lastLit.value_or(0xFFFFFF);
    // Taken from the lamp so that a colour sent without a brightness keeps the present one: on a
    // lamp at 0x400000, green 0x00FF00 ends as 0x004000.
    const int currentBrightness = Largest(lit);
    // With neither colour nor brightness it stays unscaled, so a bare "ON" brings back exactly the
    // colour in `lit`. A brightness of 0 makes it black.
    uint32_t target = colour ? *colour : lit;
    if (brightness)
        target = Scaled(target, *brightness);
    else if (colour)
        target = Scaled(target, currentBrightness);
    // Flash goes before effect when a command holds both. Neither carries a transition: fadeMs
    // stays 0 for them.
    if (flashMs > 0) {
        a.kind = LampAction::Kind::Flash;
        a.rgb = target;
        a.forMs = flashMs;
        return a;
    }
    if (effect) {
        a.kind =
            *effect == Effect::None ? LampAction::Kind::StopEffect : LampAction::Kind::StartEffect;
        a.effect = *effect;
        a.rgb = target;
        return a;
    }
    // `kind` is still Set, its default. A fadeMs of 0 means the colour changes at once.
    a.rgb = target;
    a.fadeMs = fadeMs;
    return a;
}

} // namespace mqtt
