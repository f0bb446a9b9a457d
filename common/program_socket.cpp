#include "program_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "message_text.h"
#include "socket_place.h"

namespace programsocket {

std::string SocketBeside(const std::string &controlSocket) {
    const size_t slash = controlSocket.find_last_of('/');
    if (controlSocket.empty() || slash == std::string::npos) return "";
    return controlSocket.substr(0, slash + 1) + "glimberry.sock";
}

std::string ProgramSocketPath() {
#if GLIMBERRY_STAND_IN
    if (const char *control = std::getenv("ZAPI_SIM_CONTROL");
        control != nullptr && control[0] != '\0')
        return std::string(control) == "none" ? "" : SocketBeside(control);
#endif
    return socketplace::RuntimeDirectory() + "/glimberry.sock";
}

namespace {

bool Passed(Steady::time_point deadline) {
    return deadline != Steady::time_point::max() && Steady::now() >= deadline;
}

} // namespace

Meeting Meet(const std::string &path, Steady::time_point deadline) {
    Meeting m;
    const auto give = [&m](Meeting::Kind kind, std::string error = {}) {
        m.kind = kind;
        m.error = std::move(error);
        return std::move(m);
    };
    std::string reason;
    if (!socketplace::CheckSocketPath(path, "program socket", reason))
        return give(Meeting::Kind::Unusable, reason);
    if (socketplace::CheckPrivateDirectory(path, true, reason) !=
        socketplace::PlaceCheck::Private) {
        // A directory that could not be made has no program in it; one that is there but of
        // another user, or open to others, may hold anything.
        struct stat st;
        const std::string dir = path.substr(0, path.find_last_of('/'));
        return give(lstat(dir.empty() ? "/" : dir.c_str(), &st) != 0 ? Meeting::Kind::Unusable
                                                                     : Meeting::Kind::Untrusted,
                    reason);
    }
    const std::string lockPath = LockPath(path);
    for (;;) {
        // Whatever is at the socket's place is checked first: a socket someone else put
        // there says that the place is not ours alone, whoever holds the lock.
        const socketplace::PlaceCheck socket = socketplace::CheckOwnSocket(path, reason);
        if (socket == socketplace::PlaceCheck::Unsafe)
            return give(Meeting::Kind::Untrusted, reason);
        unixsocket::Lock lock = unixsocket::TakeLock(lockPath);
        switch (lock.kind) {
        case unixsocket::Lock::Kind::Taken:
            m.fd = std::move(lock.fd);
            return give(Meeting::Kind::Free);
        case unixsocket::Lock::Kind::Untrusted:
            return give(Meeting::Kind::Untrusted, lock.error);
        case unixsocket::Lock::Kind::Failed:
            return give(Meeting::Kind::Unusable, lock.error);
        case unixsocket::Lock::Kind::Held:
            break;
        }
        // Someone holds the lamps: a program (perhaps still on its way to listening), or a
        // script working on its own for a moment.
        if (socket == socketplace::PlaceCheck::Private) {
            unixsocket::Reach reach = unixsocket::Connect(path, deadline);
            if (reach.kind == unixsocket::Reach::Kind::Untrusted)
                return give(Meeting::Kind::Untrusted, reach.error);
            if (reach.kind == unixsocket::Reach::Kind::Connected) {
                m.fd = std::move(reach.fd);
                return give(Meeting::Kind::Program);
            }
        }
        if (Passed(deadline)) return give(Meeting::Kind::Busy);
        poll(nullptr, 0, std::min(20, std::max(1, MsLeft(deadline))));
    }
}

bool SendLine(int fd, const std::string &line, Steady::time_point deadline) {
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        const ssize_t n =
            send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, MsLeft(deadline)) > 0 || !Passed(deadline)) continue;
        }
        return false;
    }
    return true;
}

Read ReadLine(int fd, std::string &pending, std::string &line, size_t maxLine,
              Steady::time_point deadline) {
    for (;;) {
        const size_t nl = pending.find('\n');
        if ((nl == std::string::npos ? pending.size() : nl) > maxLine) {
            pending.clear();
            return Read::TooLong;
        }
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return Read::Line;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Read::TimedOut;
        if (ready < 0) return Read::Closed;
        char buf[16384];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return Read::Closed;
        pending.append(buf, size_t(n));
    }
}

} // namespace programsocket
