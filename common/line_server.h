// The rules of a per-user socket server that takes one message per line, written once for
// every such server (the program's own socket, the stand-in's control channel): bounded
// lines, bounded reading ahead, a bounded number of places of which watchers hold only some
// (places.h), bounded work per pass, and no client that stops reading, sends half a line or
// sits idle can hold the server or a place for long. It never blocks: its owner calls Serve
// whenever the listening socket or a connection is ready (and now and then, for the idle
// rule), from the one thread that serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "places.h"

namespace socketserver {

// Places: a newcomer that finds them all taken takes the place of the connection idle
// longest; watchers hold at most kMaxWatchers of them, so that commands always find one.
constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxWatchers = 12;
constexpr PlaceLimits kPlaces{kMaxConnections, kMaxWatchers};
// A connection that completes no message and takes none of its answers for this long goes.
constexpr uint64_t kIdleMs = 5000;
// What one pass handles: lines of one connection, lines in all, and about this many bytes of
// answers in all; a connection with kQueuedHigh bytes of answers waiting gets no more of its
// lines handled until it takes them.
constexpr int kLinesPerConnection = 16;
constexpr int kLinesPerPass = 64;
constexpr size_t kAnswerBytesPerPass = 256 * 1024;
constexpr size_t kQueuedHigh = 64 * 1024;
// Connections taken in from the listening queue in one pass: more than a queue of idle
// clients holds, so that a command behind them is answered in that pass, not after one
// pass for each sixteen of them; the place rule then keeps or turns away each in turn.
constexpr size_t kAcceptsPerPass = 1024;
// Read from a connection ahead of the handler: this much, or one line past the longest line
// taken when that is more.
constexpr size_t kReadAhead = 16 * 1024;

// Why a connection is turned away or closed; its owner words the last line it is sent.
enum class Farewell {
    OtherUser,   // the peer runs as another user
    TooMany,     // every place holds a watcher or a command under way
    Evicted,     // an idle connection whose place a newcomer took
    Idle,        // no complete message for kIdleMs
    LineTooLong, // a line past the bound: no message boundary left to trust
};

class LineServer;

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
    // Its answer comes later: `answer` gives it when the owner settles what is owed
    // (LineServer::Settle), and none of its lines after this one is handled before.
    void Owe(std::function<void(Connection &)> answer) { owed_ = std::move(answer); }
    // Its answers come over time (an effect's start, then its end): until Release, none of
    // its lines after this one is handled, the idle rule spares it and no newcomer takes its
    // place, and a hang-up leaves it open for its owner to see (Gone).
    void Hold() { held_ = true; }
    void Release() { held_ = false; }
    bool Held() const { return held_; }
    // Names it for LineServer::Find while it lasts; never reused.
    uint64_t Id() const { return id_; }

private:
    friend class LineServer;
    bool HasLine() const { return in_.find('\n') != std::string::npos; }
    // Nothing of it is under way: no line of it waits, no answer is owed or still to be taken.
    bool Idle() const { return !owed_ && !held_ && !HasLine() && out_.empty(); }
    PlaceHolder Place() const { return {watching_, !Idle(), lastActive_}; }

    LineServer *server_ = nullptr;
    int fd_ = -1;
    std::string in_, out_;
    bool watching_ = false, closing_ = false, peerClosed_ = false, dead_ = false;
    bool deferred_ = false; // its next line waits until the owner can take it
    bool heard_ = false;    // a line of it has been handled
    bool held_ = false;     // answers still to come over time (Hold)
    uint64_t id_ = 0;
    std::function<void(Connection &)> owed_;
    uint64_t lastActive_ = 0; // when it last completed a message or took answer bytes
};

class LineServer {
public:
    struct Options {
        size_t maxLine = 1024;       // the longest line taken, without its newline
        size_t maxQueued = 1u << 20; // a connection that falls this far behind is dropped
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

    // One pass: takes what is waiting to be accepted, read and sent, hands complete lines to
    // the handler within the pass's bounds, and closes what the rules say. `nowMs`: a
    // monotonic clock.
    void Serve(uint64_t nowMs);
    // Gives every connection its owed answer (Connection::Owe), then handles the lines that
    // waited behind it.
    void Settle(uint64_t nowMs);
    // Takes in the connections none of whose lines has been handled yet and whose whole input
    // so far `admit` accepts (a first request that must not wait for the next pass): accepts,
    // reads and handles those alone.
    void ServeNewcomers(uint64_t nowMs, const std::function<bool(const std::string &input)> &admit);
    // Queues a line to every watcher and sends what each takes at once.
    void Broadcast(const std::string &line, uint64_t nowMs);

    // What each connection waits for, so that the owner knows when to call Serve.
    struct Interest {
        int fd;
        bool read, write;
    };
    std::vector<Interest> Interests() const;
    size_t Connections() const;
    // The live connection with that Id, or nullptr once it has gone.
    Connection *Find(uint64_t id);
    size_t Watchers() const;
    // A line was left for later (the handler said not yet).
    bool Deferred() const;

private:
    friend class Connection;
    struct Budget {
        int lines = kLinesPerPass;
        size_t bytes = kAnswerBytesPerPass;
        bool Spent() const { return lines <= 0 || bytes == 0; }
    };
    void Accept(uint64_t now);
    Connection *PlaceForNewcomer(bool &refused);
    void Read(Connection &c);
    void Process(Connection &c, Budget &budget, uint64_t now);
    void Flush(Connection &c, uint64_t now);
    void Expire(Connection &c, uint64_t now);
    void Say(int fd, Farewell why);
    void Sweep();

    int listenFd_;
    Options options_;
    size_t readAhead_;
    Handler handler_;
    std::list<Connection> connections_;
    bool serving_ = false;
    uint64_t nextId_ = 1;
};

} // namespace socketserver
