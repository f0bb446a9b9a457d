// What a script does to the lamps, over the device API library alone: list them, find one by
// its serial, name or the end of its serial, set a colour, save it as the power-on colour.
// The running program carries these out for glimberry-ctl, and so does glimberry-ctl itself
// when no program runs, so that both ways give the same results.
//
// Everything here runs on the thread that uses the API library, with its units started, the
// hub registered and exceptions switched off; device work may run the library's callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "colour_text.h"
#include "effect_plan.h"

namespace lamps {

// How a command went. The tool ends with its ExitStatus, and the program's socket tells it
// as that same number.
enum class Outcome {
    Done,      // every lamp named got what was asked
    Failed,    // a lamp not connected, offline, or a write that failed
    Usage,     // an unknown command, colour or option
    NoAnswer,  // a running program took the connection but did not answer in time
    Untrusted, // the socket or its directory is not this user's alone: nothing was done
};
constexpr Outcome kDone = Outcome::Done;
constexpr Outcome kFailed = Outcome::Failed;
constexpr Outcome kUsage = Outcome::Usage;
constexpr Outcome kNoAnswer = Outcome::NoAnswer;
constexpr Outcome kUntrusted = Outcome::Untrusted;

// 0, 1, 2, 3, 4 in the order above: the one mapping both ends use.
int ExitStatus(Outcome outcome);
std::optional<Outcome> OutcomeOfStatus(int status);

enum class Command { List, Get, Set, Save, Watch, Blink, Pulse, Stop, Mqtt };

// A colour as the user wrote it (said again on the socket, and in messages) and what it
// is, parsed once where it came in.
struct ColourArgument {
    std::string text;
    Colour colour;
    // nullopt with the reason in `error` when the text is no colour.
    static std::optional<ColourArgument> Parse(const std::string &text, std::string &error);
};

struct Request {
    Command command = Command::List;
    std::vector<std::string> lamps;       // as the user named them
    bool all = false;                     // set: every lamp connected
    int led = 0;                          // set: 1 or 2; 0 both
    std::optional<ColourArgument> colour; // set, blink, pulse
    // The effects' options as given (absent: the command's default, from the table).
    std::optional<int64_t> fadeMs, forMs; // set --fade, --for
    std::optional<int> times;             // blink, pulse --times
    std::optional<int64_t> ms;            // blink, pulse --ms
    bool detach = false;                  // return once every lamp has started
};

// Whether the request runs an effect over time (a set with --fade or --for, blink, pulse).
bool IsEffect(const Request &request);
// The plan a set, blink or pulse asks for, the command's defaults filled in.
EffectPlan PlanOf(const Request &request);

// The bounds of a request: what one command may name. A request also fits the program
// socket's line (kMaxRequestLine), so that it is taken or refused alike both ways.
constexpr size_t kMaxLampsNamed = 1024;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxColourBytes = 64; // longer than any colour written out

// "list", "get", "set", "save", "watch".
const char *CommandName(Command command);
std::optional<Command> CommandNamed(const std::string &name);

// What a request asks that no bus could do (set without a colour, get without a lamp, ...);
// "" when it is well formed. `colourProblem`: why the colour text given is none, told where
// the colour's check comes.
std::string CheckRequest(const Request &request, const std::string &colourProblem = "");

// One LED as list and get show it; what the lamp did not tell is absent.
struct LedView {
    std::optional<int32_t> rgb;        // 0xRRGGBB
    std::optional<int32_t> hsl;        // packed HSL
    std::optional<int32_t> powerOn;    // 0xRRGGBB
    std::optional<std::string> effect; // the effect running there: "set", "blink", "pulse"
};

struct LampView {
    std::string serial;
    std::optional<std::string> name;
    bool online = false;
    LedView leds[2];
};

// What reached a lamp: one LED's attribute (led 0: the lamp as a whole).
struct Written {
    std::string serial;
    int led = 0;
    std::string attribute; // hslColor, rgbColor, rgbColorAtPowerOn, persistentSettings
    int32_t value = 0;
};

struct Result {
    Outcome status = kDone;
    std::vector<LampView> lamps;     // list, get
    std::vector<Written> written;    // set, save
    std::vector<std::string> errors; // for standard error, one line each
    std::vector<std::string> notes;  // for standard error too, but no failure
};

// Carries out list, get, set or save (watch is the caller's): the handler its command's row
// of the table names (lamp_commands.h).
Result Run(const Request &request);

// The handlers, for the table; a request they get has passed CheckRequest.
namespace ops {
Result List(const Request &request);
Result Get(const Request &request);
Result Set(const Request &request);
Result Save(const Request &request);
// Ends the effects running on the lamps named (EffectRunner::Current()'s).
Result Stop(const Request &request);
} // namespace ops

// The serials of the lamps a request names (each once, in the order named; --all: every lamp
// connected); what cannot be found goes into `result` as set tells it.
std::vector<std::string> FindLamps(const Request &request, Result &result);

// What a lamp's text shows in messages: printable ASCII, anything else escaped, at most
// kMaxNameBytes.
std::string Shown(const std::string &text);
// An argument as messages quote it: as Shown, cut to a readable length.
std::string ShownArgument(const std::string &text);

// The serial a module was found under: the part of its function reference before the dot.
// Known without a device request, so it serves where the device cannot be asked.
std::string ReferenceSerial(const std::string &functionReference);

} // namespace lamps
