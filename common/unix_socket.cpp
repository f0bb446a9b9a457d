// The descriptor, the lock, the private listening socket and the checked client connection.
#include "unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "message_text.h"
#include "socket_place.h"

namespace unixsocket {

using messagetext::ErrnoText;
using socketplace::Shown;

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

void Fd::Reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool Fd::Close() noexcept {
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

std::string LockPath(const std::string &socketPath) {
    return socketPath + ".lock";
}

int MsLeft(Steady::time_point deadline) {
    if (deadline == Steady::time_point::max()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

Lock TakeLock(const std::string &lockPath) {
    Lock lock;
    lock.fd.Reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st;
    if (!lock.fd || fstat(lock.fd.Get(), &st) != 0) {
        lock.error = "cannot open " + Shown(lockPath) + ": " + ErrnoText();
        lock.kind = Lock::Kind::Failed;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        lock.error = Shown(lockPath) + " is not a file of this user's";
        lock.kind = Lock::Kind::Untrusted;
    } else if (flock(lock.fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        lock.kind = Lock::Kind::Taken;
        return lock;
    } else if (errno == EWOULDBLOCK) {
        lock.kind = Lock::Kind::Held;
    } else {
        lock.error = "cannot lock " + Shown(lockPath) + ": " + ErrnoText();
        lock.kind = Lock::Kind::Failed;
    }
    lock.fd.Reset();
    return lock;
}

namespace {

sockaddr_un AddressOf(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length was checked before (socketplace::CheckSocketPath); cut rather than overrun.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

} // namespace

bool Listener::Listen(const std::string &path, Fd lock, std::string &error) {
    Close();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // Something else in the socket's place is never replaced.
        if (!S_ISSOCK(st.st_mode)) {
            error = Shown(path) + " exists and is not a socket";
            return false;
        }
        unlink(path.c_str()); // left by a holder that ended without cleaning up
    }
    Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listening) {
        error = "cannot create a socket: " + ErrnoText();
        return false;
    }
    const sockaddr_un addr = AddressOf(path);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot bind " + Shown(path) + ": " + ErrnoText();
        return false;
    }
    listen_ = std::move(listening);
    lock_ = std::move(lock);
    path_ = path;
    owner_ = getpid();
    if (lstat(path.c_str(), &st) != 0) {
        error = "cannot listen at " + Shown(path) + ": " + ErrnoText();
        Close();
        return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // A long queue: a client is never kept out of it by others waiting in connect(), and the
    // server takes the whole queue in one pass (line_server.h), whatever waits before it.
    if (chmod(path.c_str(), 0600) != 0 || listen(listen_.Get(), SOMAXCONN) != 0) {
        error = "cannot listen at " + Shown(path) + ": " + ErrnoText();
        Close();
        return false;
    }
    return true;
}

bool Listener::Open(const std::string &path, const char *what, const char *served,
                    std::string &error) {
    Close();
    if (!socketplace::CheckSocketPath(path, what, error) ||
        socketplace::CheckPrivateDirectory(path, true, error) != socketplace::PlaceCheck::Private)
        return false;
    Lock lock = TakeLock(LockPath(path));
    if (lock.kind == Lock::Kind::Held) {
        error = std::string("another program already serves ") + served + " at " + Shown(path);
        return false;
    }
    if (lock.kind != Lock::Kind::Taken) {
        error = lock.error;
        return false;
    }
    return Listen(path, std::move(lock.fd), error);
}

void Listener::Close() {
    if (listen_) {
        listen_.Reset();
        struct stat st;
        // Only our own socket: never remove what another program has put there since.
        if (!path_.empty() && owner_ == getpid() && lstat(path_.c_str(), &st) == 0 &&
            st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    lock_.Reset();
    path_.clear();
    dev_ = 0;
    ino_ = 0;
    owner_ = 0;
}

namespace {

// Until `events` on `fd`, at most `capMs` (-1: none), never past the deadline; false once it
// has passed or the wait failed.
bool WaitFor(int fd, short events, int capMs, Steady::time_point deadline) {
    for (;;) {
        int wait = MsLeft(deadline);
        if (wait == 0) return false;
        if (capMs >= 0) wait = wait < 0 ? capMs : std::min(wait, capMs);
        pollfd p{fd, events, 0};
        const int r = poll(&p, events == 0 ? 0 : 1, wait);
        if (r < 0 && errno == EINTR) continue;
        return r >= 0;
    }
}

} // namespace

Reach Connect(const std::string &path, Steady::time_point deadline) {
    Reach reach;
    const auto give = [&reach](Reach::Kind kind, std::string error = {}) {
        reach.kind = kind;
        reach.error = std::move(error);
        if (kind != Reach::Kind::Connected) reach.fd.Reset();
        return std::move(reach);
    };
    std::string reason;
    // Whoever could have put the socket there could also read what is sent and answer in
    // the program's name: the checks come before anything is sent.
    for (int step = 0; step < 2; ++step) {
        const socketplace::PlaceCheck check =
            step == 0 ? socketplace::CheckPrivateDirectory(path, false, reason)
                      : socketplace::CheckOwnSocket(path, reason);
        if (check == socketplace::PlaceCheck::Missing) return give(Reach::Kind::Nobody, reason);
        if (check == socketplace::PlaceCheck::Unsafe) return give(Reach::Kind::Untrusted, reason);
    }
    reach.fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!reach.fd) return give(Reach::Kind::Failed, "cannot create a socket: " + ErrnoText());
    const sockaddr_un addr = AddressOf(path);
    while (connect(reach.fd.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) { // its queue of new connections is full: try again
            if (!WaitFor(reach.fd.Get(), 0, 10, deadline)) return give(Reach::Kind::TimedOut);
            continue;
        }
        if (errno == EINPROGRESS) {
            if (!WaitFor(reach.fd.Get(), POLLOUT, -1, deadline)) return give(Reach::Kind::TimedOut);
            int failure = 0;
            socklen_t length = sizeof failure;
            getsockopt(reach.fd.Get(), SOL_SOCKET, SO_ERROR, &failure, &length);
            if (failure == 0) break;
            errno = failure;
        }
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR)
            return give(Reach::Kind::Nobody, "nothing answers at " + Shown(path));
        return give(Reach::Kind::Failed, "cannot reach " + Shown(path) + ": " + ErrnoText());
    }
    if (!socketplace::CheckPeerIsThisUser(reach.fd.Get(), reason))
        return give(Reach::Kind::Untrusted, reason);
    return give(Reach::Kind::Connected);
}

} // namespace unixsocket
