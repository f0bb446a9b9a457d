// The control channel's protocol: parsing a command, formatting what is sent.
#include "control_protocol.h"

#include <algorithm>
#include <vector>

#include "text.h"
#include "text_rules.h"

namespace zapisim::detail {

namespace {

// Turns one line of text into a checked Command, and builds the reply and event lines, without
// their newline. ParseCommand rejects unprintable bytes, splits the line with Words, picks the
// kind from the first word, checks the serial and leaves a plug's remaining words to
// ParsePlugOptions; the first failure sets the error and ends the parse. The formatters keep no
// state. DeviceFields is shared by list answers and by plug and saved events, so a field added
// there shows up in all of them.
std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> words;
    for (size_t b = 0; b < line.size();) {
        // For the last word find gives npos; the min turns that into the line's end, and b = e + 1
        // then ends the loop. A run of spaces gives e == b, so "plug  X" is still two words.
        const size_t e = std::min(line.find(' ', b), line.size());
        if (e > b) words.push_back(line.substr(b, e - b));
        b = e + 1;
    }
    return words;
}

// plug's options after the serial: name=, hub= and kind=, each at most once.
bool ParsePlugOptions(const std::vector<std::string> &words, Command &command, std::string &error) {
    bool seenName = false, seenHub = false;
    for (size_t i = 2; i < words.size(); ++i) {
        // Only the first '=' splits: "name=a=b" has the key "name" and the value "a=b".
        const size_t eq = words[i].find('=');
        const std::string key = words[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
        // A bare "name" also yields the key "name", so the missing '=' needs its own test.
        if (eq == std::string::npos || (key != "name" && key != "hub" && key != "kind")) {
            error = "unknown plug option " + Quote(words[i]) + " (expected name=, hub= or kind=)";
            return false;
        }
        // kind= needs no flag of its own: deviceKind is set only once a kind= was accepted.
        if ((key == "name" && seenName) || (key == "hub" && seenHub) ||
            (key == "kind" && command.deviceKind)) {
            error = key + "= given twice";
            return false;
        }
        if (key == "name") {
            if (!textrules::ValidPlugName(value)) {
                error = "malformed logical name " + Quote(value) + ": " + textrules::kPlugNameRule;
                return false;
            }
            command.device.logicalName = value;
            seenName = true;
        } else if (key == "hub") {
            if (!ValidSerial(value)) {
                error = "malformed hub serial " + Quote(value);
                return false;
            }
            command.device.hub = value;
            seenHub = true;
        } else {
            // Stored before it is checked; on failure ParseCommand returns nullopt, so the
            // half-filled command never reaches a caller.
            command.deviceKind = kindNamed(value);
            if (!command.deviceKind) {
                error = "unknown kind " + Quote(value) + " (expected " + kindChoices() + ")";
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::optional<Command> ParseCommand(const std::string &line, std::string &error) {
    // Tabs and other control bytes fail here too, which leaves the space as the only separator
    // Words must know.
    for (char ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) {
            error = "the message holds bytes other than printable ASCII";
            return std::nullopt;
        }
    const std::vector<std::string> words = Words(line);
    // Also reached by a line of nothing but spaces.
    if (words.empty()) {
        error = "empty message";
        return std::nullopt;
    }
    const std::string &name = words[0];
    Command command;
    if (name == "list" || name == "watch") {
        if (words.size() != 1) {
            error = name + " takes no arguments";
            return std::nullopt;
        }
        command.kind = name == "list" ? Command::Kind::List : Command::Kind::Watch;
        return command;
    }
    if (name == "plug")
        command.kind = Command::Kind::Plug;
    else if (name == "unplug")
        command.kind = Command::Kind::Unplug;
    else if (name == "power-cycle")
        command.kind = Command::Kind::PowerCycle;
    else {
        error = "unknown command " + Quote(name) +
                " (expected list, plug, unplug, power-cycle or watch)";
        return std::nullopt;
    }
    // Must come before words[1] is read.
    if (words.size() < 2) {
        error = name + " needs a serial";
        return std::nullopt;
    }
    command.device.serial = words[1];
    if (!ValidSerial(command.device.serial)) {
        error = "malformed serial " + Quote(command.device.serial) +
                ": a serial has " + kSerialRule;
        return std::nullopt;
    }
    // A plug is exempt because its further words are options.
    if (command.kind != Command::Kind::Plug && words.size() != 2) {
        error = name + " takes only a serial";
        return std::nullopt;
    }
    if (command.kind == Command::Kind::Plug && !ParsePlugOptions(words, command, error))
        return std::nullopt;
    return command;
}

bool IsLoneWatch(const std::string &input) {
    // The newline is required, so a half-received "watch" does not pass, and neither does "watch"
    // with another command behind it. ServeNewcomers leaves such input buffered for a later pass.
    return input == "watch\n" || input == "watch\r\n";
}

std::string ErrorLine(const std::string &reason) {
    return "error " + reason;
}

std::string DeviceFields(const SimDevice &d) {
    // Values go out unescaped and a reader such as Fields splits at spaces: a name "a b" would be
    // read back as "a".
    std::string line = "serial=" + d.serial + " kind=" + KindName(d.kind) +
                       " plugged=" + (d.plugged ? "1" : "0") + " name=" + d.names[0] +
                       " hub=" + d.hub;
    if (d.kind == DeviceKind::Lamp)
        line += " led1=" + Hex6(d.led[0].rgb) + " led2=" + Hex6(d.led[1].rgb) +
                " saved1=" + Hex6(d.led[0].savedPowerOn) + " saved2=" + Hex6(d.led[1].savedPowerOn);
    return line;
}

std::string ListLine(const SimDevice &device) {
    return "device " + DeviceFields(device);
}

std::string ListEndLine(size_t devices) {
    return "ok " + std::to_string(devices) + " devices";
}

std::string WatchingLine() {
    return "ok watching";
}

std::string WatchRefusedLine(size_t watchers) {
    // ReadAnswer tells a connection turned away from a refused command by the "refused: " prefix,
    // and a closed one by "closed: "; changing either wording here changes the kind it reports.
    return "error refused: " + std::to_string(watchers) +
           " connections watch already, the most there may be (the other places are kept for "
           "commands)";
}

// Unplug succeeds when the device is absent, the other two when it is present, so the flag must be
// taken after the device list was updated.
std::string ChangeAnswerLine(Command::Kind kind, const std::string &s, bool present) {
    switch (kind) {
    case Command::Kind::Plug:
        return present ? "ok plugged " + s : "error " + s + " could not be plugged";
    case Command::Kind::Unplug:
        return present ? "error " + s + " is still plugged" : "ok unplugged " + s;
    case Command::Kind::PowerCycle:
        return present ? "ok power-cycled " + s : "error " + s + " did not come back";
    case Command::Kind::List:
    case Command::Kind::Watch:
        break;
    }
    return "error " + s + ": nothing was changed";
}

// Name uses function as an index without a range check, so the caller must pass one the device
// has; apart from Color, the other changes ignore it.
std::string EventLine(Change change, const SimDevice &d, size_t function) {
    switch (change) {
    case Change::Plug:
        return "event plug " + DeviceFields(d);
    case Change::Unplug:
        return "event unplug serial=" + d.serial;
    case Change::PowerCycle:
        return "event power-cycle serial=" + d.serial;
    case Change::Name:
        return "event name serial=" + d.serial + " function=" + FunctionsOf(d.kind)[function].id +
               " name=" + d.names[function];
    case Change::Saved:
        return "event saved " + DeviceFields(d);
    case Change::Color: {
        // Function 2 is the second LED, led[1], sent as led=2; any other value reports led[0] as
        // led=1.
        const SimLed &l = d.led[function == 2 ? 1 : 0];
        return "event color serial=" + d.serial + " led=" + (function == 2 ? "2" : "1") +
               " rgb=" + Hex6(l.rgb) + " hsl=" + Hex6(l.hsl);
    }
    }
    return "event serial=" + d.serial;
}

std::string OtherUserLine() {
    return "error refused: this channel serves only the user running the program";
}

std::string TooManyLine() {
    return "error refused: too many connections";
}

std::string EvictedLine() {
    return "error closed: a new connection needed the place of this idle one";
}

std::string IdleLine(uint64_t idleMs) {
    // Whole seconds, rounded down: 1500 ms reads as 1 s.
    return "error closed: no complete message for " + std::to_string(idleMs / 1000) + " s";
}

std::string LineTooLongLine(size_t maxLine) {
    // With neither prefix, ReadAnswer takes this as a refused command, not a closed connection.
    return "error the message is longer than " + std::to_string(maxLine) + " bytes";
}

} // namespace zapisim::detail
