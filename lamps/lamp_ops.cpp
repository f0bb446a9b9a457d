// The lamp operations of scripts: list, get, set and save, over the API library alone.
#include "lamp_ops.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>

#include "colour_text.h"
#include "effect_runner.h"
#include "lamp_commands.h"
#include "lamp_json.h"
#include "lamp_session.h"
#include "message_text.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "text_rules.h"

using mivra::TZColorLed;
using mivra::TZModule;

namespace lamps {

namespace {

std::optional<int32_t> ColourOrNone(int32_t value) {
    if (!IsColour(value)) return std::nullopt;
    return value;
}

// The size test comes first, or the subtraction would wrap. An empty end fits every text, which
// Find has to rule out itself.
bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A lamp the library lists; its name is read once, when something needs it.
struct Lamp {
    TZModule *module = nullptr;
    std::string serial;
    std::optional<std::string> name;
    bool nameRead = false;

    // `known`: the name the library loaded last will do (the running program's window keeps
    // its lamps' names loaded), so that finding one lamp among many asks none of them.
    const std::optional<std::string> &Name(bool known = false) {
        if (!nameRead) {
            nameRead = true;
            const std::string read = known && module->logicalName != mivra::kInvalidText
                                         ? module->logicalName
                                         : module->GetLogicalName();
            if (read != mivra::kInvalidText) name = read;
        }
        return name;
    }
    std::string Label() {
        const auto &n = Name();
        return LampLabel(serial, n ? Shown(*n) : std::string());
    }
};

// A device on the bus that is no lamp: its serial and what it is.
struct Other {
    std::string serial;
    std::string kind; // "hub", "sensor", or the product name it gives
};

// What a module that is no lamp is, in the words zapi-sim and a bus description use.
std::string KindOf(const std::string &productName) {
    if (productName == "Mivra-Hub") return "hub";
    if (productName == "Mivra-Temp") return "sensor";
    if (productName == mivra::kInvalidText || productName.empty()) return "";
    return Shown(productName);
}

// The lamps the library lists now, in its order, and the other devices; false with the
// reason in `result`.
bool ListLamps(std::vector<Lamp> &lamps, std::vector<Other> &others, Result &result) {
    std::vector<TZModule *> modules;
    std::string message;
    if (mivra::IsError(mivra::ListModules(modules, message))) {
        result.errors.push_back("cannot list the lamps: " + Shown(message));
        result.status = kFailed;
        return false;
    }
    for (TZModule *module : modules) {
        std::string serial = module->GetSerialNumber();
        // A lamp that does not answer is still a lamp the library lists: its module is named
        // by its serial.
        if (serial == mivra::kInvalidText) serial = ReferenceSerial(module->FunctionReference);
        if (!mivra::IsLampSerial(serial)) {
            others.push_back({serial, KindOf(module->productName)});
            continue;
        }
        lamps.push_back({module, serial, std::nullopt, false});
    }
    return true;
}

std::string Labels(const std::vector<Lamp *> &lamps) {
    std::string text;
    for (size_t i = 0; i < lamps.size(); ++i)
        text += (i == 0 ? "" : ", ") + lamps[i]->Label();
    return text;
}

std::string Connected(std::vector<Lamp> &lamps) {
    if (lamps.empty()) return "no lamp is connected";
    std::vector<Lamp *> all;
    for (Lamp &lamp : lamps)
        all.push_back(&lamp);
    return "connected: " + Labels(all);
}

// The lamp a user's text names: its serial; else the one lamp whose name (letter case
// ignored) or the end of whose serial it is. Never a guess: a text that fits two lamps in
// any of these ways names none of them.
// The names it needs are read from every lamp at once, and `read` holds what they said.
Lamp *Find(std::vector<Lamp> &lamps, const std::vector<Other> &others, const std::string &text,
           Result &result, mivra::TZSnapshotRead &read) {
    for (Lamp &lamp : lamps)
        if (lamp.serial == text) return &lamp;
    for (const Other &other : others)
        if (other.serial == text && !other.kind.empty()) {
            result.status = kFailed;
            result.errors.push_back(Shown(text) + " is a " + other.kind + ", not a lamp");
            return nullptr;
        }
    std::vector<TZModule *> unnamed;
    for (const Lamp &lamp : lamps)
        if (!lamp.nameRead && lamp.module->logicalName == mivra::kInvalidText)
            unnamed.push_back(lamp.module);
    if (!unnamed.empty()) read.Read(unnamed);
    std::vector<Lamp *> fits;
    const std::string lower = textrules::Lower(text);
    for (Lamp &lamp : lamps) {
        const auto &name = lamp.Name(true);
        if ((name && !name->empty() && textrules::Lower(*name) == lower) ||
            (!text.empty() && EndsWith(textrules::Lower(lamp.serial), lower)))
            fits.push_back(&lamp);
    }
    if (fits.size() == 1) return fits[0];
    result.status = kFailed;
    if (fits.empty())
        result.errors.push_back("no lamp '" + Shown(text) + "' is connected; " + Connected(lamps));
    else
        result.errors.push_back("'" + Shown(text) + "' fits " + std::to_string(fits.size()) +
                                " lamps: " + Labels(fits) + "; name one by its serial");
    return nullptr;
}

// The lamps a request names, each once, in the order named.
std::vector<Lamp *> Targets(std::vector<Lamp> &lamps, const std::vector<Other> &others,
                            const Request &request, Result &result, mivra::TZSnapshotRead &read) {
    std::vector<Lamp *> targets;
    if (request.all) {
        for (Lamp &lamp : lamps)
            targets.push_back(&lamp);
        return targets;
    }
    for (const std::string &text : request.lamps)
        if (Lamp *lamp = Find(lamps, others, text, result, read);
            lamp != nullptr && std::find(targets.begin(), targets.end(), lamp) == targets.end())
            targets.push_back(lamp);
    return targets;
}

// The bus as listed for one command; `read` holds the names the lamps were found by.
struct Listing {
    std::vector<Lamp> lamps;
    std::vector<Other> others;
    mivra::TZSnapshotRead read;

    bool Listed(Result &result) { return ListLamps(lamps, others, result); }
    Lamp *Find(const std::string &text, Result &result) {
        return lamps::Find(lamps, others, text, result, read);
    }
    std::vector<Lamp *> Targets(const Request &request, Result &result) {
        return lamps::Targets(lamps, others, request, result, read);
    }
};

LampView View(Lamp &lamp) {
    LampView view;
    view.serial = lamp.serial;
    view.online = lamp.module->IsOnline();
    if (!view.online) {
        // What it said last, if it ever said it: asking again would only fail again.
        if (lamp.module->logicalName != mivra::kInvalidText) view.name = lamp.module->logicalName;
        return view;
    }
    // Today's, from the answer that also gives the colours.
    if (const std::string read = lamp.module->GetLogicalName(); read != mivra::kInvalidText)
        view.name = read;
    for (int i = 0; i < 2; ++i) {
        TZColorLed *led = LampLed(lamp.serial, i + 1);
        if (led == nullptr) continue;
        view.leds[i].rgb = ColourOrNone(led->GetRgbColor());
        view.leds[i].hsl = ColourOrNone(led->GetHslColor());
        // Loaded with the colour; only then is it today's.
        if (view.leds[i].rgb) view.leds[i].powerOn = ColourOrNone(led->rgbColorAtPowerOn);
        if (const EffectRunner *runner = EffectRunner::Current())
            if (const std::optional<LedEffect> running = runner->Running(lamp.serial, i + 1))
                view.leds[i].effect = EffectKindName(running->plan.kind);
    }
    return view;
}

// One write whose answer is awaited.
struct Write {
    Write(Lamp *l, int n, std::string a, int32_t v)
        : lamp(l), led(n), attribute(std::move(a)), value(v) {}
    Lamp *lamp;
    int led;
    std::string attribute;
    int32_t value;
    mivra::TZWriteAnswer answer; // stays in place: the deque never moves its elements
};

void Start(Write &w) {
    TZColorLed *led = LampLed(w.lamp->serial, w.led);
    if (led == nullptr) {
        w.answer.Result = mivra::kUnexpectedJson;
        w.answer.Message = "the API library is not started";
        return;
    }
    if (w.attribute == "rgbColor")
        led->SetRgbColor(w.value, w.answer);
    else
        led->SetHslColor(w.value, w.answer);
}

std::string ValueText(const std::string &attribute, int32_t value) {
    // Unpacks the three bytes: 0x55FF80 becomes hsl(85,255,128).
    if (attribute == "hslColor")
        return "hsl(" + std::to_string((value >> 16) & 0xFF) + "," +
               std::to_string((value >> 8) & 0xFF) + "," + std::to_string(value & 0xFF) + ")";
    return RgbText(value);
}

} // namespace

namespace ops {

Result Set(const Request &request) {
    Result result;
    const std::optional<Colour> colour =
        request.colour ? std::optional<Colour>(request.colour->colour) : std::nullopt;
    if (!colour) {
        result.status = kUsage;
        result.errors.push_back("set needs a colour: " + std::string(kColourForms));
        return result;
    }
    Listing bus;
    if (!bus.Listed(result)) return result;
    const std::vector<Lamp *> targets = bus.Targets(request, result);
    // A build light that silently does nothing is the one failure a script must hear of.
    if (targets.empty() && result.errors.empty()) {
        result.status = kFailed;
        result.errors.push_back(Connected(bus.lamps) + ": nothing was set");
    }
    const std::vector<int> leds =
        request.led == 0 ? std::vector<int>{1, 2} : std::vector<int>{request.led};
    // A plain set ends an effect there for good: its colour stays.
    if (EffectRunner *runner = EffectRunner::Current())
        for (Lamp *lamp : targets)
            runner->Release(lamp->serial, request.led, EffectEnd::Replaced);
    // Every lamp's LED 1, then every lamp's LED 2: a lamp takes one request at a time, so
    // that the lamps answer together and each only waits for its own first answer.
    const bool rgb = colour->form == Colour::Form::Rgb;
    std::deque<Write> writes;
    for (int led : leds)
        for (Lamp *lamp : targets)
            writes.emplace_back(lamp, led, rgb ? "rgbColor" : "hslColor", colour->value);
    for (Write &w : writes)
        Start(w);
    for (Write &w : writes)
        mivra::AwaitAnswer(w.answer);
    // A lamp that takes no RGB write gets the nearest colour of its own.
    std::deque<Write> again;
    for (Write &w : writes)
        if (w.attribute == "rgbColor" && w.answer.Result == mivra::kDeviceRefused)
            again.emplace_back(w.lamp, w.led, "hslColor", NearestLampHsl(w.value));
    for (Write &w : again)
        Start(w);
    for (Write &w : again)
        mivra::AwaitAnswer(w.answer);

    for (Lamp *lamp : targets) {
        std::string done, failed;
        for (int led : leds) {
            const Write *last = nullptr;
            for (const std::deque<Write> *round : {&writes, &again})
                for (const Write &w : *round)
                    if (w.lamp == lamp && w.led == led) last = &w;
            if (last == nullptr) continue;
            const std::string ledName = "LED " + std::to_string(led);
            if (last->answer.Result == 0) {
                result.written.push_back({lamp->serial, led, last->attribute, last->value});
                done += (done.empty() ? "" : ", ") + ledName;
            } else {
                failed +=
                    (failed.empty() ? "" : "; ") + ledName + ": " + Shown(last->answer.Message);
            }
        }
        if (failed.empty()) continue;
        result.status = kFailed;
        result.errors.push_back(
            lamp->serial + ": " + ValueText(rgb ? "rgbColor" : "hslColor", colour->value) +
            " not set (" + failed + ")" + (done.empty() ? "" : "; set on " + done));
    }
    return result;
}

Result Save(const Request &request) {
    Result result;
    Listing bus;
    if (!bus.Listed(result)) return result;
    const std::vector<Lamp *> targets = bus.Targets(request, result);
    for (Lamp *lamp : targets) {
        const SaveOutcome saved = SaveStartColour(lamp->module, lamp->serial);
        using Step = SaveOutcome::Step;
        if (saved.step == Step::NoLed || saved.step == Step::Unreadable) {
            result.status = kFailed;
            result.errors.push_back(
                lamp->serial + ": nothing saved: LED 1's colour cannot be read" +
                (saved.step == Step::NoLed ? "" : " (" + Shown(saved.message) + ")"));
            continue;
        }
        if (saved.step == Step::PowerOnRefused) {
            result.status = kFailed;
            result.errors.push_back(lamp->serial + ": nothing saved: the power-on colour " +
                                    RgbText(saved.rgb) + " was not taken (" + Shown(saved.message) +
                                    ")");
            continue;
        }
        result.written.push_back({lamp->serial, 1, "rgbColorAtPowerOn", saved.rgb});
        if (saved.step == Step::NotSaved) {
            result.status = kFailed;
            result.errors.push_back(lamp->serial + ": the power-on colour " + RgbText(saved.rgb) +
                                    " was set but the lamp did not save its settings (" +
                                    Shown(saved.message) + ")");
            continue;
        }
        result.written.push_back({lamp->serial, 0, "persistentSettings", 1});
    }
    return result;
}

Result Stop(const Request &request) {
    Result result;
    Listing bus;
    if (!bus.Listed(result)) return result;
    const std::vector<Lamp *> targets = bus.Targets(request, result);
    EffectRunner *runner = EffectRunner::Current();
    for (Lamp *lamp : targets) {
        const int ended = runner == nullptr ? 0 : runner->Stop(lamp->serial, request.led);
        if (ended == 0)
            result.notes.push_back(lamp->Label() + ": no effect runs there");
        else
            result.notes.push_back(lamp->Label() + ": stopped; the colour before is back");
    }
    return result;
}

Result List(const Request &) {
    Result result;
    Listing bus;
    if (!bus.Listed(result)) return result;
    std::vector<TZModule *> modules;
    for (const Lamp &lamp : bus.lamps)
        modules.push_back(lamp.module);
    // Every lamp asked at once; each view is served from its own lamp's answer.
    bus.read.Read(modules);
    for (Lamp &lamp : bus.lamps)
        result.lamps.push_back(View(lamp));
    if (bus.lamps.empty()) result.notes.push_back("no lamp is connected");
    return result;
}

Result Get(const Request &request) {
    Result result;
    Listing bus;
    if (!bus.Listed(result)) return result;
    if (Lamp *lamp = bus.Find(request.lamps[0], result)) result.lamps.push_back(View(*lamp));
    return result;
}

} // namespace ops

std::vector<std::string> FindLamps(const Request &request, Result &result) {
    std::vector<std::string> serials;
    Listing bus;
    if (!bus.Listed(result)) return serials;
    // The names the lamps are found by are read at once; the hold ends here, before an effect
    // asks the lamps for their colours.
    for (Lamp *lamp : bus.Targets(request, result))
        serials.push_back(lamp->serial);
    if (serials.empty() && result.errors.empty()) result.notes.push_back(Connected(bus.lamps));
    return serials;
}

int ExitStatus(Outcome outcome) {
    return static_cast<int>(outcome);
}

std::optional<Outcome> OutcomeOfStatus(int status) {
    if (status < ExitStatus(Outcome::Done) || status > ExitStatus(Outcome::Untrusted))
        return std::nullopt;
    return static_cast<Outcome>(status);
}

std::optional<ColourArgument> ColourArgument::Parse(const std::string &text, std::string &error) {
    if (text.size() > kMaxColourBytes) {
        error = "'" + ShownArgument(text) + "' is no colour; a colour is " + kColourForms;
        return std::nullopt;
    }
    const std::optional<Colour> colour = ParseColour(text, error);
    if (!colour) return std::nullopt;
    return ColourArgument{text, *colour};
}

const char *CommandName(Command command) {
    return SpecOf(command).name;
}

std::optional<Command> CommandNamed(const std::string &name) {
    if (const CommandSpec *spec = FindCommand(name)) return spec->command;
    return std::nullopt;
}

namespace {

// What the program's socket says of a longer line, said before anything is sent.
std::string FitsTheLine(const Request &request) {
    if (RequestLine(request).size() <= kMaxRequestLine) return "";
    return "the request is longer than " + std::to_string(kMaxRequestLine) + " bytes";
}

} // namespace

std::string CheckRequest(const Request &request, const std::string &colourProblem) {
    const CommandSpec &spec = SpecOf(request.command);
    const std::string name = spec.name;
    if (request.lamps.size() > kMaxLampsNamed)
        return "at most " + std::to_string(kMaxLampsNamed) + " lamps at once";
    for (const std::string &lamp : request.lamps)
        if (lamp.empty() || lamp.size() > kMaxNameBytes)
            return "a lamp is named by 1 to " + std::to_string(kMaxNameBytes) + " characters";
    const bool colourGiven = request.colour.has_value() || !colourProblem.empty();
    if ((request.all && !Takes(spec, "all")) || (request.led != 0 && !Takes(spec, "led")) ||
        (colourGiven && !spec.colour))
        return "--all, --led and a colour go with " + TakersOf("all") + " only";
    const std::pair<const char *, bool> effectOptions[] = {{"fade", request.fadeMs.has_value()},
                                                           {"for", request.forMs.has_value()},
                                                           {"times", request.times.has_value()},
                                                           {"ms", request.ms.has_value()},
                                                           {"detach", request.detach}};
    for (const auto &[option, given] : effectOptions)
        if (given && !Takes(spec, option))
            return "--" + std::string(option) + " goes with " + TakersOf(option) + " only";
    switch (spec.lamps) {
    case LampsTaken::None:
        if (!request.lamps.empty()) return name + " takes no lamp";
        return FitsTheLine(request);
    case LampsTaken::One:
        if (request.lamps.size() != 1) return name + " takes one lamp";
        return FitsTheLine(request);
    case LampsTaken::Many:
        break;
    }
    if (request.led < 0 || request.led > 2) return "--led is 1 or 2";
    if (request.all && !request.lamps.empty()) return name + " takes lamps or --all, not both";
    if (!request.all && request.lamps.empty())
        return name + " needs a lamp (or --all)" + (spec.colour ? " and a colour" : "");
    if (!colourProblem.empty()) return colourProblem;
    if (spec.colour && !request.colour) {
        std::string error;
        ParseColour("", error); // what a colour left out is told, as one given empty
        return error;
    }
    if (request.detach && !IsEffect(request))
        return "--detach goes with an effect (set --fade or --for, blink, pulse)";
    if (IsEffect(request))
        if (std::string problem = CheckPlan(PlanOf(request)); !problem.empty()) return problem;
    return FitsTheLine(request);
}

bool IsEffect(const Request &request) {
    switch (request.command) {
    case Command::Blink:
    case Command::Pulse:
        return true;
    case Command::Set:
        return !IsPlainSet(PlanOf(request));
    default:
        return false;
    }
}

EffectPlan PlanOf(const Request &request) {
    const CommandSpec &spec = SpecOf(request.command);
    const auto fallback = [&spec](const char *option) {
        return std::stoll(OptionDefault(spec, option));
    };
    switch (request.command) {
    case Command::Blink:
    case Command::Pulse: {
        const int times = request.times.value_or(int(fallback("times")));
        const int64_t ms = request.ms.value_or(fallback("ms"));
        return request.command == Command::Blink ? EffectPlan::Blink(times, ms)
                                                 : EffectPlan::Pulse(times, ms);
    }
    default:
        return EffectPlan::Set(request.fadeMs.value_or(0), request.forMs);
    }
}

Result Run(const Request &request) {
    if (const std::string problem = CheckRequest(request); !problem.empty()) {
        Result result;
        result.status = kUsage;
        result.errors.push_back(problem);
        return result;
    }
    if (const CommandSpec &spec = SpecOf(request.command); spec.run != nullptr)
        return spec.run(request);
    Result result;
    result.status = kUsage;
    result.errors.push_back(std::string(CommandName(request.command)) + " is no one-off command");
    return result;
}

std::string Shown(const std::string &text) {
    return messagetext::Printable(text, {.max = kMaxNameBytes});
}

std::string ShownArgument(const std::string &text) {
    return messagetext::Printable(text, {.max = 40});
}

std::string ReferenceSerial(const std::string &functionReference) {
    // Without a dot, find gives npos and the whole text is returned; ABC.module gives ABC.
    return functionReference.substr(0, functionReference.find('.'));
}

} // namespace lamps
