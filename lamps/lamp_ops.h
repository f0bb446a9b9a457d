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

namespace lamps {

// The tool's exit statuses.
enum Status {
    kDone = 0,      // every lamp named got what was asked
    kFailed = 1,    // a lamp not connected, offline, or a write that failed
    kUsage = 2,     // an unknown command, colour or option
    kNoAnswer = 3,  // a running program took the connection but did not answer in time
    kUntrusted = 4, // the socket or its directory is not this user's alone: nothing was done
};

enum class Command { List, Get, Set, Save, Watch };

struct Request {
    Command command = Command::List;
    std::vector<std::string> lamps; // as the user named them
    bool all = false;               // set: every lamp connected
    int led = 0;                    // set: 1 or 2; 0 both
    std::string colour;             // set: as the user wrote it
};

// The bounds of a request: what one command may name.
constexpr size_t kMaxLampsNamed = 1024;
constexpr size_t kMaxNameBytes = 256;

// "list", "get", "set", "save", "watch".
const char *CommandName(Command command);
std::optional<Command> CommandNamed(const std::string &name);

// What a request asks that no bus could do (set without a colour, get without a lamp,
// a colour that is none, ...); "" when it is well formed.
std::string CheckRequest(const Request &request);

// One LED as list and get show it; what the lamp did not tell is absent.
struct LedView {
    std::optional<int32_t> rgb;     // 0xRRGGBB
    std::optional<int32_t> hsl;     // packed HSL
    std::optional<int32_t> powerOn; // 0xRRGGBB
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
    int status = kDone;
    std::vector<LampView> lamps;     // list, get
    std::vector<Written> written;    // set, save
    std::vector<std::string> errors; // for standard error, one line each
    std::vector<std::string> notes;  // for standard error too, but no failure
};

// Carries out list, get, set or save (watch is the caller's).
Result Run(const Request &request);

// What a lamp's text shows in messages: printable ASCII, anything else escaped, at most
// kMaxNameBytes.
std::string Shown(const std::string &text);

// The serial a module was found under: the part of its function reference before the dot.
// Known without a device request, so it serves where the device cannot be asked.
std::string ReferenceSerial(const std::string &functionReference);

} // namespace lamps
