// The control channel's protocol (its grammar is in zapi_sim.h): a command parsed from its
// line, and every line the channel sends formatted, with no socket and no bus in sight. Every
// answer ends with a line "ok ..." or "error REASON"; a watcher hears "event ..." lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "device.h"
#include "host.h"
#include "zapi_sim.h"

namespace zapisim::detail {

struct Command {
    enum class Kind { List, Watch, Plug, Unplug, PowerCycle };
    Kind kind = Kind::List;
    // The serial of a change; for a plug also the name= and hub= given.
    DeviceSpec device;
    std::optional<DeviceKind> deviceKind; // a plug's kind=, when given
};

// The command of a line (without its newline); nullopt with the reason for the answer
// ErrorLine(error) when the line does not parse.
std::optional<Command> ParseCommand(const std::string &line, std::string &error);

// Whether `input` is one "watch" request, whole, and nothing more.
bool IsLoneWatch(const std::string &input);

std::string ErrorLine(const std::string &reason);
// A device as "list" and the events show it: "serial=S kind=K plugged=0|1 name=N hub=H",
// and a lamp's LED colours and saved power-on colours.
std::string DeviceFields(const SimDevice &device);
std::string ListLine(const SimDevice &device);
std::string ListEndLine(size_t devices);
std::string WatchingLine();
// A "watch" refused because `watchers` connections watch already.
std::string WatchRefusedLine(size_t watchers);
// The answer to a change once the device list was updated: `present`, the device is plugged.
std::string ChangeAnswerLine(Command::Kind kind, const std::string &serial, bool present);
std::string EventLine(Change change, const SimDevice &device, size_t function);

// The last lines to a connection the channel turns away or closes.
std::string OtherUserLine();
std::string TooManyLine();
std::string EvictedLine();
std::string IdleLine(uint64_t idleMs);
std::string LineTooLongLine(size_t maxLine);

} // namespace zapisim::detail
