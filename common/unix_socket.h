// The Unix-socket pieces every per-user socket of this system is made of, written once: the
// descriptor with one owner, the lock beside a socket that says who serves it, the private
// listening socket, and the client's connection with the checks made before anything is
// sent. The program's socket, the stand-in's control channel and both tools use these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

namespace unixsocket {

using Steady = std::chrono::steady_clock;

// A descriptor with one owner: closed when the owner goes, whichever way it leaves.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return Valid(); }
    int Release() noexcept { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) noexcept;
    // Closes now and says whether the close itself succeeded (it may report a failed write).
    bool Close() noexcept;

private:
    int fd_ = -1;
};

// The lock beside a socket: whoever holds it serves the socket.
std::string LockPath(const std::string &socketPath);

struct Lock {
    enum class Kind {
        Taken,     // `fd` holds it now
        Held,      // someone else holds it
        Untrusted, // it is not a plain file of this user's (`error` says so)
        Failed,    // it cannot be opened or locked (`error` says why)
    };
    Kind kind = Kind::Failed;
    Fd fd;
    std::string error;
};

// Tries once, without waiting, to take the lock at `lockPath` (made 0600 when missing; a
// link there is never followed).
Lock TakeLock(const std::string &lockPath);

// A listening, non-blocking socket at a path in a private place: only the process that made
// it removes it again, and only while it is still the one it made.
class Listener {
public:
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() { Close(); }

    // Listens at `path` for the holder of `lock` (TakeLock's), replacing a socket left by a
    // holder that died; false with the reason when something that is not a socket is there
    // or the socket cannot be made. The lock is kept while it listens.
    bool Listen(const std::string &path, Fd lock, std::string &error);
    // The whole of it: the path's form (`what` names the socket in the error), the private
    // directory (made 0700 when missing), the lock ("another program already serves SERVED
    // at PATH" when it is held), then Listen.
    bool Open(const std::string &path, const char *what, const char *served, std::string &error);
    // Stops listening and removes the socket, if it is still the one it made.
    void Close();
    bool Listening() const { return listen_.Valid(); }
    int Descriptor() const { return listen_.Get(); }
    const std::string &Path() const { return path_; }

private:
    Fd listen_, lock_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t owner_ = 0; // a forked child must not remove its parent's socket
};

// What a client finds at a socket.
struct Reach {
    enum class Kind {
        Connected, // `fd` is the connection (non-blocking), to a process of this user
        Nobody,    // no directory, no socket, or nobody listening
        Untrusted, // the place or the process at the other end is not this user's alone
        TimedOut,  // its queue stayed full until the deadline
        Failed,    // the connection failed otherwise (`error` says why)
    };
    Kind kind = Kind::Failed;
    Fd fd;
    std::string error;
};

// Connects to `path` once its directory and the socket have passed the checks (this user's
// own, closed to others, no link), and checks the peer before returning. Waits for a full
// queue of new connections no longer than `deadline`.
Reach Connect(const std::string &path, Steady::time_point deadline);

// Milliseconds left until `deadline` (max(): -1, no limit), 0 once it has passed.
int MsLeft(Steady::time_point deadline);

} // namespace unixsocket
