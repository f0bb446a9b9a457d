// The one-program check: holding the socket's place for the program's server, or asking the
// program that holds it to bring its window to the front.
#include "instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lamp_json.h"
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
    if (listenFd_ >= 0) {
        close(listenFd_);
        struct stat st;
        // Ours only: what a later program put there stays.
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    if (lockFd_ >= 0) close(lockFd_);
}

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
        return Listen(met.fd.Release(), path, error);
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

InstanceGuard::Outcome InstanceGuard::Listen(int lock, const std::string &path,
                                             std::string &error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            close(lock);
            return Outcome::Unguarded;
        }
        unlink(path.c_str()); // left by a program that died
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1); // length checked before
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0) {
        error = "cannot listen at " + path + ": " + messagetext::ErrnoText();
        if (fd >= 0) close(fd);
        close(lock);
        return Outcome::Unguarded;
    }
    lockFd_ = lock;
    listenFd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return Outcome::First;
}

// The first one answers from its event loop: once it has started, and once the device work
// it is doing (if any) is over.
InstanceGuard::Outcome InstanceGuard::AskTheFirst(int fd, const std::string &path,
                                                  std::string &error, int waitMs,
                                                  std::chrono::steady_clock::time_point deadline) {
    std::string pending, line;
    if (!programsocket::SendLine(fd, lamps::kRaiseRequest, deadline)) {
        error = "the program at " + path + " hung up without an answer";
        return Outcome::Unanswered;
    }
    switch (programsocket::ReadLine(fd, pending, line, 1024, deadline)) {
    case programsocket::Read::Line:
        if (line == lamps::kRaisedAnswer) return Outcome::Raised;
        error = "the program at " + path + " answered '" + lamps::Shown(line.substr(0, 200)) + "'";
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
