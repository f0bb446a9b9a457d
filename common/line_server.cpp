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
    std::vector<PlaceHolder> held;
    if (server_ != nullptr)
        for (const Connection &other : server_->connections_)
            if (!other.dead_) held.push_back(other.Place());
    if (server_ == nullptr || !MayWatch(held, kPlaces)) return false;
    watching_ = true;
    return true;
}

LineServer::LineServer(int listenFd, Options options, Handler handler)
    : listenFd_(listenFd), options_(std::move(options)),
      readAhead_(std::max(kReadAhead, options_.maxLine + 2)), handler_(std::move(handler)) {}

LineServer::~LineServer() {
    for (Connection &c : connections_)
        if (c.fd_ >= 0) close(c.fd_);
}

// Said to a connection on its way out: it may not even read it.
void LineServer::Say(int fd, Farewell why) {
    if (!options_.farewell) return;
    const std::string line = options_.farewell(why) + "\n";
    [[maybe_unused]] ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The connection to close for a newcomer; nullptr with `refused` false when a place is free.
Connection *LineServer::PlaceForNewcomer(bool &refused) {
    std::vector<Connection *> live;
    for (Connection &c : connections_)
        if (!c.dead_) live.push_back(&c);
    refused = false;
    if (live.size() < kPlaces.places) return nullptr;
    // What the others have sent is read first: one that sent a whole message is not idle,
    // however soon after it the newcomer comes.
    std::vector<PlaceHolder> held;
    for (Connection *c : live) {
        if (c->out_.empty()) Read(*c);
        held.push_back(c->Place());
    }
    const Admission admission = AdmitNewcomer(held, kPlaces);
    refused = admission.verdict == Admission::Verdict::Refuse;
    return admission.verdict == Admission::Verdict::Evict ? live[admission.victim] : nullptr;
}

void LineServer::Accept(uint64_t now) {
    for (size_t i = 0; i < kAcceptsPerPass; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break; // nothing waiting, or a passing failure: the next pass retries
        std::string ignored;
        bool refused = false;
        if (!socketplace::CheckPeerIsThisUser(fd, ignored)) {
            Say(fd, Farewell::OtherUser);
            close(fd);
            continue;
        }
        if (Connection *idle = PlaceForNewcomer(refused)) {
            // Connections that hold a place and do nothing must not lock everyone out.
            Say(idle->fd_, Farewell::Evicted);
            idle->dead_ = true;
        } else if (refused) {
            Say(fd, Farewell::TooMany);
            close(fd);
            continue;
        }
        Connection &c = connections_.emplace_back();
        c.server_ = this;
        c.fd_ = fd;
        c.id_ = nextId_++;
        c.lastActive_ = now;
        Read(c); // what it sent at once, so that it counts as a client that asked
    }
}

void LineServer::Read(Connection &c) {
    char buf[4096];
    while (!c.dead_ && !c.peerClosed_ && c.in_.size() < readAhead_) {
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

void LineServer::Process(Connection &c, Budget &budget, uint64_t now) {
    c.deferred_ = false;
    for (int mine = kLinesPerConnection; !c.dead_ && !c.closing_ && !c.owed_ && !c.held_ &&
                                         mine > 0 && !budget.Spent() && c.out_.size() < kQueuedHigh;
         --mine) {
        const size_t nl = c.in_.find('\n');
        if (nl == std::string::npos ? c.in_.size() > options_.maxLine : nl > options_.maxLine) {
            // No message boundary left to trust: said after what it was owed, and closed.
            if (options_.farewell) c.Send(options_.farewell(Farewell::LineTooLong));
            c.in_.clear();
            c.closing_ = true;
            break;
        }
        if (nl == std::string::npos) break;
        std::string line = c.in_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t before = c.out_.size();
        if (!handler_(c, line)) {
            c.deferred_ = true;
            break;
        }
        c.in_.erase(0, nl + 1);
        c.heard_ = true;
        c.lastActive_ = now;
        --budget.lines;
        // A watcher's own broadcast may have sent some of it already.
        const size_t queued = c.out_.size() > before ? c.out_.size() - before : 0;
        budget.bytes -= std::min(budget.bytes, queued);
    }
    // Once it has hung up, what is left without a newline is no message.
    if (c.peerClosed_ && !c.owed_ && !c.held_ && !c.HasLine()) c.closing_ = true;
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
// watcher with nothing to take, a line the handler takes next, or an answer owed, stays.
void LineServer::Expire(Connection &c, uint64_t now) {
    const bool waiting = c.owed_ || c.held_ || c.deferred_ || (c.HasLine() && c.out_.empty());
    if (c.dead_ || waiting || (c.watching_ && c.out_.empty())) return;
    if (now < c.lastActive_ || now - c.lastActive_ < kIdleMs) return;
    if (c.out_.empty()) Say(c.fd_, Farewell::Idle);
    c.dead_ = true;
}

void LineServer::Sweep() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->dead_) {
            ++it;
            continue;
        }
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
    Budget budget;
    for (Connection &c : connections_) {
        Process(c, budget, nowMs);
        Flush(c, nowMs);
        Expire(c, nowMs);
    }
    // Who goes first takes turns, so that the pass's bounds never starve the same one.
    if (connections_.size() > 1)
        connections_.splice(connections_.end(), connections_, connections_.begin());
    Sweep();
    serving_ = false;
}

void LineServer::Settle(uint64_t nowMs) {
    if (serving_) return;
    serving_ = true;
    Budget budget;
    for (Connection &c : connections_) {
        if (c.dead_ || !c.owed_) continue;
        const std::function<void(Connection &)> answer = std::move(c.owed_);
        c.owed_ = nullptr;
        answer(c);
        c.lastActive_ = nowMs;
        Process(c, budget, nowMs); // the lines that waited behind that answer
        Flush(c, nowMs);
    }
    Sweep();
    serving_ = false;
}

void LineServer::ServeNewcomers(uint64_t nowMs,
                                const std::function<bool(const std::string &input)> &admit) {
    if (serving_) return;
    serving_ = true;
    Accept(nowMs);
    for (Connection &c : connections_) {
        if (c.dead_ || c.heard_ || c.owed_ || !c.out_.empty()) continue;
        Read(c);
        if (!admit(c.in_)) continue;
        Budget budget;
        Process(c, budget, nowMs);
        Flush(c, nowMs);
    }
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
            all.push_back(
                {c.fd_,
                 c.out_.empty() && !c.peerClosed_ && !c.closing_ && c.in_.size() < readAhead_,
                 !c.out_.empty()});
    return all;
}

size_t LineServer::Connections() const {
    return size_t(std::count_if(connections_.begin(), connections_.end(),
                                [](const Connection &c) { return !c.dead_; }));
}

Connection *LineServer::Find(uint64_t id) {
    for (Connection &c : connections_)
        if (c.id_ == id && !c.dead_) return &c;
    return nullptr;
}

size_t LineServer::Watchers() const {
    return size_t(std::count_if(connections_.begin(), connections_.end(),
                                [](const Connection &c) { return c.watching_ && !c.dead_; }));
}

bool LineServer::Deferred() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection &c) { return c.deferred_ && !c.dead_; });
}

} // namespace socketserver
