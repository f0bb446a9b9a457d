// The commands scripts give, in one table: each command's name, its usage and help, what it
// takes (lamps, a colour, options with their defaults) and its handler. Dispatch, the tool's
// --help, the error texts and the program socket's checks all read it, so that a command or
// an option is added in one place.
#pragma once

#include <string>
#include <vector>

#include "lamp_ops.h"

namespace lamps {

struct OptionSpec {
    const char *name;      // without its dashes: "led"
    const char *valueName; // in the help: "1|2"; nullptr for a flag
    const char *fallback;  // the value when it is not given; "" for none (a flag: off)
    // The help's text, one entry per line (the first beside the option).
    std::vector<const char *> help;
};

// What a command takes besides its options.
enum class LampsTaken {
    None, // list, watch
    One,  // get, save
    Many, // set: one or more, or --all
};

struct CommandSpec {
    Command command;
    const char *name;
    // The help's lines: a usage ("set LAMP... COLOUR") and what it does, one entry per line.
    struct Usage {
        const char *usage;
        std::vector<const char *> help;
    };
    std::vector<Usage> usages;
    LampsTaken lamps = LampsTaken::None;
    bool colour = false;               // a COLOUR comes last
    std::vector<const char *> options; // the options it takes, by name
    // Carries it out; nullptr for one its caller runs (watch and the effects last, and are
    // the caller's).
    Result (*run)(const Request &request) = nullptr;
    // The options whose default is this command's own (blink and pulse differ in --ms).
    struct Default {
        const char *option;
        const char *value;
    };
    std::vector<Default> defaults = {};
    // One command line for its help.
    const char *example = "";
};

// Every command, in the order help lists them.
const std::vector<CommandSpec> &Commands();
const CommandSpec *FindCommand(const std::string &name);
const CommandSpec &SpecOf(Command command);

// Every option a command may take (the tool's own --help and --version are not among them).
const std::vector<OptionSpec> &CommandOptions();
const OptionSpec *FindOption(const std::string &name);
// Whether the command takes the option.
bool Takes(const CommandSpec &command, const std::string &option);

// The value an option has for a command when it is not given: the command's own default,
// else the option's.
std::string OptionDefault(const CommandSpec &command, const std::string &option);

// "list, get, set, save, watch, blink, pulse or stop".
std::string CommandChoices();
// The commands that take an option: "list, get and watch".
std::string TakersOf(const std::string &option);

// The "Commands:" and the "Options:" sections of the help: "  NAME", padded, then its text.
std::string CommandsHelp();
std::string OptionsHelp();
// One command's help: its usages, the options it takes with their defaults, an example.
std::string CommandHelp(const CommandSpec &command);

} // namespace lamps
