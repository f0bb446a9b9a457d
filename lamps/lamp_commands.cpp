// The table of the scripts' commands and options, and the texts made from it.
#include "lamp_commands.h"

#include <algorithm>

namespace lamps {

namespace {

// Where the help's text begins after "  USAGE".
constexpr size_t kHelpColumn = 23;

std::string HelpLines(const std::string &head, const std::vector<const char *> &lines) {
    std::string text = "  " + head;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0)
            text += std::string(text.size() < kHelpColumn ? kHelpColumn - text.size() : 1, ' ');
        else
            text += std::string(kHelpColumn, ' ');
        text += lines[i];
        text += '\n';
    }
    if (lines.empty()) text += '\n';
    return text;
}

std::string Choices(const std::vector<std::string> &names, const char *last) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    return text;
}

} // namespace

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
          {"set --all COLOUR", {"the same for every connected lamp"}}},
         LampsTaken::Many,
         true,
         {"led", "all"},
         &ops::Set},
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
         nullptr},
    };
    return commands;
}

const std::vector<OptionSpec> &CommandOptions() {
    static const std::vector<OptionSpec> options = {
        {"json",
         nullptr,
         "",
         {"list, get, watch: JSON for scripts (list: one array of lamps,",
          "get: one lamp, watch: one object per line)"}},
        {"led", "1|2", "0", {"set: this LED only"}},
        {"all", nullptr, "", {"set: every connected lamp"}},
    };
    return options;
}

const CommandSpec *FindCommand(const std::string &name) {
    for (const CommandSpec &spec : Commands())
        if (name == spec.name) return &spec;
    return nullptr;
}

const CommandSpec &SpecOf(Command command) {
    for (const CommandSpec &spec : Commands())
        if (spec.command == command) return spec;
    return Commands().front(); // every Command has its row
}

const OptionSpec *FindOption(const std::string &name) {
    for (const OptionSpec &option : CommandOptions())
        if (name == option.name) return &option;
    return nullptr;
}

bool Takes(const CommandSpec &command, const std::string &option) {
    return std::any_of(command.options.begin(), command.options.end(),
                       [&option](const char *name) { return option == name; });
}

std::string CommandChoices() {
    std::vector<std::string> names;
    for (const CommandSpec &spec : Commands())
        names.emplace_back(spec.name);
    return Choices(names, " or ");
}

std::string TakersOf(const std::string &option) {
    std::vector<std::string> names;
    for (const CommandSpec &spec : Commands())
        if (Takes(spec, option)) names.emplace_back(spec.name);
    return Choices(names, " and ");
}

std::string CommandsHelp() {
    std::string text = "Commands:\n";
    for (const CommandSpec &spec : Commands())
        for (const CommandSpec::Usage &usage : spec.usages)
            text += HelpLines(usage.usage, usage.help);
    return text;
}

std::string OptionsHelp() {
    std::string text = "Options:\n";
    for (const OptionSpec &option : CommandOptions())
        text += HelpLines(
            std::string("--") + option.name +
                (option.valueName != nullptr ? std::string(" ") + option.valueName : std::string()),
            option.help);
    return text;
}

} // namespace lamps
