// The rules of a per-user socket server that takes one message per line: bounded lines, a
// bounded number of places of which watchers hold only some, and no client that stops
// reading, sends half a line or sits idle can hold the server or a place for long. It never
// blocks: its owner calls Serve whenever the listening socket or a connection is ready (and
// now and then, for the idle rule), from the one thread that serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace socketserver {

// Places: a newcomer that finds them all taken takes the place of the connection idle
// longest; watchers hold at most kMaxWatchers of them, so that commands always find one.
constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxWatchers = 12;
// A connection that completes no message and takes none of its answers for this long goes.
constexpr uint64_t kIdleMs = 5000;
// What one pass handles: lines of one connection, and in all.
constexpr int kLinesPerConnection = 16;
constexpr int kLinesPerPass = 64;

// Why a connection is turned away or closed; its owner words the last line it is sent.
enum class Farewell {
    OtherUser,   // the peer runs as another user
    TooMany,     // every place is taken and none is idle
    Evicted,     // an idle connection whose place a newcomer took
    Idle,        // no complete message for kIdleMs
    LineTooLong, // a line past the bound: no message boundary left to trust
};

class Connection {
public:
    // Queues one line (a newline is added) to be sent as the connection takes it.
    void Send(const std::string &line);
    // Makes it a watcher, which Broadcast reaches; false when kMaxWatchers already watch.
    bool Watch();
    bool Watching() const { return watching_; }
    // It has hung up: nobody waits for an answer any more.
    bool Gone() const { return peerClosed_; }
    // Closes it once what is queued has been sent.
    void CloseAfterSending() { closing_ = true; }

private:
    friend class LineServer;
    // Nothing of it is under way: a newcomer may take its place.
    bool Idle() const;
    bool HasLine() const { return in_.find('\n') != std::string::npos; }

    int fd_ = -1;
    std::string in_, out_;
    bool watching_ = false, closing_ = false, peerClosed_ = false, dead_ = false;
    bool deferred_ = false; // its next line waits until the owner can take it
    uint64_t lastActive_ = 0;
    size_t *watchers_ = nullptr; // the server's count
};

class LineServer {
public:
    struct Options {
        size_t maxLine = 1024;       // the longest line taken, without its newline
        size_t maxQueued = 1u << 20; // a watcher that falls this far behind is dropped
        std::function<std::string(Farewell)> farewell; // the line said on the way out
    };
    // Called with each complete line, without its newline (and a carriage return before it).
    // False leaves the line, and those after it, for a later pass.
    using Handler = std::function<bool(Connection &, const std::string &line)>;

    // `listenFd` is a listening, non-blocking socket the caller keeps.
    LineServer(int listenFd, Options options, Handler handler);
    ~LineServer();
    LineServer(const LineServer &) = delete;
    LineServer &operator=(const LineServer &) = delete;

    // One pass: takes what is waiting to be accepted, read and sent, hands each complete
    // line to the handler, and closes what the rules say. `nowMs`: a monotonic clock.
    void Serve(uint64_t nowMs);
    // Queues a line to every watcher and sends what each takes at once.
    void Broadcast(const std::string &line, uint64_t nowMs);

    // What each connection waits for, so that the owner knows when to call Serve.
    struct Interest {
        int fd;
        bool read, write;
    };
    std::vector<Interest> Interests() const;
    size_t Connections() const;
    size_t Watchers() const { return watchers_; }
    // A line was left for later (the handler said not yet).
    bool Deferred() const;

private:
    void Accept(uint64_t now);
    void Read(Connection &c);
    void Process(Connection &c, int &budget, uint64_t now);
    void Flush(Connection &c, uint64_t now);
    void Expire(Connection &c, uint64_t now);
    void Say(Connection &c, Farewell why);
    Connection *LongestIdle();
    void Sweep();

    int listenFd_;
    Options options_;
    Handler handler_;
    std::list<Connection> connections_;
    size_t watchers_ = 0;
    bool serving_ = false;
};

} // namespace socketserver
