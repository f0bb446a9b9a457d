// The running program's per-user socket as its clients meet it: where it is, who may be at
// the other end, and the lock that says whether a program holds the lamps. A second start of
// the program and glimberry-ctl meet the program the same way, with the same checks.
#pragma once

#include <chrono>
#include <string>

#include "unix_socket.h"

namespace programsocket {

// Where the program listens: beside the stand-in's control socket ($ZAPI_SIM_CONTROL names
// it; "none": nowhere, ""), else $XDG_RUNTIME_DIR/glimberry/glimberry.sock, else
// /tmp/glimberry-UID/glimberry.sock. A build for an installed access library has no control
// socket, so ZAPI_SIM_CONTROL means nothing there.
std::string ProgramSocketPath();
// The program's socket beside a control socket; "" for "".
std::string SocketBeside(const std::string &controlSocket);

// The descriptor, the clock and the lock's place are the Unix-socket module's.
using Fd = unixsocket::Fd;
using Steady = unixsocket::Steady;
using unixsocket::LockPath;
using unixsocket::MsLeft;

// What a client finds at the program's socket.
struct Meeting {
    enum class Kind {
        Free,      // no program: `fd` holds the lock, so that none starts until it is closed
        Program,   // a program of this user listens: `fd` is the connection
        Untrusted, // the place or the process at the other end is not this user's alone
        Busy,      // the lock is held and nobody answered before the deadline
        Unusable,  // no lock can be had there (`error` says why): nobody can hold one either
    };
    Kind kind = Kind::Busy;
    Fd fd;
    std::string error;
};

// Tries, until `deadline`, to take the lock beside `path` (its directory made 0700 when
// missing) or to reach the program that holds it. The directory, the socket and the peer
// are checked before anything is sent.
Meeting Meet(const std::string &path, Steady::time_point deadline);

// The whole line and its newline, before the deadline; false when the other end has gone
// or the time is up.
bool SendLine(int fd, const std::string &line, Steady::time_point deadline);

enum class Read { Line, Closed, TimedOut, TooLong };

// The next line (without its newline) from `fd`, buffered in `pending`, waiting at most until
// `deadline`. TooLong once a line goes on past `maxLine` bytes: nothing more is kept of it.
Read ReadLine(int fd, std::string &pending, std::string &line, size_t maxLine,
              Steady::time_point deadline);

} // namespace programsocket
