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
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "program_socket.h"

namespace mqtt {

namespace {

using programsocket::Meeting;
using programsocket::Steady;

constexpr auto kAnswerWait = std::chrono::seconds(5);

lamps::Result Failed(int status, const std::string &error) {
    lamps::Result r;
    r.status = status;
    r.errors.push_back(error);
    return r;
}

// The API library for this one operation; its units end with it, and so does the hold on
// the lamps.
lamps::Result OnOwn(const lamps::Request &request) {
    [[maybe_unused]] mivra::ZJsonUnit zjson;
    mivra::MivraApiUnit api;
    mivra::ColorLedUnit colorLed;
    std::string message;
    if (mivra::RegisterHub("usb", message) != 0)
        return Failed(lamps::kFailed, "cannot reach the lamps: Mivra-api init failed: " + message);
    mivra::DisableExceptions();
    mivra::UpdateDeviceList(message);
    return lamps::Run(request);
}

// On its own, each operation runs in a child process, as a glimberry-ctl of its own would:
// the lamps are held only by the child, and what it changed is handed on as a program's
// end hands it on (the stand-in's bus keeps its colours for the next program then).
lamps::Result InChild(const lamps::Request &request) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Failed(lamps::kFailed,
                      std::string("cannot reach the lamps: socketpair: ") + std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return Failed(lamps::kFailed,
                      std::string("cannot reach the lamps: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        close(ends[0]);
        const bool sent = programsocket::SendLine(ends[1], lamps::ResultLine(OnOwn(request)),
                                                  Steady::now() + std::chrono::seconds(30));
        std::exit(sent ? 0 : 1); // atexit: the stand-in keeps what this child changed
    }
    close(ends[1]);
    std::string pending, line;
    const programsocket::Read read = programsocket::ReadLine(
        ends[0], pending, line, lamps::kMaxAnswerLine, Steady::now() + std::chrono::seconds(30));
    close(ends[0]);
    if (read != programsocket::Read::Line) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (read == programsocket::Read::TimedOut)
        return Failed(lamps::kFailed, "the lamps did not answer within 30 s");
    if (read != programsocket::Read::Line)
        return Failed(lamps::kFailed, "the lamp operation ended without an answer");
    std::string error;
    std::optional<lamps::Result> result = lamps::ParseResult(line, error);
    if (!result) return Failed(lamps::kFailed, "the lamp operation's answer: " + error);
    return *result;
}

lamps::Result Carry(const std::string &path, const lamps::Request &request) {
    if (path.empty()) return InChild(request);
    const auto deadline = Steady::now() + kAnswerWait;
    Meeting met = programsocket::Meet(path, deadline);
    switch (met.kind) {
    case Meeting::Kind::Free:
    case Meeting::Kind::Unusable:
        return InChild(request); // Free: the lock is held in `met` until this returns
    case Meeting::Kind::Untrusted:
        return Failed(lamps::kUntrusted,
                      "refusing the program socket at " + path + ": " + met.error);
    case Meeting::Kind::Busy:
        return Failed(lamps::kNoAnswer,
                      "the program at " + path + " holds the lamps but did not answer within 5 s");
    case Meeting::Kind::Program:
        break;
    }
    const int fd = met.fd.Get();
    if (!programsocket::SendLine(fd, lamps::RequestLine(request), deadline))
        return Failed(lamps::kNoAnswer, "the program at " + path + " hung up");
    std::string pending, line, error;
    if (programsocket::ReadLine(fd, pending, line, lamps::kMaxAnswerLine, deadline) !=
        programsocket::Read::Line)
        return Failed(lamps::kNoAnswer, "the program at " + path + " did not answer");
    std::optional<lamps::Result> result = lamps::ParseResult(line, error);
    if (!result)
        return Failed(lamps::kNoAnswer,
                      "the program at " + path + " answered what cannot be read: " + error);
    return *result;
}

std::string FirstError(const lamps::Result &r) {
    if (!r.errors.empty()) return r.errors.front();
    return "failed with status " + std::to_string(r.status);
}

PortResult NotYet(const char *what) {
    return {false, std::string(what) + " is not yet supported by this lamp tool"};
}

} // namespace

OpsLampPort::OpsLampPort(std::string programSocket) : programSocket_(std::move(programSocket)) {}

PortList OpsLampPort::List() {
    lamps::Request request;
    request.command = lamps::Command::List;
    const lamps::Result r = Carry(programSocket_, request);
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

PortResult OpsLampPort::Set(const std::string &serial, uint32_t rgb, int fadeMs) {
    if (fadeMs > 0) return NotYet("a transition (fade)");
    lamps::Request request;
    request.command = lamps::Command::Set;
    request.lamps = {serial};
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", rgb & 0xFFFFFFu);
    request.colour = colour;
    const lamps::Result r = Carry(programSocket_, request);
    if (r.status != lamps::kDone) return {false, FirstError(r)};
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
