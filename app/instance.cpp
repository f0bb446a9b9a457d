#include "instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if GLIMBERRY_STAND_IN
#include "zapi_sim.h"
// The stand-in's channel makes these checks; the guard trusts exactly what it trusts.
namespace place = zapisim;
#else
// An installed access library brings no checks of its own: the same rules, kept here.
namespace place {

enum class PlaceCheck { Private, Missing, Unsafe };

std::string Shown(const std::string &path) {
    std::string shown;
    for (const unsigned char c : path)
        shown += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : "?";
    return shown;
}

bool checkSocketPath(const std::string &path, std::string &error) {
    if (path.empty() || path[0] != '/') {
        error = "the socket path '" + Shown(path) + "' is not absolute";
        return false;
    }
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "the socket path " + Shown(path) + " is too long for a Unix socket";
        return false;
    }
    if (path.back() == '/') {
        error = "the socket path " + Shown(path) + " names no file";
        return false;
    }
    return true;
}

PlaceCheck Inspect(const std::string &path, mode_t kind, const char *notKind, struct stat &st,
                   std::string &error) {
    if (lstat(path.c_str(), &st) != 0) {
        error = "cannot inspect " + Shown(path) + ": " + std::strerror(errno);
        return errno == ENOENT || errno == ENOTDIR ? PlaceCheck::Missing : PlaceCheck::Unsafe;
    }
    if ((st.st_mode & S_IFMT) != kind) {
        error = Shown(path) + notKind;
        return PlaceCheck::Unsafe;
    }
    if (st.st_uid != geteuid()) {
        error = Shown(path) + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return PlaceCheck::Unsafe;
    }
    return PlaceCheck::Private;
}

PlaceCheck checkPrivateDirectory(const std::string &socketPath, bool create, std::string &error) {
    const size_t slash = socketPath.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : socketPath.substr(0, slash);
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + Shown(dir) + ": " + std::strerror(errno);
        return PlaceCheck::Unsafe;
    }
    struct stat st;
    if (const PlaceCheck found = Inspect(dir, S_IFDIR, " is not a directory", st, error);
        found != PlaceCheck::Private)
        return found;
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        error = Shown(dir) + " is open to group or others (mode " + mode + "); it must be 0700";
        return PlaceCheck::Unsafe;
    }
    return PlaceCheck::Private;
}

PlaceCheck checkOwnSocket(const std::string &socketPath, std::string &error) {
    struct stat st;
    return Inspect(socketPath, S_IFSOCK, " is not a socket", st, error);
}

bool checkPeerIsThisUser(int fd, std::string &error) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        error = std::string("cannot tell who is at the other end: ") + std::strerror(errno);
        return false;
    }
    if (cred.uid != geteuid()) {
        error = "the other end runs as uid " + std::to_string(cred.uid) + ", not as this user";
        return false;
    }
    return true;
}

} // namespace place
#endif

namespace {

constexpr char kAnswer[] = "raised\n";

using Steady = std::chrono::steady_clock;

sockaddr_un AddressOf(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1); // length checked before
    return addr;
}

int MsLeft(Steady::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left < 0 ? 0 : int(left);
}

} // namespace

std::string InstanceSocketPath(const std::string &controlSocket) {
    const size_t slash = controlSocket.find_last_of('/');
    if (controlSocket.empty() || slash == std::string::npos) return "";
    return controlSocket.substr(0, slash + 1) + "glimberry.sock";
}

std::string ProgramInstancePath() {
#if GLIMBERRY_STAND_IN
    return InstanceSocketPath(zapisim::controlSocketPath());
#else
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/glimberry/glimberry.sock";
    return "/tmp/glimberry-" + std::to_string(geteuid()) + "/glimberry.sock";
#endif
}

InstanceGuard::InstanceGuard() = default;

InstanceGuard::~InstanceGuard() {
    notifier_.reset();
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
    if (!place::checkSocketPath(path, error) ||
        place::checkPrivateDirectory(path, true, error) != place::PlaceCheck::Private)
        return Outcome::Unguarded;
    // The lock says who is first, atomically, and goes with its holder however it ends.
    const std::string lockPath = path + ".lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return Outcome::Unguarded;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        close(lock);
        if (why == EWOULDBLOCK) return AskTheFirst(path, error, waitMs);
        error = "cannot lock " + lockPath + ": " + std::strerror(why);
        return Outcome::Unguarded;
    }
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
    const sockaddr_un addr = AddressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || lstat(path.c_str(), &st) != 0) {
        error = "cannot listen at " + path + ": " + std::strerror(errno);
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

// The first one holds the lock; it may still be on its way to listening, or busy starting.
InstanceGuard::Outcome InstanceGuard::AskTheFirst(const std::string &path, std::string &error,
                                                  int waitMs) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(waitMs);
    error = "no answer at " + path + " within " + std::to_string(waitMs / 1000) + " s";
    do {
        std::string reason;
        const place::PlaceCheck found = place::checkOwnSocket(path, reason);
        if (found == place::PlaceCheck::Unsafe) {
            error = reason;
            return Outcome::Unanswered;
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = AddressOf(path);
        if (found == place::PlaceCheck::Missing || fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            if (fd >= 0) close(fd);
            poll(nullptr, 0, std::min(50, MsLeft(deadline)));
            continue;
        }
        if (!place::checkPeerIsThisUser(fd, reason)) {
            close(fd);
            error = reason;
            return Outcome::Unanswered;
        }
        std::string got;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
            char buf[16];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, size_t(n));
            if (got.size() >= sizeof kAnswer - 1) break;
        }
        close(fd);
        if (got == kAnswer) return Outcome::Raised;
        if (MsLeft(deadline) > 0) error = "the program at " + path + " hung up without an answer";
        return Outcome::Unanswered;
    } while (MsLeft(deadline) > 0);
    return Outcome::Unanswered;
}

void InstanceGuard::Serve(std::function<void()> raise) {
    if (listenFd_ < 0) return;
    raise_ = std::move(raise);
    notifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Answer(); });
}

void InstanceGuard::Answer() {
    for (int i = 0; i < 8; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string ignored;
        if (place::checkPeerIsThisUser(fd, ignored)) {
            if (raise_) raise_();
            [[maybe_unused]] ssize_t n =
                send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(fd);
    }
}
