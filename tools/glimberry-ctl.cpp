// glimberry-ctl: the lamps from a script. It only reads its command line, finds the way to
// the lamps and prints: through the running program when one runs for this user (so that
// only one program talks to the lamps, and its window shows what happened), else through the
// API library itself. The lamp operations are the same both ways (lamp_ops.h).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour_text.h"
#include "effect_plan.h"
#include "effect_runner.h"
#include "effect_wait.h"
#include "lamp_commands.h"
#include "lamp_json.h"
#include "lamp_ops.h"
#include "lamp_server.h"
#include "lamp_session.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "mqtt_bridge.h"
#include "program_socket.h"
#include "tool_look.h"

#ifndef GLIMBERRY_VERSION
// A build that defines GLIMBERRY_VERSION keeps its own text; this one is what --version prints
// otherwise.
#define GLIMBERRY_VERSION "unknown"
#endif

using programsocket::Meeting;
using programsocket::Steady;

namespace {

// The help: this head, the commands and their options from the table, the tool's own
// options and the tail.
const char kHelpHead[] = R"(Usage: glimberry-ctl COMMAND [OPTIONS] [ARGUMENTS]

Reads and sets the colours of Mivra-Color USB lamps from a script. When a Glimberry
control program runs for this user, the command goes to it and its window shows what
happened; otherwise glimberry-ctl reaches the lamps itself, waits for every lamp's
answer, and ends.

)";

const char kHelpTail[] = R"(  -h, --help           shows this text
  --version            shows the version

LAMP is a serial, a logical name (letter case ignored), or the end of a serial when
that names one lamp only. COLOUR is #RRGGBB, RRGGBB, #RGB, rgb(R,G,B), hsl(H,S,L)
(each 0-255, the hue on the lamp's own circle), an SVG colour name (red, orange, lime,
...; green is #008000) or off. Quote a colour that begins with #: a shell takes it for a comment.

Colour swatches appear when the output is a terminal, NO_COLOR is not set and TERM is
not dumb.

Exit status: 0 every lamp named got its colour; 1 a lamp is not connected, offline,
named ambiguously or no lamp, no lamp is connected for set --all, or a write or save
failed or could not be kept (the others still get theirs); 2 usage error; 3 a running
program took the connection but did not answer within 5 s;
4 the program's socket or its directory is not this user's alone (nothing was sent,
nothing done); 130 watch ended by Ctrl-C.
)";

// Used twice: main gives it to Meet, and ThroughProgram starts a fresh one for sending the command
// and reading the first answer. A slow program can therefore hold the tool for nearly 10 s in all.
// The messages below spell out "5 s" by hand.
constexpr auto kAnswerWait = std::chrono::seconds(5);

// How long the program has to answer; a test of the stand-in's build makes it short.
Steady::duration AnswerWait() {
#if GLIMBERRY_STAND_IN
    if (const char *ms = std::getenv("GLIMBERRY_CTL_WAIT_MS"); ms != nullptr && ms[0] != '\0') {
        char *end = nullptr;
        const long value = std::strtol(ms, &end, 10);
        if (*end == '\0' && value > 0 && value <= 60000) return std::chrono::milliseconds(value);
    }
#endif
    return kAnswerWait;
}

std::string HelpText() {
    return kHelpHead + lamps::CommandsHelp() + "\n" + lamps::OptionsHelp() + kHelpTail;
}

int Exit(lamps::Outcome outcome) {
    return lamps::ExitStatus(outcome);
}

struct Options {
    lamps::Request request;
    bool json = false;
    mqtt::MqttOptions mqtt; // the mqtt command's
};

// Nothing from a lamp or the other end reaches the terminal as a control sequence.
void Say(std::string line) {
    // The casts matter where char is signed: a byte from 0x80 up would be negative, hence below
    // 0x20, and accented or other UTF-8 text would turn into question marks. An escape byte (0x1B)
    // becomes '?', which leaves the rest of its sequence as harmless text.
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
    std::fprintf(stderr, "glimberry-ctl: %s\n", line.c_str());
}

int UsageError(const std::string &message) {
    Say(message);
    std::fprintf(stderr, "Try 'glimberry-ctl --help'.\n");
    return Exit(lamps::kUsage);
}

// Gives the bytes in the encoding of the user's locale, the reverse of the fromLocal8Bit that read
// them from argv.
std::string Local(const QString &text) {
    return text.toLocal8Bit().toStdString();
}

// -1 when the command line is understood, else the exit status (help and version: 0).
int ParseArguments(int argc, char **argv, Options &o) {
    QStringList arguments;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.isEmpty()) arguments << QStringLiteral("glimberry-ctl");
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version(QStringLiteral("version"), {});
    parser.addOptions({help, version});
    // The commands' options, from the table.
    std::vector<std::pair<const lamps::OptionSpec *, QCommandLineOption>> options;
    for (const lamps::OptionSpec &spec : lamps::CommandOptions()) {
        options.emplace_back(&spec, spec.valueName == nullptr
                                        ? QCommandLineOption(QString::fromLatin1(spec.name), {})
                                        : QCommandLineOption(QString::fromLatin1(spec.name), {},
                                                             QString::fromLatin1(spec.valueName),
                                                             QString::fromLatin1(spec.fallback)));
        parser.addOption(options.back().second);
    }
    // The parser quotes the option whole: cut, as every argument quoted.
    if (!parser.parse(arguments)) return UsageError(lamps::Shown(Local(parser.errorText())));
    QStringList words = parser.positionalArguments();
    // "help COMMAND" and "COMMAND --help": that command's own help, from the table.
    if (!words.isEmpty() && (words[0] == QLatin1String("help") || parser.isSet(help))) {
        const bool helpWord = words[0] == QLatin1String("help");
        if (helpWord && words.size() == 1) {
            std::fputs(HelpText().c_str(), stdout);
            return Exit(lamps::kDone);
        }
        const std::string asked = Local(words[helpWord ? 1 : 0]);
        const lamps::CommandSpec *command = lamps::FindCommand(asked);
        if (command == nullptr)
            return UsageError("unknown command '" + lamps::Shown(asked) + "' (" +
                              lamps::CommandChoices() + ")");
        std::fputs(lamps::CommandHelp(*command).c_str(), stdout);
        return Exit(lamps::kDone);
    }
    if (parser.isSet(help)) {
        std::fputs(HelpText().c_str(), stdout);
        return Exit(lamps::kDone);
    }
    if (parser.isSet(version)) {
        std::printf("glimberry-ctl %s\n", GLIMBERRY_VERSION);
        return Exit(lamps::kDone);
    }
    if (words.isEmpty()) return UsageError("no command given (" + lamps::CommandChoices() + ")");
    const std::string name = Local(words.takeFirst());
    const lamps::CommandSpec *command = lamps::FindCommand(name);
    if (command == nullptr)
        return UsageError("unknown command '" + lamps::ShownArgument(name) + "' (" +
                          lamps::CommandChoices() + ")");
    lamps::Request &r = o.request;
    r.command = command->command;
    for (const auto &[spec, option] : options) {
        const std::string given = spec->name;
        if (given == "json") o.json = parser.isSet(option);
        if (given == "all") r.all = parser.isSet(option);
        if (given == "led" && parser.isSet(option)) {
            const QString n = parser.value(option);
            if (n != QLatin1String("1") && n != QLatin1String("2"))
                return UsageError("--led is 1 or 2, not '" + lamps::ShownArgument(Local(n)) + "'");
            r.led = n.toInt();
        }
        if (given == "detach") r.detach = parser.isSet(option);
        if ((given == "config" || given == "check") && parser.isSet(option)) {
            if (!lamps::Takes(*command, given))
                return UsageError("--" + given + " goes with " + lamps::TakersOf(given));
            if (given == "config") o.mqtt.configPath = Local(parser.value(option));
            if (given == "check") o.mqtt.check = true;
        }
        if ((given == "fade" || given == "for" || given == "ms") && parser.isSet(option)) {
            std::string problem;
            const std::optional<int64_t> ms =
                lamps::ParseDuration(Local(parser.value(option)), problem);
            if (!ms) return UsageError("--" + given + ": " + problem);
            (given == "fade" ? r.fadeMs : given == "for" ? r.forMs : r.ms) = *ms;
        }
        if (given == "times" && parser.isSet(option)) {
            bool ok = false;
            const int n = parser.value(option).toInt(&ok);
            if (!ok || n < 0 || n > lamps::kMaxTimes)
                return UsageError("--times is a whole number from 0 to " +
                                  std::to_string(lamps::kMaxTimes) + ", not '" +
                                  lamps::Shown(Local(parser.value(option))) + "'");
            r.times = n;
        }
    }
    if (o.json && !lamps::Takes(*command, "json"))
        return UsageError("--json goes with " + lamps::TakersOf("json"));
    std::string colourProblem;
    if (command->colour) {
        if (words.isEmpty())
            return UsageError(name + " needs a colour: " + std::string(lamps::kColourForms));
        // Parsed here, once: what goes to the lamps (or the program) is its value.
        r.colour = lamps::ColourArgument::Parse(Local(words.takeLast()), colourProblem);
    }
    for (const QString &word : words)
        r.lamps.push_back(Local(word));
    if (const std::string problem = lamps::CheckRequest(r, colourProblem); !problem.empty())
        return UsageError(problem);
    return -1;
}

// ---------------------------------------------------------------- printing

struct Look {
    // Stays false unless main finds a terminal on stdout and no wish against colours.
    bool colour = false;

    // "#RRGGBB (R,G,B)", after a swatch in a terminal that shows one.
    std::string Rgb(const std::optional<int32_t> &rgb) const {
        if (!rgb) return "-";
        const std::string text = lamps::RgbText(*rgb) + " " + lamps::RgbTriple(*rgb);
        return colour ? toollook::Swatch(*rgb) + text : text;
    }
};

// The three parts are packed one byte each, hue highest: 0x55FF80 gives "hsl(85,255,128)".
std::string Hsl(const std::optional<int32_t> &hsl) {
    if (!hsl) return "-";
    return "hsl(" + std::to_string((*hsl >> 16) & 0xFF) + "," + std::to_string((*hsl >> 8) & 0xFF) +
           "," + std::to_string(*hsl & 0xFF) + ")";
}

// What a cell takes on the screen: the swatch's control sequences take none.
size_t Width(const std::string &cell) {
    size_t width = 0;
    for (size_t i = 0; i < cell.size(); ++i) {
        // Skips from the escape byte to the 'm' that ends a colour sequence; the outer loop's own
        // step then passes the 'm'. A swatch thus counts as 5: its four coloured blanks and the
        // space after them.
        if (cell[i] == '\x1b') {
            while (i < cell.size() && cell[i] != 'm')
                ++i;
            continue;
        }
        ++width;
    }
    return width;
}

// Works in two passes, since a column's width is known only once all its cells are measured. Rows
// may differ in length, as those of PrintWritten do; widths grows to the longest one. No rows
// print nothing.
void PrintTable(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], Width(row[i]));
        }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The padding is worked out from Width and not from size(), or a cell with a swatch
            // would get too little of it. The subtraction cannot go below zero, because widths[i]
            // is the largest Width in that column. The last cell gets no padding, so lines have no
            // trailing blanks from it.
            if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

void PrintLamps(const std::vector<lamps::LampView> &views, bool json, bool one, const Look &look) {
    if (json) {
        QJsonArray array;
        for (const lamps::LampView &view : views)
            array.append(lamps::LampObject(view));
        const QJsonDocument document = one && !views.empty()
                                           ? QJsonDocument(lamps::LampObject(views[0]))
                                           : QJsonDocument(array);
        if (one && views.empty()) return;
        if (views.empty()) {
            std::fputs("[]\n", stdout); // as a person would write it, not split over two lines
            return;
        }
        std::fputs(document.toJson(QJsonDocument::Indented).constData(), stdout);
        return;
    }
    if (views.empty()) return;
    std::vector<std::vector<std::string>> rows = {
        {"SERIAL", "NAME", "ONLINE", "LED 1", "", "LED 2", "", "POWER-ON (LED 1)"}};
    // The effects' column only while one runs.
    bool effects = false;
    for (const lamps::LampView &v : views)
        effects = effects || v.leds[0].effect || v.leds[1].effect;
    if (effects) rows[0].push_back("EFFECT");
    for (const lamps::LampView &v : views) {
        rows.push_back({lamps::Shown(v.serial),
                        v.name && !v.name->empty() ? lamps::Shown(*v.name) : "-",
                        v.online ? "yes" : "no", look.Rgb(v.leds[0].rgb), Hsl(v.leds[0].hsl),
                        look.Rgb(v.leds[1].rgb), Hsl(v.leds[1].hsl), look.Rgb(v.leds[0].powerOn)});
        if (!effects) continue;
        std::string effect;
        for (int i = 0; i < 2; ++i)
            if (v.leds[i].effect)
                effect += (effect.empty() ? "" : ", ") + lamps::Shown(*v.leds[i].effect) +
                          " (LED " + std::to_string(i + 1) + ")";
        rows.back().push_back(effect.empty() ? "-" : effect);
    }
    PrintTable(rows);
}

// Turns the flat list of writes into rows by comparing each write with the others: the same
// serial, attribute and value make one row. If both LEDs of a lamp took red, the second write is
// skipped as seen and the first one's row reads "LED 1, 2"; with different values there are two
// rows.
void PrintWritten(const lamps::Result &result, const Look &look) {
    std::vector<std::vector<std::string>> rows;
    // One row per lamp and value: "LED 1, 2" when both took the same.
    for (size_t i = 0; i < result.written.size(); ++i) {
        const lamps::Written &w = result.written[i];
        // This write carries no colour and gets no row of its own; it shows as "saved" in the row
        // of the power-on colour.
        if (w.attribute == "persistentSettings") continue;
        bool seen = false;
        // Only earlier writes count, so a group gets its row at its first member and the rows keep
        // the order of the writes.
        for (size_t j = 0; j < i; ++j)
            seen = seen || (result.written[j].serial == w.serial &&
                            result.written[j].attribute == w.attribute &&
                            result.written[j].value == w.value);
        if (seen) continue;
        std::string leds;
        bool saved = false;
        // Starts again from the first write, since the saving write and the other LED usually come
        // after w. A saving write marks only rows of its own lamp.
        for (const lamps::Written &other : result.written) {
            if (other.serial != w.serial) continue;
            if (other.attribute == "persistentSettings") saved = true;
            if (other.attribute == w.attribute && other.value == w.value)
                leds += (leds.empty() ? "LED " : ", ") + std::to_string(other.led);
        }
        const std::string serial = lamps::Shown(w.serial);
        if (w.attribute == "rgbColorAtPowerOn")
            rows.push_back({serial, leds, "power-on colour", look.Rgb(w.value),
                            saved ? "saved" : "not saved"});
        else if (w.attribute == "rgbColor")
            rows.push_back({serial, leds, look.Rgb(w.value), "sent as rgbColor"});
        else
            rows.push_back({serial, leds, Hsl(w.value), "sent as hslColor"});
    }
    PrintTable(rows);
}

int Report(const lamps::Request &request, const lamps::Result &result, bool json,
           const Look &look) {
    switch (request.command) {
    case lamps::Command::List:
    case lamps::Command::Get:
        PrintLamps(result.lamps, json, request.command == lamps::Command::Get, look);
        break;
    case lamps::Command::Set:
    case lamps::Command::Save:
    case lamps::Command::Blink:
    case lamps::Command::Pulse:
        PrintWritten(result, look);
        break;
    case lamps::Command::Watch:
    case lamps::Command::Stop:
    case lamps::Command::Mqtt:
        break;
    }
    std::fflush(stdout);
    for (const std::string &note : result.notes)
        Say(note);
    for (const std::string &error : result.errors)
        Say(error);
    return Exit(result.status);
}

void PrintEvent(const lamps::Event &event, bool json, const Look &look) {
    if (json) {
        std::printf("%s\n", lamps::EventLine(event).c_str());
    } else {
        const std::string serial = lamps::Shown(event.serial);
        switch (event.kind) {
        case lamps::Event::Kind::Plug:
            std::printf("%s  plugged in   %s\n", toollook::Clock().c_str(),
                        lamps::LampLabel(serial, lamps::Shown(event.name.value_or(""))).c_str());
            break;
        case lamps::Event::Kind::Unplug:
            std::printf("%s  pulled out   %s\n", toollook::Clock().c_str(), serial.c_str());
            break;
        case lamps::Event::Kind::Colour:
            std::printf("%s  colour       %s  LED %d  %s\n", toollook::Clock().c_str(), serial.c_str(),
                        event.led, look.Rgb(event.rgb).c_str());
            break;
        }
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------- through the program

int NoAnswer(const std::string &path, const std::string &what) {
    Say("the program at " + path + " " + what);
    return Exit(lamps::kNoAnswer);
}

// One line of the program's answer; the exit status when there is none to read. `late`:
// what a time-out means here.
int Answer(int fd, std::string &pending, std::string &line, const std::string &path,
           Steady::time_point deadline, const char *late) {
    switch (programsocket::ReadLine(fd, pending, line, lamps::kMaxAnswerLine, deadline)) {
    case programsocket::Read::Line:
        return -1;
    case programsocket::Read::TimedOut:
        return NoAnswer(path, late);
    case programsocket::Read::TooLong:
        Say("the program at " + path + " sent a line longer than " +
            std::to_string(lamps::kMaxAnswerLine >> 20) +
            " MiB, longer than any answer; refusing it");
        return Exit(lamps::kUntrusted);
    case programsocket::Read::Closed:
        break;
    }
    return NoAnswer(path, "closed the connection without an answer");
}

// Before the tool confirms, the program cannot carry anything out: a command given up on
// here is withdrawn for sure.
const char kWithdrawn[] = "took the connection but did not answer within 5 s (is it "
                          "stopped?); the command is withdrawn";
const char kTakenLate[] = "took the command but did not answer within 5 s after it; it may "
                          "have been carried out";

void PrintWatchLine(const std::string &line, bool json, const Look &look, std::string &error,
                    bool &ok) {
    ok = true;
    if (const std::optional<lamps::Event> event = lamps::ParseEvent(line, error)) {
        PrintEvent(*event, json, look);
        return;
    }
    std::string ignored;
    const std::optional<lamps::EffectEvent> effect = lamps::ParseEffectEvent(line, ignored);
    if (!effect) {
        ok = false;
        return;
    }
    if (json)
        std::printf("%s\n", lamps::EffectEventLine(*effect).c_str());
    else
        std::printf("%s  %-12s %s\n", toollook::Clock().c_str(), (effect->kind + " " + effect->state).c_str(),
                    lamps::Shown(effect->serial).c_str());
    std::fflush(stdout);
}

int ThroughProgram(const Options &o, int fd, const std::string &path, const Look &look) {
    auto deadline = Steady::now() + AnswerWait();
    if (!programsocket::SendLine(fd, lamps::RequestLine(o.request), deadline))
        return NoAnswer(path, "hung up before it took the command");
    std::string pending, line, error;
    if (const int status = Answer(fd, pending, line, path, deadline, kWithdrawn); status >= 0)
        return status;
    if (o.request.command == lamps::Command::Watch && line == lamps::kWatchingAnswer) {
        // Nothing of ours to tidy up: the connection ends with the process, as a shell's
        // interrupted command ends (128 + the signal). Taken before it says it watches, so
        // that a signal right after that line is not a death by the signal.
        signal(SIGINT, [](int) { _exit(128 + SIGINT); });
        signal(SIGTERM, [](int) { _exit(128 + SIGTERM); });
        Say("watching the lamps of the program at " + path + " (Ctrl-C stops)");
        for (;;) {
            if (Answer(fd, pending, line, path, Steady::time_point::max(), kWithdrawn) >= 0) {
                Say("the program closed the connection");
                return Exit(lamps::kDone);
            }
            bool ok = false;
            PrintWatchLine(line, o.json, look, error, ok);
            if (!ok) return NoAnswer(path, "sent an event this tool cannot read: " + error);
        }
    }
    if (line == lamps::kReadyAnswer) {
        // Still within the wait: from here on the program may carry it out.
        if (!programsocket::SendLine(fd, lamps::kConfirmRequest, deadline))
            return NoAnswer(path, kWithdrawn);
        deadline = Steady::now() + AnswerWait();
        if (const int status = Answer(fd, pending, line, path, deadline, kTakenLate); status >= 0)
            return status;
        if (line == lamps::kStartedAnswer) {
            // Every lamp has started: the end comes when the effect is over, however long
            // that is (a hang-up, Ctrl-C, stops it and the colours before come back).
            if (const int status =
                    Answer(fd, pending, line, path, Steady::time_point::max(), kTakenLate);
                status >= 0)
                return status;
        }
    }
    const std::optional<lamps::Result> result = lamps::ParseResult(line, error);
    if (!result) return NoAnswer(path, "answered what this tool cannot read: " + error);
    return Report(o.request, *result, o.json, look);
}

// ---------------------------------------------------------------- on its own

volatile sig_atomic_t stopWatching = 0; // the signal that ends the watch

int WatchOnItsOwn(lamps::LampSession &session, const Options &o, const Look &look) {
    struct sigaction stop {};
    stop.sa_handler = [](int sig) { stopWatching = sig; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    bool plugHeard = false;
    const std::unique_ptr<lamps::LampSession::Watch> watch =
        session.StartWatch([&](const lamps::Event &event) { PrintEvent(event, o.json, look); },
                           [&plugHeard] { plugHeard = true; });
    Say("no program runs: watching the lamps this tool reaches itself (Ctrl-C stops)");
    std::string message;
    while (!stopWatching) {
        mivra::SleepWithEvents(250, message);
        mivra::UpdateDeviceList(message);
        if (plugHeard) {
            plugHeard = false;
            watch->Compare();
        }
    }
    return 128 + stopWatching;
}

// The signal that ended the tool while it held the lamps, told through a pipe to its loop.
int signalPipe[2] = {-1, -1};
volatile sig_atomic_t signalled = 0;

void OnStopSignal(int sig) {
    signalled = sig;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

// The tool as the lamps' owner for as long as its command lasts (an effect, a watch): its own
// event loop runs the effect, serves the program's socket as the program does, so that stop,
// set, get and list from another shell reach it, and steps aside for a program that starts
// while it watches.
int OwnTheLamps(const Options &o, const Look &look, unixsocket::Listener *listener,
                lamps::LampSession &session) {
    int argc = 1;
    char name[] = "glimberry-ctl";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    lamps::EffectRunner runner(session);
    const bool watching = o.request.command == lamps::Command::Watch;
    const std::string who = std::string("glimberry-ctl ") + lamps::CommandName(o.request.command) +
                            " (pid " + std::to_string(getpid()) + ")";
    bool steppingAside = false;
    std::unique_ptr<lamps::LampServer> server;
    if (listener != nullptr) {
        server = std::make_unique<lamps::LampServer>(
            listener->Descriptor(),
            lamps::LampServer::Hooks{.raise =
                                         [&] {
                                             // A program starting: a watch makes way for it, an
                                             // effect finishes first.
                                             if (watching && !steppingAside) {
                                                 steppingAside = true;
                                                 QTimer::singleShot(0, &app,
                                                                    [&app] { app.quit(); });
                                             }
                                             return lamps::HolderAnswer(who, watching);
                                         },
                                     .carriedOut = {},
                                     .watched =
                                         [&](const std::string &line) {
                                             std::string error;
                                             bool ok = false;
                                             PrintWatchLine(line, o.json, look, error, ok);
                                         }});
        server->Ready();
    }
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Exit(lamps::kFailed);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&app] {
        char buf[16];
        while (read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        app.quit();
    });
    struct sigaction stop {};
    stop.sa_handler = &OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // The lamps' news: plugs and pulls (a pulled lamp's effect ends), values for watchers.
    std::unique_ptr<lamps::EffectWait> wait;
    // Its own effect over, the tool still ends the effects it carries for others' waiting
    // clients first.
    // Looked at once the call that told it is done (a replacing effect's client is counted
    // only once its start has returned).
    const auto endWhenDone = [&] {
        QTimer::singleShot(0, &app, [&] {
            if (wait && wait->Over() && (!server || server->Waiting() == 0)) app.quit();
        });
    };
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] {
        std::string message;
        mivra::HandleEvents(message);
        mivra::UpdateDeviceList(message);
        endWhenDone();
    });
    pump.start(watching ? 250 : 50);

    if (watching) {
        if (server) server->WatchForOwner();
        Say("no program runs: watching the lamps this tool reaches itself (Ctrl-C stops)");
        app.exec();
    } else {
        wait = std::make_unique<lamps::EffectWait>(runner, o.request, std::function<void()>{},
                                                   endWhenDone);
        if (!wait->Over() || (server && server->Waiting() > 0)) app.exec();
    }
    if (watching) {
        server.reset();
        if (steppingAside) Say("a program now holds the lamps; a new watch goes through it");
        // Ctrl-C ends it as a shell's interrupted command ends; stepping aside is no failure.
        return signalled != 0 ? 128 + signalled : Exit(lamps::kDone);
    }
    // A signal: every colour before goes back first.
    server.reset();
    runner.StopAll();
    const int status = Report(o.request, wait->Outcome(), o.json, look);
    return signalled != 0 ? 128 + signalled : status;
}

int OnItsOwn(const Options &o, const Look &look, unixsocket::Listener *listener = nullptr) {
    const bool lasts = o.request.command == lamps::Command::Watch || lamps::IsEffect(o.request);
#if GLIMBERRY_STAND_IN
    // The simulated bus would offer a control channel for the moment it runs, and say so;
    // only a watch or an effect lasts long enough for anyone to drive it.
    if (!lasts) setenv("ZAPI_SIM_CONTROL", "none", 1);
#endif
    lamps::LampSession session;
    std::string message;
    if (session.Open(message) != 0) {
        Say("cannot reach the lamps: Mivra-api init failed: " + message);
        return Exit(lamps::kFailed);
    }
    mivra::UpdateDeviceList(message);
    if (lasts && (listener != nullptr || o.request.command != lamps::Command::Watch))
        return OwnTheLamps(o, look, listener, session);
    if (o.request.command == lamps::Command::Watch) return WatchOnItsOwn(session, o, look);
    return Report(o.request, lamps::Run(o.request), o.json, look);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (const int status = ParseArguments(argc, argv, o); status >= 0) return status;
    if (o.request.command == lamps::Command::Mqtt) { // the tool's own: it finds its way itself
        QCoreApplication app(argc, argv);
        return mqtt::RunMqttBridge(o.mqtt);
    }
    Look look;
    look.colour = toollook::ShowsSwatches();

    const std::string path = programsocket::ProgramSocketPath();
    if (path.empty()) { // no socket: no program can be found
        if (o.request.detach) {
            Say("--detach needs a running program to carry the effect on; none runs");
            return Exit(lamps::kUsage);
        }
        return OnItsOwn(o, look);
    }
    Meeting met = programsocket::Meet(path, Steady::now() + AnswerWait());
    switch (met.kind) {
    case Meeting::Kind::Program:
        return ThroughProgram(o, met.fd.Get(), path, look);
    case Meeting::Kind::Free: {
        // Held while it works, so that no program starts on the lamps meanwhile. What lasts
        // (a watch, an effect) serves the socket meanwhile, as the program would.
        if (o.request.detach) {
            Say("--detach needs a running program to carry the effect on; none runs");
            std::fprintf(stderr, "Try 'glimberry-ctl --help'.\n");
            return Exit(lamps::kUsage);
        }
        unixsocket::Listener listener;
        if (o.request.command == lamps::Command::Watch || lamps::IsEffect(o.request)) {
            std::string error;
            if (listener.Listen(met.place, std::move(met.fd), error))
                return OnItsOwn(o, look, &listener);
            Say("cannot serve the program's socket meanwhile: " + error);
            return Exit(lamps::kFailed);
        }
        return OnItsOwn(o, look);
    }
    case Meeting::Kind::Unusable:
        if (o.request.detach) {
            Say("--detach needs a running program to carry the effect on; none runs");
            return Exit(lamps::kUsage);
        }
        return OnItsOwn(o, look); // no program can listen there either
    case Meeting::Kind::Untrusted:
        Say("refusing the program socket at " + path + ": " + met.error +
            "; another user may have put it there. Nothing was done.");
        return Exit(lamps::kUntrusted);
    case Meeting::Kind::Busy:
        break;
    }
    return NoAnswer(path, "holds the lamps but did not answer within 5 s");
}
