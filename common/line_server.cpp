#include "line_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "socket_place.h"

namespace socketserver {

void Connection::Send(const std::string &line) {
    out_ += line;
    out_ += '\n';
}

bool Connection::Watch() {
    if (watching_) return true;
    if (watchers_ == nullptr || *watchers_ >= kMaxWatchers) return false;
    watching_ = true;
    ++*watchers_;
    return true;
}

bool Connection::Idle() const {
    return !watching_ && !HasLine() && out_.empty() && !dead_;
}

LineServer::LineServer(int listenFd, Options options, Handler handler)
    : listenFd_(listenFd), options_(std::move(options)), handler_(std::move(handler)) {}

LineServer::~LineServer() {
    for (Connection &c : connections_)
        if (c.fd_ >= 0) close(c.fd_);
}

void LineServer::Say(Connection &c, Farewell why) {
    if (!options_.farewell) return;
    const std::string line = options_.farewell(why) + "\n";
    // On its way out: it may not even read it.
    [[maybe_unused]] ssize_t n = send(c.fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Connection *LineServer::LongestIdle() {
    Connection *found = nullptr;
    for (Connection &c : connections_)
        if (c.Idle() && (found == nullptr || c.lastActive_ < found->lastActive_)) found = &c;
    return found;
}

void LineServer::Accept(uint64_t now) {
    size_t live = Connections();
    for (size_t i = 0; i < kMaxConnections; ++i) {
        Connection c;
        c.fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c.fd_ < 0) break; // nothing waiting, or a passing failure: the next pass retries
        c.lastActive_ = now;
        c.watchers_ = &watchers_;
        std::string ignored;
        if (!socketplace::CheckPeerIsThisUser(c.fd_, ignored)) {
            Say(c, Farewell::OtherUser);
            close(c.fd_);
            continue;
        }
        if (live >= kMaxConnections) {
            // Connections that hold a place and do nothing must not lock everyone out. What
            // the others have sent is read first: one that sent a whole message is not idle.
            for (Connection &other : connections_)
                if (!other.dead_ && other.out_.empty()) Read(other);
            if (Connection *idle = LongestIdle()) {
                Say(*idle, Farewell::Evicted);
                idle->dead_ = true;
                --live;
            } else {
                Say(c, Farewell::TooMany);
                close(c.fd_);
                continue;
            }
        }
        Read(c); // what it sent at once, so that it counts as a client that asked
        connections_.push_back(std::move(c));
        ++live;
    }
}

void LineServer::Read(Connection &c) {
    char buf[4096];
    // A little past the bound is enough to tell a line that is too long.
    while (!c.dead_ && !c.peerClosed_ && c.in_.size() <= options_.maxLine + 1) {
        const ssize_t n = recv(c.fd_, buf, sizeof buf, MSG_DONTWAIT);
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

void LineServer::Process(Connection &c, int &budget, uint64_t now) {
    c.deferred_ = false;
    for (int mine = kLinesPerConnection;
         !c.dead_ && !c.closing_ && c.out_.empty() && mine > 0 && budget > 0; --mine) {
        const size_t nl = c.in_.find('\n');
        if (nl == std::string::npos ? c.in_.size() > options_.maxLine : nl > options_.maxLine) {
            Say(c, Farewell::LineTooLong);
            c.dead_ = true;
            break;
        }
        if (nl == std::string::npos) break;
        std::string line = c.in_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!handler_(c, line)) {
            c.deferred_ = true;
            break;
        }
        c.in_.erase(0, nl + 1);
        c.lastActive_ = now;
        --budget;
    }
    // Once it has hung up, what is left without a newline is no message.
    if (c.peerClosed_ && !c.HasLine()) c.closing_ = true;
}

void LineServer::Flush(Connection &c, uint64_t now) {
    while (!c.dead_ && !c.out_.empty()) {
        const ssize_t n = send(c.fd_, c.out_.data(), c.out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_.erase(0, size_t(n));
            c.lastActive_ = now;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            c.dead_ = true;
        }
    }
    if (c.out_.size() > options_.maxQueued) c.dead_ = true;
    if (c.closing_ && c.out_.empty()) c.dead_ = true;
}

// A half-open connection, or one that never takes its answers, holds a place for nothing; a
// watcher with nothing to take, or a line the owner cannot take yet, is under way.
void LineServer::Expire(Connection &c, uint64_t now) {
    if (c.dead_ || c.deferred_ || (c.watching_ && c.out_.empty())) return;
    if (now < c.lastActive_ || now - c.lastActive_ < kIdleMs) return;
    if (c.out_.empty()) Say(c, Farewell::Idle);
    c.dead_ = true;
}

void LineServer::Sweep() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->dead_) {
            ++it;
            continue;
        }
        if (it->watching_) --watchers_;
        close(it->fd_);
        it = connections_.erase(it);
    }
}

void LineServer::Serve(uint64_t nowMs) {
    if (serving_) return; // a handler's own work may come back here
    serving_ = true;
    for (Connection &c : connections_) {
        Flush(c, nowMs); // what it has taken since, so that a reader is not held back a pass
        if (!c.dead_ && c.out_.empty()) Read(c);
    }
    Accept(nowMs);
    int budget = kLinesPerPass;
    for (Connection &c : connections_) {
        Process(c, budget, nowMs);
        Flush(c, nowMs);
        Expire(c, nowMs);
    }
    // Who goes first takes turns, so that the pass's bound never starves the same one.
    if (connections_.size() > 1)
        connections_.splice(connections_.end(), connections_, connections_.begin());
    Sweep();
    serving_ = false;
}

void LineServer::Broadcast(const std::string &line, uint64_t nowMs) {
    for (Connection &c : connections_)
        if (c.watching_ && !c.dead_) {
            c.Send(line);
            Flush(c, nowMs);
        }
    if (!serving_) Sweep();
}

std::vector<LineServer::Interest> LineServer::Interests() const {
    std::vector<Interest> all;
    for (const Connection &c : connections_)
        if (!c.dead_)
            all.push_back({c.fd_,
                           c.out_.empty() && !c.peerClosed_ && !c.closing_ &&
                               c.in_.size() <= options_.maxLine + 1,
                           !c.out_.empty()});
    return all;
}

size_t LineServer::Connections() const {
    return size_t(std::count_if(connections_.begin(), connections_.end(),
                                [](const Connection &c) { return !c.dead_; }));
}

bool LineServer::Deferred() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection &c) { return c.deferred_ && !c.dead_; });
}

} // namespace socketserver
