// The bridge's lamps over the lamp operations, through the running program or on its own.
#include "mqtt_lamp_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lamp_json.h"
#include "lamp_ops.h"
#include "lamp_server.h"
#include "lamp_session.h"
#include "mivra_api.h"
#include "program_socket.h"

extern char **environ;

namespace mqtt {

namespace {

using programsocket::Meeting;
using programsocket::Steady;

constexpr auto kAnswerWait = std::chrono::seconds(5);

lamps::Result Failed(lamps::Outcome status, const std::string &error) {
    lamps::Result r;
    r.status = status;
    r.errors.push_back(error);
    return r;
}

// The lamp session for these operations; it ends with them, and so does the hold on the
// lamps.
std::vector<lamps::Result> OnOwn(const std::vector<lamps::Request> &requests) {
    lamps::LampSession session;
    std::string message;
    if (session.Open(message) != 0)
        return {
            Failed(lamps::kFailed, "cannot reach the lamps: Mivra-api init failed: " + message)};
    mivra::UpdateDeviceList(message);
    std::vector<lamps::Result> results;
    for (const lamps::Request &request : requests)
        results.push_back(lamps::Run(request));
    return results;
}

// The child that still hands on what it changed, after its answer came.
pid_t unreaped = -1;

void Reap() {
    if (unreaped <= 0) return;
    while (waitpid(unreaped, nullptr, 0) < 0 && errno == EINTR) {
    }
    unreaped = -1;
}

// On its own, the operations run in a child process, as a glimberry-ctl of its own would:
// the lamps are held only by the child, and what it changed is handed on as a program's end
// hands it on (the stand-in's bus keeps its colours for the next program then). Its end is
// awaited before the next operation, not before its answer is used.
std::vector<lamps::Result> InChild(const std::vector<lamps::Request> &requests) {
    Reap();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {Failed(lamps::kFailed,
                       std::string("cannot reach the lamps: socketpair: ") + std::strerror(errno))};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return {Failed(lamps::kFailed,
                       std::string("cannot reach the lamps: fork: ") + std::strerror(errno))};
    }
    if (pid == 0) {
        close(ends[0]);
        bool sent = true;
        for (const lamps::Result &result : OnOwn(requests))
            sent = sent && programsocket::SendLine(ends[1], lamps::ResultLine(result),
                                                   Steady::now() + std::chrono::seconds(30));
        close(ends[1]);
        std::exit(sent ? 0 : 1); // atexit: the stand-in keeps what this child changed
    }
    close(ends[1]);
    unreaped = pid;
    std::vector<lamps::Result> results;
    std::string pending, line, error;
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    while (results.size() < requests.size()) {
        const programsocket::Read read =
            programsocket::ReadLine(ends[0], pending, line, lamps::kMaxAnswerLine, deadline);
        if (read != programsocket::Read::Line) { // Closed: the library did not start
            kill(pid, SIGKILL);
            Reap();
            results.push_back(Failed(lamps::kFailed, read == programsocket::Read::TimedOut
                                                         ? "the lamps did not answer within 30 s"
                                                         : "the lamp operation ended without an "
                                                           "answer"));
            break;
        }
        std::optional<lamps::Result> result = lamps::ParseResult(line, error);
        results.push_back(result ? *result
                                 : Failed(lamps::kFailed, "the lamp operation's answer: " + error));
    }
    close(ends[0]);
    return results;
}

// One request on a connection the program took: it waits for our confirmation before it
// carries anything out, and an effect says when it has started before its end.
lamps::Result Through(int fd, const std::string &path, const lamps::Request &request,
                      Steady::time_point deadline) {
    if (!programsocket::SendLine(fd, lamps::RequestLine(request), deadline))
        return Failed(lamps::kNoAnswer, "the program at " + path + " hung up");
    std::string pending, line, error;
    const auto next = [&] {
        return programsocket::ReadLine(fd, pending, line, lamps::kMaxAnswerLine, deadline) ==
               programsocket::Read::Line;
    };
    if (!next()) return Failed(lamps::kNoAnswer, "the program at " + path + " did not answer");
    if (line == lamps::kReadyAnswer) {
        if (!programsocket::SendLine(fd, lamps::kConfirmRequest, deadline))
            return Failed(lamps::kNoAnswer, "the program at " + path + " hung up");
        if (!next() || (line == lamps::kStartedAnswer && !next()))
            return Failed(lamps::kNoAnswer, "the program at " + path +
                                                " took the command but did not answer; it may "
                                                "have been carried out");
    }
    std::optional<lamps::Result> result = lamps::ParseResult(line, error);
    if (!result)
        return Failed(lamps::kNoAnswer,
                      "the program at " + path + " answered what cannot be read: " + error);
    return *result;
}

// The glimberry-ctl that runs an effect on its own, while it runs.
pid_t effectTool = -1;

// Whether it still runs; its end is collected when it is over.
bool EffectToolRuns() {
    if (effectTool <= 0) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(effectTool, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return true;
    effectTool = -1;
    return false;
}

// Ends it (SIGTERM: its colours before come back) and waits for its end.
void EndEffectTool() {
    if (!EffectToolRuns()) return;
    kill(effectTool, SIGTERM);
    while (waitpid(effectTool, nullptr, 0) < 0 && errno == EINTR) {
    }
    effectTool = -1;
}

// The requests in order, all on the same way; a result for each that was tried.
std::vector<lamps::Result> Carry(const std::string &path,
                                 const std::vector<lamps::Request> &requests) {
    if (path.empty()) {
        EndEffectTool(); // nobody can reach it without a socket
        return InChild(requests);
    }
    Reap(); // a child of ours may still hold the lamps
    EffectToolRuns();
    const auto deadline = Steady::now() + kAnswerWait;
    Meeting met = programsocket::Meet(path, deadline);
    switch (met.kind) {
    case Meeting::Kind::Free:
    case Meeting::Kind::Unusable:
        return InChild(requests); // Free: the lock is held in `met` and by the child
    case Meeting::Kind::Untrusted:
        return {
            Failed(lamps::kUntrusted, "refusing the program socket at " + path + ": " + met.error)};
    case Meeting::Kind::Busy:
        return {Failed(lamps::kNoAnswer, "the program at " + path +
                                             " holds the lamps but did not answer within 5 s")};
    case Meeting::Kind::Program:
        break;
    }
    // One request per connection, as the program takes them.
    std::vector<lamps::Result> results = {Through(met.fd.Get(), path, requests[0], deadline)};
    for (size_t i = 1; i < requests.size(); ++i) {
        Meeting again = programsocket::Meet(path, Steady::now() + kAnswerWait);
        if (again.kind != Meeting::Kind::Program) break;
        results.push_back(Through(again.fd.Get(), path, requests[i], Steady::now() + kAnswerWait));
    }
    return results;
}

lamps::Request ListRequest() {
    lamps::Request request;
    request.command = lamps::Command::List;
    return request;
}

PortList ListOf(const lamps::Result &r);

std::string FirstError(const lamps::Result &r) {
    if (!r.errors.empty()) return r.errors.front();
    return "failed with status " + std::to_string(lamps::ExitStatus(r.status));
}

PortList ListOf(const lamps::Result &r) {
    PortList list;
    if (r.status != lamps::kDone) {
        list.error = FirstError(r);
        return list;
    }
    list.ok = true;
    for (const lamps::LampView &v : r.lamps) {
        PortLamp lamp;
        lamp.serial = v.serial;
        lamp.name = v.name.value_or("");
        lamp.online = v.online;
        if (v.leds[0].rgb) lamp.rgb = static_cast<uint32_t>(*v.leds[0].rgb) & 0xFFFFFFu;
        lamp.effect = v.leds[0].effect.value_or("");
        list.lamps.push_back(std::move(lamp));
    }
    return list;
}

std::string Hex(uint32_t rgb) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", rgb & 0xFFFFFFu);
    return colour;
}

// A request for one lamp and a colour; nullopt with the reason when the colour is none.
std::optional<lamps::Request> ForLamp(lamps::Command command, const std::string &serial,
                                      uint32_t rgb, std::string &error) {
    lamps::Request request;
    request.command = command;
    request.lamps = {serial};
    request.colour = lamps::ColourArgument::Parse(Hex(rgb), error);
    if (!request.colour) return std::nullopt;
    return request;
}

} // namespace

OpsLampPort::OpsLampPort(std::string programSocket, std::string tool)
    : programSocket_(std::move(programSocket)), tool_(std::move(tool)) {
#if GLIMBERRY_STAND_IN
    // The effect's tool finds the lamps and the socket as a script's would.
    if (const char *control = std::getenv("ZAPI_SIM_CONTROL")) simControl_ = control;
#endif
}

OpsLampPort::~OpsLampPort() {
    Reap();
    EndEffectTool();
}

PortList OpsLampPort::List() {
    if (fresh_) return *std::exchange(fresh_, std::nullopt);
    return ListOf(Carry(programSocket_, {ListRequest()}).front());
}

PortResult OpsLampPort::Set(const std::string &serial, uint32_t rgb, int fadeMs) {
    std::string error;
    std::optional<lamps::Request> request = ForLamp(lamps::Command::Set, serial, rgb, error);
    if (!request) return {false, error};
    if (fadeMs > 0) {
        request->fadeMs = fadeMs;
        return Lasting(*request, {"set", "--fade", std::to_string(fadeMs), "--", serial, Hex(rgb)});
    }
    // The lamps read again at once, while they are held for the set.
    const std::vector<lamps::Result> r = Carry(programSocket_, {*request, ListRequest()});
    if (r.size() > 1) fresh_ = ListOf(r[1]);
    if (r[0].status != lamps::kDone) return {false, FirstError(r[0])};
    return {true, ""};
}

// A blink of about quarter-second phases that fills the time: the colour for each odd phase,
// the colour before for each even one, and the end (the colour before again, as set --for
// ends) at `forMs`.
PortResult OpsLampPort::Flash(const std::string &serial, uint32_t rgb, int forMs) {
    std::string error;
    std::optional<lamps::Request> request = ForLamp(lamps::Command::Blink, serial, rgb, error);
    if (!request) return {false, error};
    const int times = std::max(1, forMs / 500);
    const int phaseMs = std::max(1, forMs / (2 * times - 1));
    request->times = times;
    request->ms = phaseMs;
    return Lasting(*request, {"blink", "--times", std::to_string(times), "--ms",
                              std::to_string(phaseMs), "--", serial, Hex(rgb)});
}

PortResult OpsLampPort::StartEffect(const std::string &serial, Effect effect, uint32_t rgb) {
    if (effect == Effect::None) return StopEffect(serial);
    const lamps::Command command =
        effect == Effect::Pulse ? lamps::Command::Pulse : lamps::Command::Blink;
    std::string error;
    std::optional<lamps::Request> request = ForLamp(command, serial, rgb, error);
    if (!request) return {false, error};
    request->times = 0; // until stopped
    return Lasting(*request, {lamps::CommandName(command), "--times", "0", "--", serial, Hex(rgb)});
}

PortResult OpsLampPort::StopEffect(const std::string &serial) {
    lamps::Request request;
    request.command = lamps::Command::Stop;
    request.lamps = {serial};
    const bool tool = EffectToolRuns();
    const lamps::Result r = Carry(programSocket_, {request}).front();
    // The tool that ran it ends with its effect: the lamps are free again once it has.
    if (tool && r.status == lamps::kDone && effectTool > 0)
        while (waitpid(effectTool, nullptr, 0) < 0 && errno == EINTR) {
        }
    if (tool && r.status == lamps::kDone) effectTool = -1;
    if (r.status != lamps::kDone) return {false, FirstError(r)};
    return {true, ""};
}

PortResult OpsLampPort::Lasting(lamps::Request request, const std::vector<std::string> &arguments) {
    Reap();
    // Our tool ends once its own effect is replaced, and with it whatever it carried for
    // others: a new effect gets a tool of its own, after the old one put its colour back.
    EndEffectTool();
    if (!programSocket_.empty()) {
        Meeting met = programsocket::Meet(programSocket_, Steady::now() + kAnswerWait);
        switch (met.kind) {
        case Meeting::Kind::Program: {
            // The program (or our own effect's tool) carries it on; we do not wait for it.
            request.detach = true;
            const lamps::Result r =
                Through(met.fd.Get(), programSocket_, request, Steady::now() + kAnswerWait);
            if (r.status != lamps::kDone) return {false, FirstError(r)};
            return {true, ""};
        }
        case Meeting::Kind::Untrusted:
            return {false, "refusing the program socket at " + programSocket_ + ": " + met.error};
        case Meeting::Kind::Busy:
            return {false, "the program at " + programSocket_ +
                               " holds the lamps but did not answer within 5 s"};
        case Meeting::Kind::Free:
        case Meeting::Kind::Unusable:
            break; // the lock goes with `met`, for the tool to take
        }
    } else {
        EndEffectTool();
    }
    // Nobody else holds the lamps: a glimberry-ctl of its own runs the effect, as a script's
    // would (the lamps held by it, the program's socket served by it, until the effect ends).
    if (effectTool > 0) // it no longer serves: its end is near
        while (waitpid(std::exchange(effectTool, -1), nullptr, 0) < 0 && errno == EINTR) {
        }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tool_.c_str()));
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Its environment made here: after the fork only the calls a forked thread may make.
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ZAPI_SIM_CONTROL=", 17) != 0) environment.emplace_back(*e);
    if (simControl_) environment.push_back("ZAPI_SIM_CONTROL=" + *simControl_);
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t bridge = getpid();
    const pid_t pid = fork();
    if (pid < 0) return {false, std::string("cannot start the effect: fork: ") + strerror(errno)};
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) dup2(null, STDOUT_FILENO); // its report is for a terminal
        close_range(3, ~0u, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM); // a bridge killed leaves no effect behind
        if (getppid() != bridge) _exit(1);
        execve(tool_.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    effectTool = pid;
    if (programSocket_.empty()) return {true, ""};
    // Until it serves the socket (or has ended already: a short effect, a refusal).
    const auto end = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < end) {
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == pid) {
            effectTool = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
            return {false, "the effect ended at once with status " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                : 128 + WTERMSIG(status))};
        }
        Meeting met =
            programsocket::Meet(programSocket_, Steady::now() + std::chrono::milliseconds(50));
        if (met.kind == Meeting::Kind::Program) return {true, ""};
        if (met.kind == Meeting::Kind::Free) {
            // The tool's to take: a claim backs off by at most 25 ms, so this pause lets it
            // try at least once.
            met = Meeting{};
            poll(nullptr, 0, 30);
        }
    }
    return {false, "the effect's glimberry-ctl did not start within 10 s"};
}

int OpsLampPort::OpenWatch() {
    if (programSocket_.empty()) return -1;
    Reap();
    EffectToolRuns();
    Meeting met = programsocket::Meet(programSocket_, Steady::now() + kAnswerWait);
    if (met.kind != Meeting::Kind::Program) return -1; // Free: the lock goes with `met`
    lamps::Request request;
    request.command = lamps::Command::Watch;
    const auto deadline = Steady::now() + kAnswerWait;
    if (!programsocket::SendLine(met.fd.Get(), lamps::RequestLine(request), deadline)) return -1;
    std::string pending, line;
    if (programsocket::ReadLine(met.fd.Get(), pending, line, lamps::kMaxAnswerLine, deadline) !=
            programsocket::Read::Line ||
        line != lamps::kWatchingAnswer)
        return -1;
    return met.fd.Release();
}

} // namespace mqtt
