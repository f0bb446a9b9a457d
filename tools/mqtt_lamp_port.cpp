// The bridge's lamps over the lamp operations, through the running program or on its own.
#include "mqtt_lamp_port.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lamp_json.h"
#include "lamp_ops.h"
#include "lamp_server.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "program_socket.h"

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

// The API library for these operations; its units end with them, and so does the hold on
// the lamps.
std::vector<lamps::Result> OnOwn(const std::vector<lamps::Request> &requests) {
    [[maybe_unused]] mivra::ZJsonUnit zjson;
    mivra::MivraApiUnit api;
    mivra::ColorLedUnit colorLed;
    std::string message;
    if (mivra::RegisterHub("usb", message) != 0)
        return {
            Failed(lamps::kFailed, "cannot reach the lamps: Mivra-api init failed: " + message)};
    mivra::DisableExceptions();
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

lamps::Result Through(int fd, const std::string &path, const lamps::Request &request,
                      Steady::time_point deadline) {
    if (!programsocket::SendLine(fd, lamps::RequestLine(request), deadline))
        return Failed(lamps::kNoAnswer, "the program at " + path + " hung up");
    std::string pending, line, error;
    if (programsocket::ReadLine(fd, pending, line, lamps::kMaxAnswerLine, deadline) !=
        programsocket::Read::Line)
        return Failed(lamps::kNoAnswer, "the program at " + path + " did not answer");
    if (line == lamps::kReadyAnswer) {
        // Still within the wait: from here on the program may carry it out.
        if (!programsocket::SendLine(fd, lamps::kConfirmRequest, deadline) ||
            programsocket::ReadLine(fd, pending, line, lamps::kMaxAnswerLine, deadline) !=
                programsocket::Read::Line)
            return Failed(lamps::kNoAnswer, "the program at " + path + " did not answer");
    }
    std::optional<lamps::Result> result = lamps::ParseResult(line, error);
    if (!result)
        return Failed(lamps::kNoAnswer,
                      "the program at " + path + " answered what cannot be read: " + error);
    return *result;
}

// The requests in order, all on the same way; a result for each that was tried.
std::vector<lamps::Result> Carry(const std::string &path,
                                 const std::vector<lamps::Request> &requests) {
    if (path.empty()) return InChild(requests);
    Reap(); // a child of ours may still hold the lamps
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
        list.lamps.push_back(std::move(lamp));
    }
    return list;
}

PortResult NotYet(const char *what) {
    return {false, std::string(what) + " is not yet supported by this lamp tool"};
}

} // namespace

OpsLampPort::OpsLampPort(std::string programSocket) : programSocket_(std::move(programSocket)) {}

OpsLampPort::~OpsLampPort() {
    Reap();
}

PortList OpsLampPort::List() {
    if (fresh_) return *std::exchange(fresh_, std::nullopt);
    return ListOf(Carry(programSocket_, {ListRequest()}).front());
}

PortResult OpsLampPort::Set(const std::string &serial, uint32_t rgb, int fadeMs) {
    if (fadeMs > 0) return NotYet("a transition (fade)");
    lamps::Request request;
    request.command = lamps::Command::Set;
    request.lamps = {serial};
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", rgb & 0xFFFFFFu);
    std::string error;
    request.colour = lamps::ColourArgument::Parse(colour, error);
    if (!request.colour) return {false, error};
    // The lamps read again at once, while they are held for the set.
    const std::vector<lamps::Result> r = Carry(programSocket_, {request, ListRequest()});
    if (r.size() > 1) fresh_ = ListOf(r[1]);
    if (r[0].status != lamps::kDone) return {false, FirstError(r[0])};
    return {true, ""};
}

PortResult OpsLampPort::Flash(const std::string &, uint32_t, int) {
    return NotYet("flash");
}

PortResult OpsLampPort::StartEffect(const std::string &, Effect effect, uint32_t) {
    return NotYet(effect == Effect::Pulse ? "the pulse effect" : "the blink effect");
}

PortResult OpsLampPort::StopEffect(const std::string &) {
    return NotYet("stopping an effect");
}

} // namespace mqtt
