// The state file's text, read strictly and written in one spelling.
#include "state_format.h"

#include <set>

#include "message_text.h"
#include "text.h"
#include "text_rules.h"

namespace zapisim::detail {

namespace {

// Compared whole, number included, so a file with any other first line is refused as corrupt and
// RewriteStateFile moves it aside. The reader and the writer share this one constant.
constexpr const char *kHeader = "glimberry-zapi-state 1";

// A field of a corrupt file, quoted in its reason: it may be anything.
std::string Quoted(const std::string &text) {
    return messagetext::Printable(text, {.max = 40, .utf8 = true});
}

// Takes bare digits only, so a sign or a space is refused. The three-character limit keeps v at
// 999 or less, so the sum cannot overflow before the range check. Leading zeros pass: "007" gives
// 7, and is written back as "7".
std::optional<int32_t> ParseLuminosity(const std::string &text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 100) return std::nullopt;
    return v;
}

// Empty pieces are kept: "a  b" gives "a", "" and "b", so a doubled space shows up as an empty
// field instead of being skipped. The result always has at least one piece, even for an empty
// line.
std::vector<std::string> Split(const std::string &line, char sep) {
    std::vector<std::string> parts;
    for (size_t b = 0;;) {
        const size_t c = line.find(sep, b);
        parts.push_back(line.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    return parts;
}

bool ParseEntry(const std::string &line, std::string &serial, StateEntry &out, std::string &error) {
    const std::vector<std::string> fields = Split(line, ' ');
    if (fields.size() < 2) {
        error = "expected KIND SERIAL and settings";
        return false;
    }
    const std::optional<DeviceKind> kind = kindNamed(fields[0]);
    if (!kind) {
        error = "unknown kind '" + Quoted(fields[0]) + "'";
        return false;
    }
    out.kind = *kind;
    serial = fields[1];
    if (!ValidSerial(serial)) {
        error = "malformed serial '" + Quoted(serial) + "'";
        return false;
    }
    const auto &functions = FunctionsOf(out.kind);
    out.names.assign(functions.size(), "");
    // Each group's keys exactly once, or none of them.
    std::set<std::string> settings = {"name", "luminosity"}, colours;
    for (size_t i = 1; i < functions.size(); ++i)
        settings.insert(std::string(functions[i].id) + ".name");
    if (out.kind == DeviceKind::Lamp) {
        settings.insert({"colorLed1.powerOn", "colorLed2.powerOn"});
        colours = {"colorLed1.hslColor", "colorLed2.hslColor"};
    }
    const size_t settingsKeys = settings.size(), colourKeys = colours.size();
    LitColours lit{};
    for (size_t f = 2; f < fields.size(); ++f) {
        const size_t eq = fields[f].find('=');
        const std::string key = fields[f].substr(0, eq);
        if (eq == std::string::npos || (settings.erase(key) == 0 && colours.erase(key) == 0)) {
            error = "unexpected field '" + Quoted(fields[f]) + "'";
            return false;
        }
        const std::string value = fields[f].substr(eq + 1);
        if (key == "colorLed1.hslColor" || key == "colorLed2.hslColor") {
            const auto v = ParseHex6(value);
            if (!v) {
                error = key + " '" + Quoted(value) + "' is not six hex digits";
                return false;
            }
            lit[key == "colorLed2.hslColor"] = *v;
        } else if (key == "luminosity") {
            const auto v = ParseLuminosity(value);
            if (!v) {
                error = "luminosity '" + Quoted(value) + "' is not 0 to 100";
                return false;
            }
            out.luminosity = *v;
        } else if (key.size() > 8 && key.compare(key.size() - 8, 8, ".powerOn") == 0) {
            const auto v = ParseHex6(value);
            if (!v) {
                error = key + " '" + Quoted(value) + "' is not six hex digits";
                return false;
            }
            out.powerOn[key == "colorLed2.powerOn"] = *v;
        } else {
            if (!textrules::ValidHeldName(value)) {
                error = key + " '" + Quoted(value) + "' is not a logical name";
                return false;
            }
            size_t index = 0;
            if (key != "name")
                for (size_t i = 1; i < functions.size(); ++i)
                    if (key == std::string(functions[i].id) + ".name") index = i;
            out.names[index] = value;
        }
    }
    out.settings = settings.size() < settingsKeys;
    const bool hasColours = colours.size() < colourKeys;
    for (const std::set<std::string> *missing : {&settings, &colours}) {
        const bool wanted = missing == &settings ? out.settings || !hasColours : hasColours;
        if (wanted && !missing->empty()) {
            error = "missing field '" + *missing->begin() + "'";
            return false;
        }
    }
    if (hasColours) out.lit = lit;
    return true;
}

} // namespace

// Adds to `entries` line by line without clearing it first, so after a failure the earlier lines
// are still there; ReadStateFile clears them.
bool ParseStateEntries(const std::string &text, StateEntries &entries, std::string &error) {
    std::vector<std::string> lines = Split(text, '\n');
    // Only one empty piece is dropped, so a blank line further up is still an error, while a
    // missing final newline is accepted. Empty text leaves no lines at all, hence the check before
    // lines[0].
    if (!lines.empty() && lines.back().empty()) lines.pop_back(); // the final newline
    if (lines.empty() || lines[0] != kHeader) {
        error = "line 1: expected \"" + std::string(kHeader) + "\"";
        return false;
    }
    for (size_t n = 1; n < lines.size(); ++n) {
        std::string serial;
        StateEntry saved;
        std::string why;
        if (!ParseEntry(lines[n], serial, saved, why)) {
            error = "line " + std::to_string(n + 1) + ": " + why;
            return false;
        }
        // emplace keeps the first entry and reports false when the serial is already there.
        if (!entries.emplace(serial, saved).second) {
            error = "line " + std::to_string(n + 1) + ": " + serial + " appears twice";
            return false;
        }
    }
    return true;
}

// Checks nothing: an entry with settings needs a name for every function of its kind, and one with
// neither settings nor colours gives a line ParseStateEntries refuses.
std::string ComposeStateEntries(const StateEntries &entries) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto &[serial, s] : entries) {
        const auto &functions = FunctionsOf(s.kind);
        text += std::string(KindName(s.kind)) + " " + serial;
        if (s.settings) {
            text += " name=" + s.names[0] + " luminosity=" + std::to_string(s.luminosity);
            for (size_t i = 1; i < functions.size(); ++i)
                text += " " + std::string(functions[i].id) + ".name=" + s.names[i];
            if (s.kind == DeviceKind::Lamp)
                text += " colorLed1.powerOn=" + Hex6(s.powerOn[0]) +
                        " colorLed2.powerOn=" + Hex6(s.powerOn[1]);
        }
        // Independent of the settings, so a lamp never saved gets a line with its colours alone.
        if (s.lit)
            text += " colorLed1.hslColor=" + Hex6((*s.lit)[0]) +
                    " colorLed2.hslColor=" + Hex6((*s.lit)[1]);
        text += "\n";
    }
    return text;
}

} // namespace zapisim::detail
