// The lamps as JSON: what --json prints, and what glimberry-ctl and the running program say
// to each other on the program's socket, one compact JSON object per line:
//   client:  {"command":"raise"}                        answer {"raised":true}
//            {"command":"list"|"get"|"set"|"save", "lamps":[...], "all":B, "led":N,
//             "colour":"..."}                           answer a result object
//            {"command":"watch"}                        answer {"watching":true}, then one
//                                                        event object per line
// A result object: {"status":N, "lamps":[lamp...], "written":[...], "errors":[...],
// "notes":[...]}. A refusal is a result object with its status and errors.
// Whatever is read is checked: a member of the wrong kind, an unknown member or a value out
// of range makes the whole line unreadable.
#pragma once

#include <QJsonObject>
#include <optional>
#include <string>

#include "lamp_ops.h"
#include "lamp_watch.h"

namespace lamps {

// The second start's request and the program's answer to it (a holder that is no program
// answers with lamp_server.h's HolderAnswer): the window's "raise" message, served by every
// owner of the lamps.
extern const char kRaiseRequest[];
extern const char kRaisedAnswer[];
extern const char kWatchingAnswer[];

// The longest line the program takes, and the longest it sends (a list of a whole bus is a
// few tens of kilobytes).
constexpr size_t kMaxRequestLine = 16 * 1024;
constexpr size_t kMaxAnswerLine = 4u << 20;

// {"serial":S, "name":N or null, "online":B, "leds":[{"rgb":"#RRGGBB", "hsl":N,
// "powerOn":"#RRGGBB"} x 2]}, a value the lamp did not give null.
QJsonObject LampObject(const LampView &lamp);
std::optional<LampView> LampFromObject(const QJsonObject &object, std::string &error);

// {"event":"plug"|"unplug"|"colour", "serial":S, "time":"ISO 8601"[, "led":N,
// "rgb":"#RRGGBB"][, "name":N or null (plug)]}
QJsonObject EventObject(const Event &event);

// One line each way, without its newline.
std::string RequestLine(const Request &request);
// A request, or why not; "raise" gives `raise` true and no request.
std::optional<Request> ParseRequest(const std::string &line, bool &raise, std::string &error);
std::string ResultLine(const Result &result);
std::optional<Result> ParseResult(const std::string &line, std::string &error);
std::string EventLine(const Event &event);
std::optional<Event> ParseEvent(const std::string &line, std::string &error);

// What a watch says of an effect: one line when it starts on a lamp, one when it has ended
// on all of that lamp's LEDs:
//   {"event":"effect","serial":S,"kind":"set"|"blink"|"pulse",
//    "state":"started"|"ended"|"stopped","time":T}
struct EffectEvent {
    std::string serial;
    std::string kind;
    std::string state;
    std::string time; // as a watch event's; "" when not told
};
std::string EffectEventLine(const EffectEvent &event);
std::optional<EffectEvent> ParseEffectEvent(const std::string &line, std::string &error);

// The compact text of a JSON object.
std::string Compact(const QJsonObject &object);

} // namespace lamps
