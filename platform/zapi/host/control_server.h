// The control channel's socket server: it owns the socket (one program per socket, by a lock
// beside it), accepts only peers of this user, and keeps the rules that let no client hold
// the program or a place for long: bounded lines and input, a bounded number of places of
// which watchers hold only some, bounded work per serving call, and idle, half-open and
// non-reading clients closed. It knows nothing of the commands: each complete line goes to
// the owner's handler. It never blocks; the owner calls it from inside zapi calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "fd.h"
#include "places.h"

namespace zapisim::detail {

class ControlServer {
public:
    // Why a connection is turned away or closed; the owner words its last line.
    enum class Farewell {
        OtherUser,   // the peer runs as another user
        TooMany,     // every place holds a watcher or a command under way
        Evicted,     // an idle connection whose place a newcomer took
        Idle,        // no complete message for kControlIdleMs
        LineTooLong, // a line past kControlMaxLine: no message boundary left to trust
    };

    class Connection {
    public:
        // Queues one line (a newline is added), sent as the connection takes it.
        void Send(const std::string &line) { out_ += line + "\n"; }
        // Makes it a watcher, which Broadcast reaches; false when as many watch as may.
        bool Watch();
        bool Watching() const { return watching_; }
        // Closes it once what is queued has been sent.
        void CloseAfterSending() { closing_ = true; }
        // Its answer comes later: `answer` gives it when the owner settles what is owed, and
        // none of its lines after this one is handled before.
        void Owe(std::function<void(Connection &)> answer) { owed_ = std::move(answer); }

    private:
        friend class ControlServer;
        bool CanHandleLine() const { return in_.find('\n') != std::string::npos && out_.empty(); }
        // Nothing of it is under way: a newcomer may take its place, the idle timeout may end it.
        bool Idle() const { return !owed_ && !watching_ && !CanHandleLine(); }
        PlaceHolder Place() const { return {watching_ && !dead_, !Idle(), lastActive_}; }

        ControlServer *server_ = nullptr;
        Fd fd_;
        std::string in_, out_;
        bool watching_ = false;
        bool heard_ = false; // a line of it has been handled
        bool peerClosed_ = false;
        bool closing_ = false; // dropped once `out_` is sent
        bool dead_ = false;
        std::function<void(Connection &)> owed_;
        uint64_t lastActive_ = 0; // clock of its last complete message or answer bytes taken
    };

    using Handler = std::function<void(Connection &, const std::string &line)>;
    using Wording = std::function<std::string(Farewell)>;

    // `handle` gets each complete line, without its newline (and a carriage return before it);
    // `farewell` the last line said to a connection turned away or closed.
    ControlServer(Handler handle, Wording farewell)
        : handle_(std::move(handle)), farewell_(std::move(farewell)) {}
    ~ControlServer() { Stop(); }
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Serves at `path` (replacing what this server served): false with the reason when the
    // place is not private, or another program serves it.
    bool Start(const std::string &path, std::string &error);
    // Closes every connection and removes the socket, if it is still the one it made.
    void Stop();
    bool Running() const { return listen_.Valid(); }
    const std::string &Path() const { return path_; }

    // One pass at `now` (a monotonic millisecond clock): accepts, reads, hands lines to the
    // handler and sends what each connection takes, within the pass's bounds; closes what the
    // rules say.
    void Serve(uint64_t now);
    // Gives every connection its owed answer, then handles the lines that waited behind it.
    void Settle(uint64_t now);
    // Takes in the connections none of whose lines has been handled yet and whose whole input
    // so far `admit` accepts (a first request that must not wait for the next pass): accepts,
    // reads and handles those alone.
    void ServeNewcomers(uint64_t now, const std::function<bool(const std::string &input)> &admit);
    // Queues a line to every watcher and sends what each takes at once.
    void Broadcast(const std::string &line, uint64_t now);
    bool Watched() const;

private:
    struct Budget;
    void Accept();
    void Read(Connection &c);
    void Process(Connection &c, Budget &budget);
    void Flush(Connection &c);
    void Expire(Connection &c);
    void Say(const Fd &fd, Farewell why);
    Connection *PlaceForNewcomer(bool &refused);
    bool MayWatch() const;
    void Sweep();

    Handler handle_;
    Wording farewell_;
    Fd listen_, lock_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t owner_ = 0; // a forked child must not remove its parent's socket
    std::list<Connection> connections_;
    bool busy_ = false;
    uint64_t now_ = 0; // clock of the pass under way
};

} // namespace zapisim::detail
