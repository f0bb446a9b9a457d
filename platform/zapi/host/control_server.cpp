// The control channel's socket server: the socket's place, and the rules for its clients.
#include "control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "message_text.h"
#include "socket_place.h"
#include "zapi_sim.h"

namespace zapisim::detail {

namespace {

using messagetext::ErrnoText;

constexpr size_t kMaxLine = kControlMaxLine;
constexpr size_t kMaxInput = 16 * kMaxLine; // buffered per client while it waits for an answer
constexpr PlaceLimits kPlaces{kControlMaxConnections, kControlMaxWatchers};
constexpr size_t kMaxPending = 1 << 20; // a watcher that falls this far behind is dropped
constexpr int kAcceptPerPass = 16;
// What one pass may do, so that the zapi call serving the channel returns promptly: lines
// per client and in all, and answer bytes in all. A client is read from only once it has
// taken its answers, and gets no more lines handled while kOutHigh of them wait.
constexpr int kLinesPerClient = kControlLinesPerConnection;
constexpr int kLinesPerPass = kControlLinesPerCall;
constexpr size_t kAnswerBytesPerPass = 256 * 1024;
constexpr size_t kOutHigh = 64 * 1024;

} // namespace

struct ControlServer::Budget {
    int lines = kLinesPerPass;
    size_t bytes = kAnswerBytesPerPass;
    bool Spent() const { return lines <= 0 || bytes == 0; }
};

bool ControlServer::Connection::Watch() {
    if (watching_) return true;
    if (server_ == nullptr || !server_->MayWatch()) return false;
    watching_ = true;
    return true;
}

bool ControlServer::Start(const std::string &path, std::string &error) {
    Stop();
    if (!socketplace::CheckSocketPath(path, "control socket", error) ||
        socketplace::CheckPrivateDirectory(path, true, error) != socketplace::PlaceCheck::Private)
        return false;
    // Held by the server only once bound: every way out before that closes what was opened.
    struct stat st;
    // Whoever holds the lock owns the socket, so two programs never fight over it.
    const std::string lockPath = path + ".lock";
    Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        error = "cannot open " + lockPath + ": " + ErrnoText();
        return false;
    }
    if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another program already serves the simulated bus at " + path
                                     : "cannot lock " + lockPath + ": " + ErrnoText();
        return false;
    }
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        unlink(path.c_str()); // left by a program that ended without cleaning up
    }
    Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listening) {
        error = "cannot create a socket: " + ErrnoText();
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot bind " + path + ": " + ErrnoText();
        return false;
    }
    listen_ = std::move(listening);
    lock_ = std::move(lock);
    path_ = path;
    if (chmod(path.c_str(), 0600) != 0 || listen(listen_.Get(), 16) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        error = "cannot listen at " + path + ": " + ErrnoText();
        Stop();
        return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    owner_ = getpid();
    return true;
}

void ControlServer::Stop() {
    connections_.clear(); // each closes its connection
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
}

// Said to a connection on its way out; it may not even read it.
void ControlServer::Say(const Fd &fd, Farewell why) {
    const std::string line = farewell_(why) + "\n";
    [[maybe_unused]] ssize_t n =
        send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ControlServer::Accept() {
    for (int i = 0; i < kAcceptPerPass; ++i) {
        Fd fd(accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) break; // nothing waiting, or a passing failure: the next pass retries
        std::string ignored;
        bool refused = false;
        if (!socketplace::CheckPeerIsThisUser(fd.Get(), ignored)) {
            Say(fd, Farewell::OtherUser);
            continue;
        }
        if (Connection *idle = PlaceForNewcomer(refused)) {
            // Connections that hold a place and do nothing must not lock everyone out.
            Say(idle->fd_, Farewell::Evicted);
            idle->dead_ = true;
        } else if (refused) {
            Say(fd, Farewell::TooMany);
            continue;
        }
        Connection &c = connections_.emplace_back();
        c.server_ = this;
        c.fd_ = std::move(fd);
        c.lastActive_ = now_;
    }
}

// The connection to close for a newcomer; nullptr with `refused` false when a place is free.
ControlServer::Connection *ControlServer::PlaceForNewcomer(bool &refused) {
    std::vector<Connection *> live;
    for (Connection &c : connections_)
        if (!c.dead_) live.push_back(&c);
    refused = false;
    if (live.size() < kPlaces.places) return nullptr;
    // A command may already wait in a socket not read this pass (one accepted just now): it
    // is under way, not idle.
    std::vector<PlaceHolder> held;
    for (Connection *c : live) {
        if (c->out_.empty() && !c->watching_) Read(*c);
        held.push_back(c->Place());
    }
    const Admission admission = AdmitNewcomer(held, kPlaces);
    refused = admission.verdict == Admission::Verdict::Refuse;
    return admission.verdict == Admission::Verdict::Evict ? live[admission.victim] : nullptr;
}

bool ControlServer::MayWatch() const {
    std::vector<PlaceHolder> held;
    for (const Connection &other : connections_)
        if (!other.dead_) held.push_back(other.Place());
    return zapisim::detail::MayWatch(held, kPlaces);
}

bool ControlServer::Watched() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection &c) { return c.watching_ && !c.dead_; });
}

void ControlServer::Read(Connection &c) {
    char buf[4096];
    while (c.in_.size() < kMaxInput && !c.peerClosed_) {
        const ssize_t n = recv(c.fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.in_.append(buf, size_t(n));
        } else if (n == 0) {
            c.peerClosed_ = true;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead_ = true;
            break;
        }
    }
}

void ControlServer::Process(Connection &c, Budget &budget) {
    for (int mine = kLinesPerClient; !c.dead_ && !c.closing_ && !c.owed_ && mine > 0 &&
                                     !budget.Spent() && c.out_.size() < kOutHigh;
         --mine) {
        const size_t nl = c.in_.find('\n');
        if (nl == std::string::npos ? c.in_.size() > kMaxLine : nl > kMaxLine) {
            // No way to find the next message boundary we can trust: answer and hang up.
            c.Send(farewell_(Farewell::LineTooLong));
            c.in_.clear();
            c.closing_ = true;
            break;
        }
        if (nl == std::string::npos) break;
        std::string line = c.in_.substr(0, nl);
        c.in_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t before = c.out_.size();
        handle_(c, line);
        c.heard_ = true;
        c.lastActive_ = now_;
        --budget.lines;
        budget.bytes -= std::min(budget.bytes, c.out_.size() - before);
    }
    // Once it has hung up, what is left without a newline is no message.
    if (c.peerClosed_ && !c.owed_ && c.in_.find('\n') == std::string::npos) c.closing_ = true;
}

void ControlServer::Flush(Connection &c) {
    while (!c.dead_ && !c.out_.empty()) {
        const ssize_t n =
            send(c.fd_.Get(), c.out_.data(), c.out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_.erase(0, size_t(n));
            c.lastActive_ = now_;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            c.dead_ = true;
        }
    }
    if (c.out_.size() > kMaxPending) c.dead_ = true;
    if (c.closing_ && c.out_.empty()) c.dead_ = true;
}

// A half-open connection, or one that never takes its answers, holds a place for nothing.
void ControlServer::Expire(Connection &c) {
    if (c.dead_ || !c.Idle() || (c.watching_ && c.out_.empty())) return;
    if (now_ < c.lastActive_ || now_ - c.lastActive_ < kControlIdleMs) return;
    if (c.out_.empty()) Say(c.fd_, Farewell::Idle);
    c.dead_ = true;
}

void ControlServer::Sweep() {
    connections_.remove_if([](const Connection &c) { return c.dead_; });
}

void ControlServer::Serve(uint64_t now) {
    if (!Running() || busy_) return;
    busy_ = true;
    now_ = now;
    Accept();
    Budget budget;
    for (Connection &c : connections_) {
        Flush(c); // what it has taken since, so that a reader is not held back a pass
        if (!c.dead_ && c.out_.empty()) Read(c);
        Process(c, budget);
        Flush(c);
        Expire(c);
    }
    // Who goes first takes turns, so the pass's bounds never starve the same client.
    if (connections_.size() > 1)
        connections_.splice(connections_.end(), connections_, connections_.begin());
    Sweep();
    busy_ = false;
}

void ControlServer::Settle(uint64_t now) {
    if (!Running() || busy_) return;
    busy_ = true;
    now_ = now;
    Budget budget;
    for (Connection &c : connections_) {
        if (c.dead_ || !c.owed_) continue;
        const std::function<void(Connection &)> answer = std::move(c.owed_);
        c.owed_ = nullptr;
        answer(c);
        c.lastActive_ = now_;
        Process(c, budget); // the lines that waited behind that answer
        Flush(c);
    }
    Sweep();
    busy_ = false;
}

void ControlServer::ServeNewcomers(uint64_t now,
                                   const std::function<bool(const std::string &input)> &admit) {
    if (!Running() || busy_) return;
    busy_ = true;
    now_ = now;
    Accept();
    for (Connection &c : connections_) {
        if (c.dead_ || c.heard_ || c.owed_ || !c.out_.empty()) continue;
        Read(c);
        if (!admit(c.in_)) continue;
        Budget budget;
        Process(c, budget);
        Flush(c);
    }
    Sweep();
    busy_ = false;
}

void ControlServer::Broadcast(const std::string &line, uint64_t now) {
    now_ = now;
    for (Connection &c : connections_)
        if (c.watching_ && !c.dead_) {
            c.Send(line);
            Flush(c);
        }
}

} // namespace zapisim::detail
