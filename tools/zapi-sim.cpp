// zapi-sim: from a second terminal, does to the simulated USB bus of a running program what a
// person does with real lamps: plug one in, pull one out, power-cycle it, look at its LEDs.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control_answers.h"
#include "message_text.h"
#include "program_socket.h"
#include "socket_place.h"
#include "text_rules.h"
#include "tool_look.h"
#include "unix_socket.h"
#include "zapi_sim.h"

#ifndef GLIMBERRY_VERSION
// Stands in when the build passes no version of its own; in this file it is shown by --version
// alone.
#define GLIMBERRY_VERSION "unknown"
#endif

namespace {

// The numbers are what the shell sees and what the help text promises, so both change together.
// They must not go below zero: ParseArguments and CheckArguments return -1 for "carry on", and
// main leaves on a result of 0 or more. Connect and Exchange instead use kDone for "carry on".
enum ExitCode { kDone = 0, kRefused = 1, kUsage = 2, kNoProgram = 3, kUntrusted = 4 };

// More than a list of every device the bus could sensibly know: a server sending this much is
// flooding, not answering.
constexpr size_t kMaxAnswerBytes = 4 << 20;

using Steady = std::chrono::steady_clock;

// Repeats by hand what the code decides elsewhere: the default of Options::timeoutSeconds, the
// search order of ControlSocketOfTheOwner and the values of ExitCode. A change to one of those
// needs a change here too.
const char kHelp[] = R"(Usage: zapi-sim [OPTIONS] COMMAND [ARGUMENTS]

Drives the simulated USB bus of a running Glimberry control program, as you would
handle real lamps. Changes reach the program inside its next device list update
(within about three seconds); the command returns once the program has seen them.

Commands:
  list                  every device: serial, kind, logical name, where it is plugged;
                        for lamps each LED's colour and its saved power-on colour
  plug SERIAL [--name NAME] [--hub HUB] [--kind lamp|hub|sensor]
                        plugs a device in. A serial seen before comes back with its
                        saved settings; a new one becomes a new device, a hub for
                        ZHUBHUB1-..., a sensor for ZTMPSEN1-..., else a lamp
  unplug SERIAL         pulls a device out (a hub takes what is behind it along)
  power-cycle SERIAL    pulls it out and plugs it back at once: the LEDs restart at
                        their saved power-on colour, unsaved settings are lost
  watch                 prints each change on the bus as it happens, until Ctrl-C

Options:
  --socket PATH         the program's control socket; default $ZAPI_SIM_CONTROL, else
                        zapi-sim.sock beside the program that holds the lamps, looked
                        for in $XDG_RUNTIME_DIR/glimberry, /run/user/UID/glimberry
                        and /tmp/glimberry-UID
  --timeout SECONDS     the longest the command may take, from connecting to the answer
                        (for watch: until it watches); default 10, 0: no limit
  -h, --help            shows this text
  --version             shows the version

Colour swatches appear when the output is a terminal, NO_COLOR is not set and TERM is
not dumb.

Before it sends anything, zapi-sim makes the checks the program makes: the
socket's directory is this user's own and closed to everyone else (mode 0700, no
link), the socket is this user's, and so is the program at the other end.

Exit status: 0 done (for watch: also when the program quits; 130 when Ctrl-C ends it,
143 SIGTERM); 1 the bus refused
(unknown serial, already plugged, ...); 2 usage error (unknown command, malformed
serial, ...); 3 no program answering: none running, not in time, or the connection
turned away or closed before the answer (all places taken, too many watchers);
4 the channel is not to be trusted (its place or the program at the other end is
not this user's alone, or the answer breaks the channel's bounds).
)";

// Filled by ParseArguments, judged by CheckArguments, then only read. An empty `socket` means that
// the place is looked for, so `--socket ""` acts as if the option were left out. The optional ones
// keep "not given" apart from "given but empty", so an empty `--name=` still reaches the name
// check.
struct Options {
    std::string socket;
    int timeoutSeconds = 10; // 0: no limit
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> name, hub, kind;
    bool help = false, version = false;
};

// Returns the exit code, so that a caller can say and leave in one statement. The message is
// printed as it is; callers pass what the user typed through Printable first.
int UsageError(const std::string &message) {
    std::fprintf(stderr, "zapi-sim: %s\nTry 'zapi-sim --help'.\n", message.c_str());
    return kUsage;
}

// Nothing from the other side reaches the terminal as a control sequence.
using messagetext::Printable;

// Digits only, so a sign, a blank or a fraction is refused. The limit of six digits keeps the sum
// at 999999 at most, far from overflowing an int. "0" is valid and means no limit; "007" gives 7.
std::optional<int> ParseSeconds(const std::string &text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Returns -1 when parsing succeeded, else the exit code.
int ParseArguments(int argc, char **argv, Options &o) {
    // Set by a bare "--"; from then on an argument that begins with a dash is taken as the command
    // or its argument, not as an option.
    bool positionalOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The first such word becomes the command and the later ones its arguments, wherever
        // options stand between them: `--timeout 5 plug S --hub H` gives the command "plug" and
        // the one argument S. How many arguments are allowed is left to CheckArguments.
        if (positionalOnly || a.empty() || a[0] != '-' || a == "-") {
            (o.command.empty() ? o.command : o.args.emplace_back()) = a;
            continue;
        }
        if (a == "--") {
            positionalOnly = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            o.help = true;
            continue;
        }
        if (a == "--version") {
            o.version = true;
            continue;
        }
        // Splits at the first '=' only, so `--name=a=b` gives the key "--name" and the value
        // "a=b". Without an '=' `eq` is npos and the key is the whole argument.
        const size_t eq = a.find('=');
        const std::string key = a.substr(0, eq);
        if (key != "--socket" && key != "--timeout" && key != "--name" && key != "--hub" &&
            key != "--kind")
            return UsageError("unknown option '" + Printable(a) + "'");
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < argc) {
            // The next argument is the value whatever it looks like, and the loop steps over it:
            // `--name --hub` makes "--hub" the name.
            value = argv[++i];
        } else {
            return UsageError(key + " needs a value");
        }
        if (key == "--socket") {
            o.socket = value;
        } else if (key == "--timeout") {
            const auto seconds = ParseSeconds(value);
            if (!seconds)
                return UsageError("--timeout takes whole seconds, not '" + Printable(value) + "'");
            o.timeoutSeconds = *seconds;
        } else {
            // These three share one path: the key picks the field, and the checks below work on it
            // through the reference. A second --name, --hub or --kind is refused, while for
            // --socket and --timeout the last one given wins.
            std::optional<std::string> &slot = key == "--name"  ? o.name
                                               : key == "--hub" ? o.hub
                                                                : o.kind;
            if (slot) return UsageError(key + " given twice");
            slot = value;
        }
    }
    return -1;
}

// Finds usage errors before a socket is looked for or opened. Returns -1 when the command may go
// on, else the exit code. main joins the serial, name, hub and kind to the request line just as
// they are, so what passes here is what is sent.
int CheckArguments(const Options &o) {
    const std::string &c = o.command;
    if (c.empty()) return UsageError("no command given");
    const bool takesSerial = c == "plug" || c == "unplug" || c == "power-cycle";
    if (!takesSerial && c != "list" && c != "watch")
        return UsageError("unknown command '" + Printable(c) + "'");
    if ((o.name || o.hub || o.kind) && c != "plug")
        return UsageError("--name, --hub and --kind go with plug only");
    // list and watch must leave here, because the checks below read o.args[0], which they do not
    // have. After the two checks on the count, exactly one argument is left for plug, unplug and
    // power-cycle.
    if (!takesSerial) {
        if (!o.args.empty()) return UsageError(c + " takes no arguments");
        return -1;
    }
    if (o.args.empty()) return UsageError(c + " needs the serial of a device");
    if (o.args.size() > 1)
        return UsageError(c + " takes one serial, not " + std::to_string(o.args.size()));
    if (!zapisim::validSerial(o.args[0]))
        return UsageError("'" + Printable(o.args[0]) +
                          "' is not a serial: " + zapisim::kSerialRule);
    if (o.name && !textrules::ValidPlugName(*o.name))
        return UsageError("'" + Printable(*o.name) +
                          "' is not a logical name: " + textrules::kPlugNameRule);
    // Looks at the form of the serial only. Whether such a hub is there is for the bus to say, and
    // its refusal comes back through Exchange as kRefused.
    if (o.hub && !zapisim::validSerial(*o.hub))
        return UsageError("'" + Printable(*o.hub) + "' is not the serial of a hub");
    if (o.kind && !zapisim::kindNamed(*o.kind))
        return UsageError("--kind is " + zapisim::kindChoices() + ", not '" + Printable(*o.kind) +
                          "'");
    return -1;
}

// ---------------------------------------------------------------- the channel

class Channel {
public:
    // `seconds` from now the whole command must be done; 0 waits as long as it takes.
    explicit Channel(int seconds) : seconds_(seconds) {
        // A moment, not a length of time, so that connecting, sending and every read draw on one
        // budget: with 10 seconds, a connection that takes 4 leaves 6 for the answer. With 0 it
        // stays empty.
        if (seconds > 0) deadline_ = Steady::now() + std::chrono::seconds(seconds);
    }

    // To be called before Send or ReadLine, which use the descriptor it stores. Returns kDone when
    // connected; otherwise it has already said why and returns the exit code. The path is kept
    // first because the messages of the failing cases name it.
    int Connect(const std::string &path) {
        path_ = path;
        std::string reason;
        if (!socketplace::CheckSocketPath(path, "control socket", reason)) {
            std::fprintf(stderr, "zapi-sim: %s\n", Printable(reason).c_str());
            return kUsage;
        }
        // The same checks as the program's, before anything is sent.
        unixsocket::Reach reach = unixsocket::Connect(
            path, deadline_ ? *deadline_ : unixsocket::Steady::time_point::max());
        // Keeps the two kinds of failure apart for the exit status: a place or peer that is not
        // this user's gives kUntrusted, nobody there or no connection in time gives kNoProgram.
        // Failed leaves the switch and is reported below with the error's own text.
        switch (reach.kind) {
        case unixsocket::Reach::Kind::Connected:
            fd_ = std::move(reach.fd);
            return kDone;
        case unixsocket::Reach::Kind::Nobody:
            return NoProgram();
        case unixsocket::Reach::Kind::Untrusted:
            return Untrusted(reach.error);
        case unixsocket::Reach::Kind::TimedOut:
            return TimedOut();
        case unixsocket::Reach::Kind::Failed:
            break;
        }
        std::fprintf(stderr, "zapi-sim: %s\n", Printable(reach.error).c_str());
        return kNoProgram;
    }

    // False means that the line did not go out whole or in time, not that there is nothing to
    // read: Exchange still reads after it. Without a deadline the latest possible time point
    // stands for "no limit".
    bool Send(const std::string &line) {
        return programsocket::SendLine(fd_.Get(), line,
                                       deadline_.value_or(Steady::time_point::max()));
    }

    enum class Read { Line, Closed, TimedOut, Failed, TooLong };

    // Waits no longer than the deadline; never keeps more than one line of the longest the
    // channel sends.
    Read ReadLine(std::string &line) {
        for (;;) {
            // The limit holds for the first line alone when it is complete, else for all that has
            // gathered without a newline. As this is checked before each recv, the buffer grows
            // past the limit by one read of 4096 bytes at most before the line is refused.
            const size_t nl = buffer_.find('\n');
            if ((nl == std::string::npos ? buffer_.size() : nl) > zapisim::kControlMaxLine)
                return Read::TooLong;
            if (nl != std::string::npos) {
                // The line is handed out without its newline, and what came after it stays for the
                // next call. One recv may bring several lines, such as the answer to "watch" and
                // the first events; they are then returned one by one without waiting.
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Read::Line;
            }
            switch (Wait()) {
            case Waited::TimedOut:
                return Read::TimedOut;
            case Waited::Failed:
                return Read::Failed;
            case Waited::Ready:
                break;
            }
            char buf[4096];
            const ssize_t n = recv(fd_.Get(), buf, sizeof buf, 0);
            // A signal, or a socket that poll called ready but that has nothing to give, is no
            // failure: the loop goes back to Wait, where the deadline still counts.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A reset by the other end counts as closed, like an orderly end. In both cases an
            // unfinished line in the buffer is dropped, since only a newline makes it a line.
            if (n < 0) return errno == ECONNRESET ? Read::Closed : Read::Failed;
            if (n == 0) return Read::Closed;
            buffer_.append(buf, size_t(n));
        }
    }

    // From now on it waits as long as it takes (a watch, once watching).
    void EndDeadline() { deadline_.reset(); }

    // Names the whole time allowed, not what was left at the last step. The hint fits a suspended
    // program: the system still accepts connections for its listening socket, but nothing reads
    // them.
    int TimedOut() const {
        std::fprintf(stderr,
                     "zapi-sim: the program at %s did not answer within %d s (is it stopped?)\n",
                     Printable(path_).c_str(), seconds_);
        return kNoProgram;
    }
    // Worded as the refusal in main, which covers a place found unsafe before there is a channel.
    int Untrusted(const std::string &reason) const {
        std::fprintf(stderr,
                     "zapi-sim: refusing the control channel at %s: %s; another user may have "
                     "put it there\n",
                     Printable(path_).c_str(), Printable(reason).c_str());
        return kUntrusted;
    }
    const std::string &path() const { return path_; }

private:
    enum class Waited { Ready, TimedOut, Failed };

    // Until the socket has something to read, never past the deadline.
    Waited Wait() {
        for (;;) {
            // -1 lets poll wait without end; it stays so when there is no deadline.
            int wait = -1;
            if (deadline_) {
                // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounded down it would be
                // 0 and count as timed out before the deadline is reached.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Steady::now())
                        .count();
                if (left <= 0) return Waited::TimedOut;
                // The cap keeps the value within the int that poll takes. The longest --timeout,
                // 999999 seconds, is 999999000 ms and still below it (1073741824). Should poll
                // return 0, the loop works out the rest anew and decides by the clock.
                wait = int(std::min<long long>(left, 1 << 30));
            }
            pollfd p{fd_.Get(), POLLIN, 0};
            const int r = poll(&p, 1, wait);
            // The time left is taken from the clock again on the next round, so interruptions do
            // not stretch the wait.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Waited::Failed;
            // Also true when the other end has hung up or the socket has an error; the recv in
            // ReadLine then finds out which.
            if (r > 0) return Waited::Ready;
        }
    }

    int NoProgram() const {
        std::fprintf(stderr,
                     "zapi-sim: no program with the simulated bus is running (nothing answers "
                     "at %s)\n",
                     Printable(path_).c_str());
        return kNoProgram;
    }

    // Empty means no limit: from the start with --timeout 0, and for a watch after EndDeadline.
    std::optional<Steady::time_point> deadline_;
    int seconds_ = 0;
    unixsocket::Fd fd_;
    std::string path_;
    // Bytes received but not yet returned by ReadLine. It must outlive the single call, or lines
    // that arrived together would be lost.
    std::string buffer_;
};

// The fields of a device or event line, shown escaped.
std::map<std::string, std::string> Fields(const std::string &line) {
    // Splits the line as it was sent and escapes the values afterwards, so escaping cannot change
    // where a field ends. The keys stay unescaped; the callers only look them up and do not print
    // them.
    std::map<std::string, std::string> fields = zapisim::answers::Fields(line);
    for (auto &[key, value] : fields)
        value = Printable(value);
    return fields;
}

// What went wrong with a read, said; the exit code.
int ReadFailure(const Channel &channel, Channel::Read r) {
    // Line is not a failure, and callers do not pass it; it is listed so that the switch names
    // every value of Read. A line over the limit breaks the channel's bounds and gives kUntrusted;
    // the rest give kNoProgram.
    switch (r) {
    case Channel::Read::TimedOut:
        return channel.TimedOut();
    case Channel::Read::TooLong:
        std::fprintf(stderr,
                     "zapi-sim: the program at %s sent a line longer than %zu bytes, which the "
                     "channel never sends; refusing it\n",
                     Printable(channel.path()).c_str(), zapisim::kControlMaxLine);
        return kUntrusted;
    case Channel::Read::Closed:
    case Channel::Read::Failed:
    case Channel::Read::Line:
        break;
    }
    std::fprintf(stderr, "zapi-sim: the program at %s closed the channel without an answer\n",
                 Printable(channel.path()).c_str());
    return kNoProgram;
}

// Sends one command and collects the lines before its "ok" or "error" answer.
int Exchange(Channel &channel, const std::string &command, std::vector<std::string> &lines,
             std::string &answer) {
    // A program that turns the connection away may close it before the command is out; its
    // last word to this connection still waits to be read, and says why.
    const bool sent = channel.Send(command);
    // The ending for a command that did not go out. Lines that still arrive then cannot be its
    // answer, so an "ok", an "error" or a list line all end here; only a stated reason for turning
    // away or closing is shown instead.
    const auto hungUp = [&] {
        std::fprintf(stderr, "zapi-sim: the program at %s hung up\n",
                     Printable(channel.path()).c_str());
        return kNoProgram;
    };
    size_t kept = 0;
    for (;;) {
        std::string line;
        // Why a read failed matters only if the command was sent; after a failed send the hang-up
        // is the real cause, even when the read itself ran out of time.
        if (const Channel::Read r = channel.ReadLine(line); r != Channel::Read::Line)
            return sent ? ReadFailure(channel, r) : hungUp();
        using zapisim::answers::Answer;
        const Answer read = zapisim::answers::ReadAnswer(line);
        switch (read.kind) {
        case Answer::Kind::More:
            if (!sent) return hungUp();
            break;
        case Answer::Kind::Ok:
            if (!sent) return hungUp();
            answer = line;
            return kDone;
        case Answer::Kind::TurnedAway:
        case Answer::Kind::Closed:
            std::fprintf(
                stderr, "zapi-sim: the program at %s %s: %s\n", Printable(channel.path()).c_str(),
                read.kind == Answer::Kind::TurnedAway ? "turned the connection away"
                                                      : "closed the connection before its answer",
                Printable(read.reason).c_str());
            return kNoProgram;
        // The bus understood the command and said no. Its reason is shown without the socket's
        // path, because the fault lies with the request and not with the channel.
        case Answer::Kind::Refused:
            if (!sent) return hungUp();
            std::fprintf(stderr, "zapi-sim: %s\n", Printable(read.reason).c_str());
            return kRefused;
        }
        // The 1 is for the newline that ReadLine took off. It makes empty lines count as well:
        // without it an endless run of them would add nothing and the limit of 4194304 bytes would
        // not stop it.
        kept += line.size() + 1;
        if (kept > kMaxAnswerBytes) {
            std::fprintf(stderr,
                         "zapi-sim: the answer of the program at %s goes on past %zu MiB, more "
                         "than any bus has to say; refusing it\n",
                         Printable(channel.path()).c_str(), kMaxAnswerBytes >> 20);
            return kUntrusted;
        }
        lines.push_back(line);
    }
}

// ---------------------------------------------------------------- showing colours

struct Look {
    bool color = false;

    // Gives "#ff8000 (255,128,0)" for ff8000, with the swatch in front when `color` is set. A
    // value that cannot be read as a colour shows as "?", so one bad field does not spoil the rest
    // of the line.
    std::string Colour(const std::string &hex) const {
        const std::optional<int32_t> rgb = zapisim::parseHexColour(hex);
        if (!rgb) return "?";
        const auto v = uint32_t(*rgb);
        const unsigned r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
        char text[64];
        std::snprintf(text, sizeof text, "#%s (%u,%u,%u)", hex.c_str(), r, g, b);
        return color ? toollook::Swatch(*rgb) + text : text;
    }
};

// Text that fills its column or runs over it still gets one space, so that two columns do not run
// together: at width 8, "lamp" gets four spaces and a text of nine characters gets one.
std::string Pad(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Takes the map as const and reads a missing field as empty, so it adds nothing to the caller's
// fields. A line without "plugged" counts as plugged in, and one without "hub" as directly on the
// bus.
std::string Place(const std::map<std::string, std::string> &f) {
    auto get = [&](const char *k) {
        auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    };
    // Asked first, so that a device that is out shows as unplugged even if its line still names a
    // hub.
    if (get("plugged") == "0") return "unplugged";
    return get("hub").empty() ? "on the bus" : "behind " + get("hub");
}

// A missing or unknown kind is not a lamp, so no LED colours are shown for it.
bool IsLamp(const std::map<std::string, std::string> &f) {
    const auto kind = f.find("kind");
    return kind != f.end() && zapisim::kindNamed(kind->second) == zapisim::DeviceKind::Lamp;
}

// Lines that do not begin with "device " are passed over and not counted, so the closing message
// depends on the devices shown and not on the lines received.
void ShowList(const std::vector<std::string> &lines, const Look &look) {
    size_t count = 0;
    for (const std::string &line : lines) {
        if (line.rfind("device ", 0) != 0) continue;
        auto f = Fields(line);
        ++count;
        const std::string name = f["name"].empty() ? "-" : f["name"];
        std::printf("%s%s%s%s\n", Pad(f["serial"], 17).c_str(), Pad(f["kind"], 8).c_str(),
                    Pad(name, 21).c_str(), Place(f).c_str());
        // The loop builds the field names from the LED's number: "led1" and "saved1", then "led2"
        // and "saved2".
        if (IsLamp(f))
            for (const char *n : {"1", "2"})
                std::printf("    LED %s  now %s   saved power-on %s\n", n,
                            Pad(look.Colour(f[std::string("led") + n]), 24).c_str(),
                            look.Colour(f[std::string("saved") + n]).c_str());
    }
    if (count == 0) std::printf("no devices on the bus\n");
}

// The kind is taken from the raw line and only compared, while what is printed comes from the
// escaped fields. An event of a kind not known here is shown as its whole line, escaped, so that
// it is not lost.
void ShowEvent(const std::string &line, const Look &look) {
    const std::string kind = zapisim::answers::EventKind(line);
    auto f = Fields(line);
    const std::string serial = f["serial"];
    std::string text;
    if (kind == "plug") {
        text = "plugged      " + serial + "  " + f["kind"] +
               (f["name"].empty() ? "" : " \"" + f["name"] + "\"") + ", " + Place(f);
        if (IsLamp(f))
            text += "   LED 1 " + look.Colour(f["led1"]) + "  LED 2 " + look.Colour(f["led2"]);
    } else if (kind == "unplug") {
        text = "unplugged    " + serial;
    } else if (kind == "power-cycle") {
        text = "power-cycle  " + serial;
    } else if (kind == "color") {
        text = "colour       " + serial + "  LED " + f["led"] + " " + look.Colour(f["rgb"]);
    } else if (kind == "name") {
        // The function "module" stands for the device itself and shows the serial alone; another
        // function is put after the serial with a dot.
        text = "renamed      " + serial + (f["function"] == "module" ? "" : "." + f["function"]) +
               "  \"" + f["name"] + "\"";
    } else if (kind == "saved") {
        text = "saved        " + serial + "  name \"" + f["name"] + "\"";
        if (IsLamp(f))
            text += ", power-on LED 1 " + look.Colour(f["saved1"]) + "  LED 2 " +
                    look.Colour(f["saved2"]);
    } else {
        text = Printable(line);
    }
    std::printf("%s  %s\n", toollook::Clock().c_str(), text.c_str());
    // Needed line by line: stdout into a pipe or file is held back in blocks, and the signal
    // handlers of Watch leave through _exit, which does not write out what is still held.
    std::fflush(stdout);
}

// Begins like the other commands, with one exchange under the deadline, so a refusal or a silent
// program ends it with the usual exit code. Only after the "ok" does it turn to waiting for events
// without limit.
int Watch(Channel &channel, const Look &look) {
    std::vector<std::string> lines;
    std::string answer;
    if (const int code = Exchange(channel, "watch", lines, answer); code != kDone) return code;
    // Nothing of ours to tidy up: the watch ends as a shell's interrupted command ends (128 +
    // the signal), as glimberry-ctl's watch does.
    signal(SIGINT, [](int) { _exit(128 + SIGINT); });
    // _exit may be called from a signal handler, while exit may not. The status is 128 + 15 = 143,
    // as the help says.
    signal(SIGTERM, [](int) { _exit(128 + SIGTERM); });
    // Goes to stderr, so that stdout carries the events alone when it is piped.
    std::fprintf(stderr, "zapi-sim: watching the simulated bus at %s (Ctrl-C stops)\n",
                 Printable(channel.path()).c_str());
    // Must come after the exchange and before the first event. With the deadline still set, a
    // quiet bus would end the watch after the timeout and be reported as a closed channel.
    channel.EndDeadline();
    for (;;) {
        std::string line;
        const Channel::Read r = channel.ReadLine(line);
        // Tested ahead of the other endings because it is the one that is an error (4). The rest
        // mean that the program is gone, the normal end of a watch (0).
        if (r == Channel::Read::TooLong) return ReadFailure(channel, r);
        if (r != Channel::Read::Line) {
            std::fprintf(stderr, "zapi-sim: the program closed the control channel\n");
            return kDone;
        }
        ShowEvent(line, look);
    }
}

// The control socket beside the owner of the lamps, wherever this environment finds it: the
// first place with a socket or the owner's note, else the first. A place that is not safe
// is said in `unsafe`: nothing goes on beside it. ZAPI_SIM_CONTROL names it outright.
std::string ControlSocketOfTheOwner(std::string &unsafe) {
    // With the variable set, the places below are not looked at and `unsafe` stays empty. An empty
    // path from here is what main reports as switched off.
    if (const char *hook = std::getenv("ZAPI_SIM_CONTROL"); hook != nullptr && hook[0] != '\0')
        return zapisim::controlSocketPath();
    const std::vector<std::string> places = socketplace::ClaimDirectories();
    for (const std::string &dir : places) {
        const std::string control = dir + "/zapi-sim.sock";
        // Either check can end the search. The path is returned along with the reason in `unsafe`,
        // so that main can name both; later places are not tried.
        if (socketplace::CheckParentDirectory(dir, unsafe) == socketplace::PlaceCheck::Unsafe ||
            socketplace::CheckPrivateDirectory(control, false, unsafe) ==
                socketplace::PlaceCheck::Unsafe)
            return control;
        // main refuses when there is any text in `unsafe`, so nothing may be left in it once this
        // place has passed.
        unsafe.clear();
        // lstat looks at the entry itself, so a link counts as found even if it leads nowhere.
        // What the entry is gets judged when Channel::Connect is called with it.
        if (struct stat st; lstat(control.c_str(), &st) == 0) return control;
        // The note gives the owner's path, and the control socket is sought in the same directory:
        // "/a/b/glimberry.sock" leads to "/a/b/zapi-sim.sock".
        if (const std::string owner = programsocket::ReadOwnerNote(dir + "/glimberry.sock");
            !owner.empty())
            return owner.substr(0, owner.find_last_of('/')) + "/zapi-sim.sock";
    }
    // Nothing was found, but a path is still returned, so that the connection has something to try
    // and the message something to name.
    return places.front() + "/zapi-sim.sock";
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    // The whole command line is read before --help or --version is obeyed, so a mistake elsewhere
    // in it is still a usage error. Both come before CheckArguments, which would ask for a
    // command.
    if (const int code = ParseArguments(argc, argv, o); code >= 0) return code;
    if (o.help) {
        std::fputs(kHelp, stdout);
        return kDone;
    }
    if (o.version) {
        std::printf("zapi-sim %s\n", GLIMBERRY_VERSION);
        return kDone;
    }
    if (const int code = CheckArguments(o); code >= 0) return code;

    std::string unsafe;
    const std::string path = o.socket.empty() ? ControlSocketOfTheOwner(unsafe) : o.socket;
    if (!unsafe.empty()) {
        std::fprintf(stderr,
                     "zapi-sim: refusing the control channel at %s: %s; another user may have "
                     "put it there\n",
                     Printable(path).c_str(), Printable(unsafe).c_str());
        return kUntrusted;
    }
    if (path.empty()) {
        std::fprintf(stderr,
                     "zapi-sim: the control channel is switched off (ZAPI_SIM_CONTROL=none)\n");
        return kNoProgram;
    }
    // The time allowed starts here, after the search for the socket.
    Channel channel(o.timeoutSeconds);
    if (const int code = channel.Connect(path); code != kDone) return code;

    Look look;
    look.color = toollook::ShowsSwatches();

    if (o.command == "watch") return Watch(channel, look);

    // One line with the fields in a fixed order, such as "plug SERIAL name=N hub=H kind=K"; for
    // list it is the bare word. CheckArguments has made sure that the last three occur with plug
    // only.
    std::string request = o.command;
    if (!o.args.empty()) request += " " + o.args[0];
    if (o.name) request += " name=" + *o.name;
    if (o.hub) request += " hub=" + *o.hub;
    if (o.kind) request += " kind=" + *o.kind;
    std::vector<std::string> lines;
    std::string answer;
    // What was done is printed only after the program's "ok"; on every other ending the reason is
    // already on stderr.
    if (const int code = Exchange(channel, request, lines, answer); code != kDone) return code;
    const std::string serial = o.args.empty() ? "" : o.args[0];
    if (o.command == "list")
        ShowList(lines, look);
    else if (o.command == "plug")
        std::printf("%s plugged in\n", serial.c_str());
    else if (o.command == "unplug")
        std::printf("%s pulled out\n", serial.c_str());
    else
        std::printf("%s power-cycled\n", serial.c_str());
    return kDone;
}
