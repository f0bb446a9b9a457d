// The one-program check: holding the socket's place for the program's server, or asking the
// program that holds it to bring its window to the front.
#include "instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include "lamp_server.h"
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

InstanceGuard::~InstanceGuard() {
    // The notes go before the claim itself: none is ever left pointing at nothing while the
    // locks are still held.
    for (const std::string &note : notes_)
        unlink(note.c_str());
}

InstanceGuard::Outcome InstanceGuard::Claim(const std::string &path, std::string &error,
                                            int waitMs) {
    error.clear();
    if (path.empty()) return Outcome::Unguarded;
    // A place another user could reach guards nothing, and a program that started beside
    // it could be a second owner of the lamps: it does not start.
    if (!socketplace::CheckSocketPath(path, "socket", error) ||
        socketplace::CheckPrivateDirectory(path, true, error) != socketplace::PlaceCheck::Private)
        return Outcome::Refused;
    // Something else in the socket's place is never replaced.
    if (struct stat st; lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        error = socketplace::Shown(path) + " exists and is not a socket";
        return Outcome::Refused;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The lock says who is first, atomically, and goes with its holder however it ends. A
    // glimberry-ctl holding the lamps on its own answers too: a watch steps aside, and the
    // lock is met again once it has let go; an effect is waited for.
    // A glimberry-ctl holder answered: its going away mid-question is its end, no failure.
    bool metHolder = false;
    for (;;) {
        Meeting met = programsocket::Meet(path, deadline);
        if (met.kind != Meeting::Kind::Program) return Claimed(met, path, error, waitMs);
        const Outcome outcome = AskTheFirst(met.fd.Get(), met.place, error, waitMs, deadline);
        if (outcome == Outcome::Held) metHolder = true;
        const bool going = metHolder && outcome == Outcome::Unanswered;
        if (outcome != Outcome::Held && !going) return outcome;
        if (std::chrono::steady_clock::now() >= deadline) return outcome;
        // Let the holder end, or finish its effect, before the lock is met again.
        std::string pending, drained;
        while (programsocket::ReadLine(met.fd.Get(), pending, drained, 1024,
                                       std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(100))) ==
               programsocket::Read::Line) {
        }
    }
}

InstanceGuard::Outcome InstanceGuard::Claimed(Meeting &met, const std::string &path,
                                              std::string &error, int waitMs) {
    switch (met.kind) {
    case Meeting::Kind::Free:
        if (!listener_.Listen(met.place, std::move(met.fd), error)) return Outcome::Refused;
        // The other places say where the owner listens, for those whose environment finds
        // the lamps there.
        for (size_t i = 0; i < met.others.size(); ++i) {
            if (!programsocket::WriteOwnerNote(met.otherPlaces[i], met.place, error)) {
                listener_.Close();
                return Outcome::Refused;
            }
            notes_.push_back(programsocket::OwnerNotePath(met.otherPlaces[i]));
            others_.push_back(std::move(met.others[i]));
        }
        return Outcome::First;
    case Meeting::Kind::Program: // met again by Claim
    case Meeting::Kind::Untrusted:
        error = met.error;
        return Outcome::Refused;
    case Meeting::Kind::Busy:
        error = "no answer at " + path + " within " + std::to_string(waitMs / 1000) + " s";
        return Outcome::Unanswered;
    case Meeting::Kind::Unusable:
        break;
    }
    error = met.error;
    return Outcome::Refused;
}

// The first one answers from its event loop: once it has started, and once the device work
// it is doing (if any) is over.
InstanceGuard::Outcome InstanceGuard::AskTheFirst(int fd, const std::string &path,
                                                  std::string &error, int waitMs,
                                                  std::chrono::steady_clock::time_point deadline) {
    std::string pending, line;
    bool stepsAside = false;
    if (!programsocket::SendLine(fd, kRaiseRequest, deadline)) {
        error = "the program at " + path + " hung up without an answer";
        return Outcome::Unanswered;
    }
    switch (programsocket::ReadLine(fd, pending, line, 1024, deadline)) {
    case programsocket::Read::Line:
        if (line == kRaisedAnswer) return Outcome::Raised;
        if (std::string who; lamps::ParseHolderAnswer(line, who, stepsAside)) {
            error = "the lamps are held by " + who +
                    (stepsAside ? ", which did not make way in time"
                                : " until its command is over; try again then");
            return Outcome::Held;
        }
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
