// The table of the scripts' commands and options, and the texts made from it.
#include "lamp_commands.h"

#include <algorithm>

namespace lamps {

namespace {

// Where the help's text begins after "  USAGE".
constexpr size_t kHelpColumn = 23;

// Builds one help entry: the head after two spaces, the first line of text beside it, the others
// below at the same column. "--led 1|2" makes 11 characters with its indent, so 12 spaces bring
// the text to column 23.
std::string HelpLines(const std::string &head, const std::vector<const char *> &lines) {
    std::string text = "  " + head;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A head that reaches the column gets a single space instead. Without the test the
        // unsigned subtraction would wrap round to a huge count: "set LAMP... COLOUR --fade D
        // --for D" is 37 characters with its indent.
        if (i == 0)
            text += std::string(text.size() < kHelpColumn ? kHelpColumn - text.size() : 1, ' ');
        else
            text += std::string(kHelpColumn, ' ');
        text += lines[i];
        text += '\n';
    }
    // The loop ends each line it writes; with no text at all the head still needs its line end.
    if (lines.empty()) text += '\n';
    return text;
}

// Joins names with ", " and puts the given word before the final one. The first name is tested
// before the last, so a single name comes out bare and an empty list gives an empty text. Two
// names with " and " give "blink and pulse".
std::string Choices(const std::vector<std::string> &names, const char *last) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    return text;
}

} // namespace

// The table is built at the first call and stays unchanged until the program ends, so the pointers
// and references the lookups below hand out remain valid. Rows are filled by position, in the
// order of CommandSpec's fields: a row with an example but no defaults of its own must still write
// {} before the example. Row order is also the order of the help and of the names in error texts.
const std::vector<CommandSpec> &Commands() {
    static const std::vector<CommandSpec> commands = {
        {Command::List,
         "list",
         {{"list",
           {"every connected lamp: serial, logical name, online, each LED's",
            "colour (as #RRGGBB and as the lamp's own hsl(H,S,L)), and",
            "LED 1's power-on colour"}}},
         LampsTaken::None,
         false,
         {"json"},
         &ops::List},
        {Command::Get,
         "get",
         {{"get LAMP", {"the same for one lamp"}}},
         LampsTaken::One,
         false,
         {"json"},
         &ops::Get},
        {Command::Set,
         "set",
         {{"set LAMP... COLOUR",
           {"gives the lamps' LEDs the colour (both LEDs, as the window does)"}},
          {"set --all COLOUR", {"the same for every connected lamp"}},
          {"set LAMP... COLOUR --fade D --for D",
           {"fades to the colour, and after --for the colour before comes back"}}},
         LampsTaken::Many,
         true,
         {"led", "all", "fade", "for", "detach"},
         &ops::Set,
         {},
         "glimberry-ctl set desk red --for 10s"},
        {Command::Save,
         "save",
         {{"save LAMP",
           {"LED 1's colour becomes its power-on colour, and the lamp saves",
            "its settings (the window's \"use at startup\")"}}},
         LampsTaken::One,
         false,
         {},
         &ops::Save},
        {Command::Watch,
         "watch",
         {{"watch",
           {"one line per lamp plugged in or pulled out, and per colour",
            "change, until interrupted (Ctrl-C)"}}},
         LampsTaken::None,
         false,
         {"json"},
         nullptr,
         {},
         "glimberry-ctl watch --json"},
        {Command::Blink,
         "blink",
         {{"blink LAMP... COLOUR",
           {"the colour for --ms, the colour before for --ms, --times times"}}},
         LampsTaken::Many,
         true,
         {"led", "all", "times", "ms", "detach"},
         nullptr,
         {{"times", "3"}, {"ms", "300"}},
         "glimberry-ctl blink desk orange --times 5"},
        {Command::Pulse,
         "pulse",
         {{"pulse LAMP... COLOUR", {"smoothly to the colour and back in --ms, --times times"}}},
         LampsTaken::Many,
         true,
         {"led", "all", "times", "ms", "detach"},
         nullptr,
         {{"times", "3"}, {"ms", "1000"}},
         "glimberry-ctl pulse --all blue --times 0 --detach"},
        {Command::Stop,
         "stop",
         {{"stop LAMP...", {"ends a running effect there; the colour before comes back"}}},
         LampsTaken::Many,
         false,
         {"led", "all"},
         &ops::Stop,
         {},
         "glimberry-ctl stop desk"},
        // The tool's own: never carried over the program's socket.
        {Command::Mqtt,
         "mqtt",
         {{"mqtt [--config FILE] [--check]",
           {"bridges this machine's lamps to an MQTT broker (Home Assistant's",
            "discovery, commands, state), until SIGTERM"}}},
         LampsTaken::None,
         false,
         {"config", "check"},
         nullptr,
         {},
         "glimberry-ctl mqtt --config ~/.config/glimberry/mqtt.conf --check"},
    };
    return commands;
}

// An option named in a command's row needs a row here too, or CommandHelp leaves it out. A null
// value name marks a flag. The fallbacks are texts, and a command's own default goes before them:
// --ms is 300 here, but pulse's row makes it 1000.
const std::vector<OptionSpec> &CommandOptions() {
    static const std::vector<OptionSpec> options = {
        {"json",
         nullptr,
         "",
         {"list, get, watch: JSON for scripts (list: one array of lamps,",
          "get: one lamp, watch: one object per line)"}},
        {"led", "1|2", "0", {"set, blink, pulse, stop: this LED only"}},
        {"all", nullptr, "", {"set, blink, pulse, stop: every connected lamp"}},
        {"fade",
         "DURATION",
         "0",
         {"set: from each LED's colour to COLOUR in that time (300ms, 1.5s,",
          "2m or milliseconds)"}},
        {"for", "DURATION", "", {"set: then the colour before comes back"}},
        {"times", "N", "3", {"blink, pulse: how many times; 0 until stopped"}},
        {"ms", "DURATION", "300", {"blink: each phase; pulse: one whole pulse"}},
        {"detach",
         nullptr,
         "",
         {"set, blink, pulse: return once the effect has started in the",
          "running program, which carries it on"}},
        {"config",
         "FILE",
         "",
         {"mqtt: the bridge's settings (default", "$XDG_CONFIG_HOME/glimberry/mqtt.conf)"}},
        {"check", nullptr, "", {"mqtt: connect, say what would be published, end"}},
    };
    return options;
}

// Compares whole names by content, case included; no abbreviation is matched. The result is null
// for an unknown name, so callers test it before use.
const CommandSpec *FindCommand(const std::string &name) {
    for (const CommandSpec &spec : Commands())
        if (name == spec.name) return &spec;
    return nullptr;
}

// Gives a reference, so there is no answer for "not found". A Command added to the enum without a
// row here would be treated as the first row, list.
const CommandSpec &SpecOf(Command command) {
    for (const CommandSpec &spec : Commands())
        if (spec.command == command) return spec;
    return Commands().front(); // every Command has its row
}

// Expects the bare name: "led" is found, "--led" is not.
const OptionSpec *FindOption(const std::string &name) {
    for (const OptionSpec &option : CommandOptions())
        if (name == option.name) return &option;
    return nullptr;
}

// The std::string on one side makes this a comparison of characters; two plain char pointers would
// be compared by address.
bool Takes(const CommandSpec &command, const std::string &option) {
    return std::any_of(command.options.begin(), command.options.end(),
                       [&option](const char *name) { return option == name; });
}

// The command's own default wins over the option's. For pulse "ms" gives "1000", while "led" has
// no entry there and falls through to the option's "0". An unknown option gives an empty text, the
// same as a known one without a default, so the answer does not tell whether the option exists.
std::string OptionDefault(const CommandSpec &command, const std::string &option) {
    for (const CommandSpec::Default &d : command.defaults)
        if (option == d.option) return d.value;
    const OptionSpec *spec = FindOption(option);
    return spec == nullptr ? std::string() : spec->fallback;
}

// Follows the table row by row, so the text ends in "pulse, stop or mqtt" and a new row shows up
// without a change here.
std::string CommandChoices() {
    std::vector<std::string> names;
    for (const CommandSpec &spec : Commands())
        names.emplace_back(spec.name);
    return Choices(names, " or ");
}

// Gives an empty text when no command takes the option.
std::string TakersOf(const std::string &option) {
    std::vector<std::string> names;
    for (const CommandSpec &spec : Commands())
        if (Takes(spec, option)) names.emplace_back(spec.name);
    return Choices(names, " and ");
}

// A command gets one entry per usage, not one in all: set has three.
std::string CommandsHelp() {
    std::string text = "Commands:\n";
    for (const CommandSpec &spec : Commands())
        for (const CommandSpec::Usage &usage : spec.usages)
            text += HelpLines(usage.usage, usage.help);
    return text;
}

// The value's name is part of the head and so counts towards the column: "--fade DURATION" takes
// 17 characters with its indent and leaves 6 spaces. A flag shows its name alone.
std::string OptionsHelp() {
    std::string text = "Options:\n";
    for (const OptionSpec &option : CommandOptions())
        text += HelpLines(
            std::string("--") + option.name +
                (option.valueName != nullptr ? std::string(" ") + option.valueName : std::string()),
            option.help);
    return text;
}

// Unlike the overall help, the usages stand here as full command lines with their text indented
// below, so long ones need no column. Only the options go through HelpLines.
std::string CommandHelp(const CommandSpec &command) {
    std::string text = "Usage:\n";
    for (const CommandSpec::Usage &usage : command.usages) {
        text += "  glimberry-ctl " + std::string(usage.usage) + "\n";
        for (const char *line : usage.help)
            text += "      " + std::string(line) + "\n";
    }
    if (!command.options.empty()) {
        text += "\nOptions:\n";
        for (const char *name : command.options) {
            const OptionSpec *option = FindOption(name);
            if (option == nullptr) continue;
            // A copy, because the default's line is added to it; the table itself is shared and
            // const.
            std::vector<const char *> lines = option->help;
            const std::string fallback = OptionDefault(command, name);
            // The list keeps just a pointer into this text, so it has to live until HelpLines has
            // run. For pulse's --ms the added line reads "default 1000"; flags and options with an
            // empty default, such as --for, get none.
            const std::string shown = "default " + fallback;
            // --led's default is both LEDs, not an LED 0.
            if (option->valueName != nullptr && !fallback.empty() && std::string(name) != "led")
                lines.push_back(shown.c_str());
            text +=
                HelpLines(std::string("--") + option->name +
                              (option->valueName != nullptr ? std::string(" ") + option->valueName
                                                            : std::string()),
                          lines);
        }
    }
    // A row without an example holds "", not null, so looking at the first character is enough. A
    // null there would be read through.
    if (command.example[0] != '\0') text += "\nExample:\n  " + std::string(command.example) + "\n";
    return text;
}

} // namespace lamps
