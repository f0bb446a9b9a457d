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

#include "socket_place.h"
#if GLIMBERRY_STAND_IN
#include "zapi_sim.h"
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
    if (!socketplace::CheckSocketPath(path, "socket", error) ||
        socketplace::CheckPrivateDirectory(path, true, error) != socketplace::PlaceCheck::Private)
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
        const socketplace::PlaceCheck found = socketplace::CheckOwnSocket(path, reason);
        if (found == socketplace::PlaceCheck::Unsafe) {
            error = reason;
            return Outcome::Unanswered;
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = AddressOf(path);
        if (found == socketplace::PlaceCheck::Missing || fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            if (fd >= 0) close(fd);
            poll(nullptr, 0, std::min(50, MsLeft(deadline)));
            continue;
        }
        if (!socketplace::CheckPeerIsThisUser(fd, reason)) {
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
        if (socketplace::CheckPeerIsThisUser(fd, ignored)) {
            if (raise_) raise_();
            [[maybe_unused]] ssize_t n =
                send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(fd);
    }
}
