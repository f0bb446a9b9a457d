// The one-program check: holding the socket's place for the program's server, or asking the
// program that holds it to bring its window to the front.
#include "instance.h"

#include <sys/stat.h>

#include "message_text.h"
#include "program_socket.h"
#include "socket_place.h"

using programsocket::Meeting;

std::string InstanceSocketPath(const std::string &controlSocket) {
    return programsocket::SocketBeside(controlSocket);
}

std::string ProgramInstancePath() {
    return programsocket::ProgramSocketPath();
}

InstanceGuard::InstanceGuard() = default;

InstanceGuard::~InstanceGuard() = default;

InstanceGuard::Outcome InstanceGuard::Claim(const std::string &path, std::string &error,
                                            int waitMs) {
    error.clear();
    if (path.empty()) return Outcome::Unguarded;
    // A place another user could reach guards nothing: the program runs without the check.
    if (!socketplace::CheckSocketPath(path, "socket", error) ||
        socketplace::CheckPrivateDirectory(path, true, error) != socketplace::PlaceCheck::Private)
        return Outcome::Unguarded;
    // Something else in the socket's place is never replaced, and guards nothing.
    if (struct stat st; lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        error = path + " exists and is not a socket";
        return Outcome::Unguarded;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The lock says who is first, atomically, and goes with its holder however it ends.
    Meeting met = programsocket::Meet(path, deadline);
    switch (met.kind) {
    case Meeting::Kind::Free:
        if (!listener_.Listen(path, std::move(met.fd), error)) return Outcome::Unguarded;
        return Outcome::First;
    case Meeting::Kind::Program:
        return AskTheFirst(met.fd.Get(), path, error, waitMs, deadline);
    case Meeting::Kind::Untrusted:
        error = met.error;
        return Outcome::Unanswered;
    case Meeting::Kind::Busy:
        error = "no answer at " + path + " within " + std::to_string(waitMs / 1000) + " s";
        return Outcome::Unanswered;
    case Meeting::Kind::Unusable:
        break;
    }
    error = met.error;
    return Outcome::Unguarded;
}

// The first one answers from its event loop: once it has started, and once the device work
// it is doing (if any) is over.
InstanceGuard::Outcome InstanceGuard::AskTheFirst(int fd, const std::string &path,
                                                  std::string &error, int waitMs,
                                                  std::chrono::steady_clock::time_point deadline) {
    std::string pending, line;
    if (!programsocket::SendLine(fd, kRaiseRequest, deadline)) {
        error = "the program at " + path + " hung up without an answer";
        return Outcome::Unanswered;
    }
    switch (programsocket::ReadLine(fd, pending, line, 1024, deadline)) {
    case programsocket::Read::Line:
        if (line == kRaisedAnswer) return Outcome::Raised;
        error = "the program at " + path + " answered '" +
                messagetext::Printable(line, {.max = 200}) + "'";
        return Outcome::Unanswered;
    case programsocket::Read::TimedOut:
        error = "no answer at " + path + " within " + std::to_string(waitMs / 1000) + " s";
        return Outcome::Unanswered;
    case programsocket::Read::TooLong:
    case programsocket::Read::Closed:
        break;
    }
    error = "the program at " + path + " hung up without an answer";
    return Outcome::Unanswered;
}
