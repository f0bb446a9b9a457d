// The lamps, the requests and the answers as JSON lines, read strictly and written compactly.
#include "lamp_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>
#include <initializer_list>
#include <set>
#include <vector>

#include "colour_text.h"
#include "effect_plan.h"
#include "lamp_commands.h"

namespace lamps {

// Must stay a line that ParseRequest takes as a raise: the member "command" and no other.
const char kRaiseRequest[] = R"({"command":"raise"})";
const char kRaisedAnswer[] = R"({"raised":true})";
const char kWatchingAnswer[] = R"({"watching":true})";

namespace {

// Texts are bytes: each byte one character, both ways, so that nothing is decoded or lost.
QString Text(const std::string &bytes) {
    // Latin-1 gives each byte 0 to 255 the character of the same number. A name's UTF-8 bytes C3
    // A9 thus become two characters here, and Bytes turns them back into the same two bytes.
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
// The exact reverse of Text, for characters up to U+00FF. A higher one has no Latin-1 byte, and
// QString leaves open what stands in its place.
std::string Bytes(const QString &text) {
    return text.toLatin1().toStdString();
}

// The largest 24-bit number, 16777215. It also bounds an LED's hsl number and the value of a
// write.
constexpr int32_t kMaxColour = 0xFFFFFF;

// An unknown colour is written as null, not left out, because NullableRgb refuses a missing
// member.
QJsonValue OptionalRgb(const std::optional<int32_t> &rgb) {
    return rgb ? QJsonValue(Text(RgbText(*rgb))) : QJsonValue(QJsonValue::Null);
}
// Tests whether there is a value, not what it is: 0 is written as 0.
QJsonValue OptionalInt(const std::optional<int32_t> &v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// The first member name given twice in one object of a text that is JSON, as the object's
// reading would see it; nullopt when there is none. A reader that keeps one of the two
// would carry out what the sender may not have meant.
std::optional<std::string> TwiceGiven(const std::string &json) {
    // A stack with one entry per open bracket: a set of names for an object, nullopt for an array.
    // Each object has its own set, so the two LEDs of a lamp may both have an "rgb".
    std::vector<std::optional<std::set<std::string>>> open; // the names of each object open
    // The steps differ in length, a whole string or one character, so each branch moves i on
    // itself.
    for (size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            open.emplace_back(c == '{' ? std::optional<std::set<std::string>>(std::in_place)
                                       : std::nullopt);
            ++i;
            continue;
        }
        if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            ++i;
            continue;
        }
        // Between strings only brackets matter. Numbers, commas, colons, true, false and null are
        // passed over one character at a time.
        if (c != '"') {
            ++i;
            continue;
        }
        size_t end = i + 1;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. An unclosed string would push end past the text, but the caller has already had
        // the line parsed as JSON.
        while (end < json.size() && json[end] != '"')
            end += json[end] == '\\' ? size_t{2} : size_t{1};
        const std::string quoted = json.substr(i, end + 1 - i);
        i = end + 1;
        // A string is a member's name exactly when a colon follows it, with or without blanks
        // between. To find out, the scan looks ahead without moving i.
        size_t next = i;
        while (next < json.size() && (json[next] == ' ' || json[next] == '\t' ||
                                      json[next] == '\n' || json[next] == '\r'))
            ++next;
        // Skips values and the strings in arrays; only names of the innermost open object go on to
        // the set.
        if (open.empty() || !open.back() || next >= json.size() || json[next] != ':') continue;
        std::string name = quoted.substr(1, quoted.size() - 2);
        if (quoted.find('\\') != std::string::npos) {
            // Escapes spell one name in several ways; the reading's own decoding says which.
            const QJsonDocument one =
                QJsonDocument::fromJson(QByteArray::fromStdString("[" + quoted + "]"));
            name = Bytes(one.array().at(0).toString());
        }
        if (!open.back()->insert(name).second) return name;
    }
    return std::nullopt;
}

// The reading of one line: the first fault is kept, and every later read gives up.
class Reader {
public:
    // Keeps a reference to the caller's string, which must outlive the reader. It is left
    // untouched as long as nothing fails.
    explicit Reader(std::string &error) : error_(error) {}

    bool Ok() const { return ok_; }
    // The result is false in either case, so a check can record its fault and return in one
    // statement. Once a fault is recorded, nothing clears it.
    bool Fail(const std::string &why) {
        if (ok_) error_ = why;
        ok_ = false;
        return false;
    }

    // Checks in a fixed order: the syntax, then that the top is an object, then names given twice.
    // The last needs text already known to be JSON.
    std::optional<QJsonObject> Parse(const std::string &line) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray(line.data(), static_cast<qsizetype>(line.size())), &parseError);
        if (document.isNull()) {
            Fail("not JSON (" + Bytes(parseError.errorString()) + " at " +
                 std::to_string(parseError.offset) + ")");
            return std::nullopt;
        }
        if (!document.isObject()) {
            Fail("not a JSON object");
            return std::nullopt;
        }
        // Has to look at the line itself: a QJsonObject holds one value per name, so in the parsed
        // document the second one can no longer be seen.
        if (const std::optional<std::string> twice = TwiceGiven(line)) {
            Fail("the member '" + Shown(*twice) + "' is given twice");
            return std::nullopt;
        }
        return document.object();
    }

    // Only these members, each of the kind asked for where the read asks.
    bool Members(const QJsonObject &object, std::initializer_list<const char *> allowed,
                 const char *what) {
        // Finds members too many, not members missing; a missing one shows when it is read.
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char *name : allowed)
                known = known || it.key() == QLatin1String(name);
            if (!known)
                return Fail(std::string(what) + " has an unknown member '" +
                            Shown(Bytes(it.key())) + "'");
        }
        // Gives the reader's state, not just this check's, so an earlier fault makes it false as
        // well.
        return ok_;
    }

    // The limit counts bytes after the escapes are decoded. Leaving out an optional member gives
    // "", but writing it as null is a fault, as null is not a text.
    std::string String(const QJsonObject &object, const char *name, size_t maxBytes,
                       bool required = true) {
        const QJsonValue v = object.value(QLatin1String(name));
        if (v.isUndefined() && !required) return "";
        if (!v.isString()) {
            Fail(std::string("'") + name + "' is not a text");
            return "";
        }
        std::string text = Bytes(v.toString());
        if (text.size() > maxBytes) {
            Fail(std::string("'") + name + "' is longer than " + std::to_string(maxBytes) +
                 " bytes");
            return "";
        }
        return text;
    }

    // Null is an answer, a missing member is a fault: its value is undefined, not null, and String
    // refuses it. As nullopt also comes back after a fault, callers ask Ok() to tell the two
    // apart.
    std::optional<std::string> NullableString(const QJsonObject &object, const char *name,
                                              size_t maxBytes) {
        if (object.value(QLatin1String(name)).isNull()) return std::nullopt;
        std::string text = String(object, name, maxBytes);
        // After a fault String gives "", which would otherwise pass for a real empty name.
        if (!ok_) return std::nullopt;
        return text;
    }

    // On a fault it returns the low bound, just so that there is a value; the caller's later Ok()
    // check discards it.
    int32_t Int(const QJsonValue &v, const char *name, int32_t low, int32_t high) {
        if (!v.isDouble()) {
            Fail(std::string("'") + name + "' is not a number");
            return low;
        }
        const double d = v.toDouble();
        // The range comes first because converting a double that does not fit into int32_t is
        // undefined. Written as a negation, the test also refuses NaN. With the range 0 to 2, 3
        // fails the first half, 1.5 fails the second since it becomes 1, and 2.0 passes as 2.
        if (!(d >= low && d <= high) || d != double(int32_t(d))) {
            Fail(std::string("'") + name + "' is not a whole number from " + std::to_string(low) +
                 " to " + std::to_string(high));
            return low;
        }
        return int32_t(d);
    }

    // The substitute is for a missing member only; an explicit null goes on and fails as not a
    // number. Without a substitute a missing member fails the same way.
    int32_t Int(const QJsonObject &object, const char *name, int32_t low, int32_t high,
                std::optional<int32_t> absent = std::nullopt) {
        const QJsonValue v = object.value(QLatin1String(name));
        if (v.isUndefined() && absent) return *absent;
        return Int(v, name, low, high);
    }

    // As with the other nullable reads, the member must be there, if only as null.
    std::optional<int32_t> NullableInt(const QJsonObject &object, const char *name, int32_t low,
                                       int32_t high) {
        const QJsonValue v = object.value(QLatin1String(name));
        if (v.isNull()) return std::nullopt;
        const int32_t n = Int(v, name, low, high);
        if (!ok_) return std::nullopt;
        return n;
    }

    std::optional<int32_t> NullableRgb(const QJsonObject &object, const char *name) {
        const QJsonValue v = object.value(QLatin1String(name));
        if (v.isNull()) return std::nullopt;
        const std::string text = String(object, name, 7);
        std::string ignored;
        const std::optional<Colour> colour = ok_ ? ParseColour(text, ignored) : std::nullopt;
        // ParseColour reads what people type, so its approval is not enough here: the text must
        // also be seven bytes starting with '#'. For a longer text the message kept is String's
        // about the length, because Fail does not replace the first one.
        if (!ok_ || text.size() != 7 || text[0] != '#' || !colour) {
            Fail(std::string("'") + name + "' is not a colour #RRGGBB");
            return std::nullopt;
        }
        return colour->value;
    }

    bool Bool(const QJsonObject &object, const char *name, bool absent) {
        const QJsonValue v = object.value(QLatin1String(name));
        if (v.isUndefined()) return absent;
        if (!v.isBool()) {
            Fail(std::string("'") + name + "' is not true or false");
            return absent;
        }
        return v.toBool();
    }

    // A missing list counts as empty, which lets RequestLine leave out "lamps". The size is
    // checked before a caller walks the items.
    QJsonArray Array(const QJsonObject &object, const char *name, size_t maxItems) {
        const QJsonValue v = object.value(QLatin1String(name));
        if (v.isUndefined()) return {};
        if (!v.isArray()) {
            Fail(std::string("'") + name + "' is not a list");
            return {};
        }
        QJsonArray items = v.toArray();
        if (size_t(items.size()) > maxItems) {
            Fail(std::string("'") + name + "' holds more than " + std::to_string(maxItems) +
                 " items");
            return {};
        }
        return items;
    }

    // Takes a value instead of a member's name, so that it also serves for the items of a list.
    std::optional<QJsonObject> Object(const QJsonValue &v, const char *what) {
        if (!v.isObject()) {
            Fail(std::string(what) + " is not a JSON object");
            return std::nullopt;
        }
        return v.toObject();
    }

    // One bad item empties the whole result; a shortened list is not handed on. The limits apply
    // to the number of items and to each item, not to the sum.
    std::vector<std::string> Strings(const QJsonObject &object, const char *name, size_t maxItems,
                                     size_t maxBytes) {
        std::vector<std::string> out;
        for (const QJsonValue &item : Array(object, name, maxItems)) {
            if (!item.isString()) {
                Fail(std::string("an item of '") + name + "' is not a text");
                return {};
            }
            std::string text = Bytes(item.toString());
            if (text.size() > maxBytes) {
                Fail(std::string("an item of '") + name + "' is longer than " +
                     std::to_string(maxBytes) + " bytes");
                return {};
            }
            out.push_back(std::move(text));
        }
        return out;
    }

private:
    std::string &error_;
    bool ok_ = true;
};

// Far more than any bus: a result beyond these is no result of ours.
constexpr size_t kMaxItems = 4096;
constexpr size_t kMaxMessageBytes = 4096;
constexpr size_t kMaxSerialBytes = 64;

// The attributes ParseResult accepts in a write. A new one has to be added here, or results that
// name it are refused whole.
const char *const kAttributes[] = {"hslColor", "rgbColor", "rgbColorAtPowerOn",
                                   "persistentSettings"};

} // namespace

// QJsonObject keeps its members sorted by name, so the line has them in that order and not in the
// order of insertion. Line breaks inside texts are escaped, which keeps an object on one line; the
// line end itself is left to the caller.
std::string Compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Writes the same members for any lamp, with null for what is not known, since LampFromObject
// refuses a lamp whose name or LED values are missing. LEDs have no number here: their place in
// the list tells them apart.
QJsonObject LampObject(const LampView &lamp) {
    QJsonArray leds;
    for (const LedView &led : lamp.leds)
        leds.append(QJsonObject{
            {"rgb", OptionalRgb(led.rgb)},
            {"hsl", OptionalInt(led.hsl)},
            {"powerOn", OptionalRgb(led.powerOn)},
            {"effect", led.effect ? QJsonValue(Text(*led.effect)) : QJsonValue(QJsonValue::Null)}});
    return QJsonObject{
        {"serial", Text(lamp.serial)},
        {"name", lamp.name ? QJsonValue(Text(*lamp.name)) : QJsonValue(QJsonValue::Null)},
        {"online", lamp.online},
        {"leds", leds}};
}

// The reads go on after a fault, but the first message stays and the half-filled lamp is dropped
// at the end. A missing "online" counts as false.
std::optional<LampView> LampFromObject(const QJsonObject &object, std::string &error) {
    Reader r(error);
    LampView lamp;
    r.Members(object, {"serial", "name", "online", "leds"}, "a lamp");
    lamp.serial = r.String(object, "serial", kMaxSerialBytes);
    lamp.name = r.NullableString(object, "name", kMaxNameBytes);
    lamp.online = r.Bool(object, "online", false);
    const QJsonArray leds = r.Array(object, "leds", 2);
    // Array has capped the list at two; this refuses fewer, a missing list included. The loop then
    // fills lamp.leds by position.
    if (r.Ok() && leds.size() != 2) r.Fail("a lamp has two LEDs");
    for (qsizetype i = 0; r.Ok() && i < leds.size(); ++i) {
        const std::optional<QJsonObject> led = r.Object(leds[i], "an LED");
        if (!led) break;
        r.Members(*led, {"rgb", "hsl", "powerOn", "effect"}, "an LED");
        LedView &view = lamp.leds[i];
        view.rgb = r.NullableRgb(*led, "rgb");
        view.hsl = r.NullableInt(*led, "hsl", 0, kMaxColour);
        view.powerOn = r.NullableRgb(*led, "powerOn");
        view.effect = r.NullableString(*led, "effect", 16);
    }
    if (!r.Ok()) return std::nullopt;
    return lamp;
}

// The members depend on the kind, and ParseEvent holds each kind to its own set: "led" and "rgb"
// go with a colour, "name" with a plug. A lamp without a name is plugged in with an explicit null.
QJsonObject EventObject(const Event &event) {
    QJsonObject object{{"event", event.kind == Event::Kind::Plug     ? "plug"
                                 : event.kind == Event::Kind::Unplug ? "unplug"
                                                                     : "colour"},
                       {"serial", Text(event.serial)}};
    // An empty time is left out; the readers turn the missing member back into an empty text.
    if (!event.time.empty()) object.insert("time", Text(event.time));
    if (event.kind == Event::Kind::Colour) {
        object.insert("led", event.led);
        object.insert("rgb", Text(RgbText(event.rgb)));
    }
    if (event.kind == Event::Kind::Plug)
        object.insert("name",
                      event.name ? QJsonValue(Text(*event.name)) : QJsonValue(QJsonValue::Null));
    return object;
}

// Leaves out what is at its default, and ParseRequest puts the same defaults back: no "all" is
// false, no "led" is 0, both LEDs.
std::string RequestLine(const Request &request) {
    QJsonArray lamps;
    for (const std::string &lamp : request.lamps)
        lamps.append(Text(lamp));
    QJsonObject object{{"command", CommandName(request.command)}};
    if (!request.lamps.empty()) object.insert("lamps", lamps);
    if (request.all) object.insert("all", true);
    if (request.led != 0) object.insert("led", request.led);
    // The colour travels as its text, not as its value; the receiving side parses it again.
    if (request.colour && !request.colour->text.empty())
        object.insert("colour", Text(request.colour->text));
    if (request.fadeMs) object.insert("fade", qint64(*request.fadeMs));
    if (request.forMs) object.insert("for", qint64(*request.forMs));
    // Tests whether the option was given, not its value: "times" 0 means until stopped and must
    // reach the other side, while a missing one leaves the default to be chosen there.
    if (request.times) object.insert("times", *request.times);
    if (request.ms) object.insert("ms", qint64(*request.ms));
    if (request.detach) object.insert("detach", true);
    return Compact(object);
}

// There are three outcomes: a request; nullopt with raise set; nullopt with raise false and the
// reason in error. A caller has to look at raise before taking nullopt for a failure.
std::optional<Request> ParseRequest(const std::string &line, bool &raise, std::string &error) {
    raise = false;
    Reader r(error);
    const std::optional<QJsonObject> object = r.Parse(line);
    if (!object) return std::nullopt;
    // Read before the members are checked, because a raise request allows fewer of them than the
    // others do.
    const std::string command = r.String(*object, "command", 16);
    if (!r.Ok()) return std::nullopt;
    if (command == "raise") {
        if (!r.Members(*object, {"command"}, "a raise request")) return std::nullopt;
        raise = true;
        return std::nullopt;
    }
    Request request;
    const std::optional<Command> named = CommandNamed(command);
    if (!named) {
        r.Fail("unknown command '" + Shown(command) + "' (expected " + CommandChoices() + ")");
        return std::nullopt;
    }
    request.command = *named;
    // One set of members for all commands. Whether this command takes what was given is left to
    // CheckRequest below.
    r.Members(*object,
              {"command", "lamps", "all", "led", "colour", "fade", "for", "times", "ms", "detach"},
              "a request");
    // The line bounds them; the request's own bounds are CheckRequest's, told as the tool
    // tells them.
    request.lamps = r.Strings(*object, "lamps", kMaxRequestLine, kMaxRequestLine);
    request.all = r.Bool(*object, "all", false);
    request.led = r.Int(*object, "led", 0, 2, 0);
    const std::string colour = r.String(*object, "colour", kMaxRequestLine, false);
    // The effects' options, each absent unless given.
    const auto given = [&](const char *name, int32_t high) -> std::optional<int32_t> {
        // Keeps "not given" apart from 0. No default is filled in here, and the last argument of
        // Int goes unused because the member is known to be there.
        if (!object->contains(QLatin1String(name))) return std::nullopt;
        return r.Int(*object, name, 0, high, 0);
    };
    if (const auto fade = given("fade", int32_t(kMaxDurationMs))) request.fadeMs = *fade;
    if (const auto hold = given("for", int32_t(kMaxDurationMs))) request.forMs = *hold;
    request.times = given("times", kMaxTimes);
    if (const auto ms = given("ms", int32_t(kMaxDurationMs))) request.ms = *ms;
    request.detach = r.Bool(*object, "detach", false);
    // Stops here on a fault, so that the colour's parsing and CheckRequest see only values that
    // were read properly.
    if (!r.Ok()) return std::nullopt;
    // Parsed here, once: what the program carries out takes the value.
    std::string colourProblem;
    // A colour that cannot be parsed is not reported at once: the reason goes into colourProblem,
    // and CheckRequest gets it together with the request.
    if (!colour.empty()) request.colour = ColourArgument::Parse(colour, colourProblem);
    if (const std::string problem = CheckRequest(request, colourProblem); !problem.empty()) {
        r.Fail(problem);
        return std::nullopt;
    }
    return request;
}

// The five members are written even when their lists are empty. The status goes out as the number
// the tool would exit with, and ParseResult turns it back into an outcome.
std::string ResultLine(const Result &result) {
    QJsonArray lamps, written, errors, notes;
    for (const LampView &lamp : result.lamps)
        lamps.append(LampObject(lamp));
    for (const Written &w : result.written)
        written.append(QJsonObject{{"serial", Text(w.serial)},
                                   {"led", w.led},
                                   {"attribute", Text(w.attribute)},
                                   {"value", w.value}});
    for (const std::string &e : result.errors)
        errors.append(Text(e));
    for (const std::string &n : result.notes)
        notes.append(Text(n));
    return Compact(QJsonObject{{"status", ExitStatus(result.status)},
                               {"lamps", lamps},
                               {"written", written},
                               {"errors", errors},
                               {"notes", notes}});
}

// All or nothing: one bad item anywhere discards the result, the good lamps and writes before it
// included.
std::optional<Result> ParseResult(const std::string &line, std::string &error) {
    Reader r(error);
    const std::optional<QJsonObject> object = r.Parse(line);
    if (!object) return std::nullopt;
    Result result;
    r.Members(*object, {"status", "lamps", "written", "errors", "notes"}, "a result");
    // Int holds the number between the lowest and highest status; one inside that range that
    // stands for no outcome becomes kFailed.
    result.status =
        OutcomeOfStatus(r.Int(*object, "status", ExitStatus(kDone), ExitStatus(kUntrusted)))
            .value_or(kFailed);
    for (const QJsonValue &item : r.Array(*object, "lamps", kMaxItems)) {
        const std::optional<QJsonObject> lamp = r.Object(item, "a lamp");
        // LampFromObject runs a reader of its own on this string. Passing the reason on through
        // r.Fail keeps a fault found earlier from being overwritten.
        std::string why;
        const std::optional<LampView> view =
            lamp ? LampFromObject(*lamp, why) : std::optional<LampView>();
        if (!view) {
            // If the item was no object, Object has already recorded that, and why is empty.
            if (lamp) r.Fail(why);
            break;
        }
        result.lamps.push_back(*view);
    }
    for (const QJsonValue &item : r.Array(*object, "written", kMaxItems)) {
        const std::optional<QJsonObject> w = r.Object(item, "a write");
        if (!w) break;
        r.Members(*w, {"serial", "led", "attribute", "value"}, "a write");
        Written written;
        written.serial = r.String(*w, "serial", kMaxSerialBytes);
        // Accepts 0 as well, unlike the "led" of a colour event, which is 1 or 2.
        written.led = r.Int(*w, "led", 0, 2);
        written.attribute = r.String(*w, "attribute", 32);
        written.value = r.Int(*w, "value", 0, kMaxColour);
        bool known = false;
        for (const char *a : kAttributes)
            known = known || written.attribute == a;
        if (r.Ok() && !known) r.Fail("unknown attribute '" + Shown(written.attribute) + "'");
        // Leaves before the half-read write is added to the list.
        if (!r.Ok()) break;
        result.written.push_back(std::move(written));
    }
    result.errors = r.Strings(*object, "errors", kMaxItems, kMaxMessageBytes);
    result.notes = r.Strings(*object, "notes", kMaxItems, kMaxMessageBytes);
    if (!r.Ok()) return std::nullopt;
    return result;
}

std::string EventLine(const Event &event) {
    return Compact(EventObject(event));
}

// Reads what the kinds share first, as the set of allowed members is known only once the kind is.
// A plug with an "rgb" is refused, just as an unplug with a "name" is.
std::optional<Event> ParseEvent(const std::string &line, std::string &error) {
    Reader r(error);
    const std::optional<QJsonObject> object = r.Parse(line);
    if (!object) return std::nullopt;
    Event event;
    const std::string kind = r.String(*object, "event", 16);
    event.serial = r.String(*object, "serial", kMaxSerialBytes);
    event.time = r.String(*object, "time", 32, false);
    if (!r.Ok()) return std::nullopt;
    if (kind == "colour") {
        r.Members(*object, {"event", "serial", "time", "led", "rgb"}, "an event");
        event.kind = Event::Kind::Colour;
        event.led = r.Int(*object, "led", 1, 2);
        const std::optional<int32_t> rgb = r.NullableRgb(*object, "rgb");
        // NullableRgb lets null through, but a colour event is nothing without its colour. The 0
        // set below merely fills the field in that case, since the event is then dropped.
        if (r.Ok() && !rgb) r.Fail("a colour event without its colour");
        event.rgb = rgb.value_or(0);
    } else if (kind == "plug") {
        r.Members(*object, {"event", "serial", "time", "name"}, "an event");
        event.kind = Event::Kind::Plug;
        // Tests for the member first because NullableString refuses a missing one. A plug may thus
        // leave out the name or give null, and either way the event has none.
        if (object->contains(QLatin1String("name")))
            event.name = r.NullableString(*object, "name", kMaxNameBytes);
    } else if (kind == "unplug") {
        r.Members(*object, {"event", "serial", "time"}, "an event");
        event.kind = Event::Kind::Unplug;
    } else {
        r.Fail("unknown event '" + Shown(kind) + "'");
    }
    if (!r.Ok()) return std::nullopt;
    return event;
}

// Uses the same "event" member as the lamps' events, with the value "effect". ParseEvent refuses
// that as unknown, so a reader that gets both sorts of line has to pick the parser by it.
std::string EffectEventLine(const EffectEvent &event) {
    QJsonObject object{{"event", "effect"},
                       {"serial", Text(event.serial)},
                       {"kind", Text(event.kind)},
                       {"state", Text(event.state)}};
    if (!event.time.empty()) object.insert("time", Text(event.time));
    return Compact(object);
}

std::optional<EffectEvent> ParseEffectEvent(const std::string &line, std::string &error) {
    Reader r(error);
    const std::optional<QJsonObject> object = r.Parse(line);
    if (!object) return std::nullopt;
    r.Members(*object, {"event", "serial", "kind", "state", "time"}, "an effect event");
    EffectEvent event;
    const std::string kind = r.String(*object, "event", 16);
    event.serial = r.String(*object, "serial", kMaxSerialBytes);
    event.kind = r.String(*object, "kind", 16);
    event.state = r.String(*object, "state", 16);
    event.time = r.String(*object, "time", 32, false);
    if (!r.Ok()) return std::nullopt;
    // Here kind is the member "event", and event.kind the member "kind". Both kind and state come
    // from closed lists, so a new effect or state must be added here before its lines are
    // accepted; a kind "fade", for instance, is refused.
    if (kind != "effect" ||
        (event.kind != "set" && event.kind != "blink" && event.kind != "pulse") ||
        (event.state != "started" && event.state != "ended" && event.state != "stopped")) {
        r.Fail("not an effect event");
        return std::nullopt;
    }
    return event;
}

} // namespace lamps
