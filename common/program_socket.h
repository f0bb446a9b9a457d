// The running program's per-user socket as its clients meet it: the places it can be in
// whatever the environment, who may be at the other end, and the locks that say whether a
// program holds the lamps. A second start of the program and glimberry-ctl meet the program
// the same way, with the same checks.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "unix_socket.h"

namespace programsocket {

// Every place the program's socket can be, in order: beside the stand-in's control socket
// when $ZAPI_SIM_CONTROL names it (that one alone; "none": nowhere, no place), else
// glimberry.sock in each of socketplace::ClaimDirectories(). A build for an installed access
// library has no control socket, so ZAPI_SIM_CONTROL means nothing there.
std::vector<std::string> ProgramSocketPaths();
// The first of them, where a program claims; "" for none.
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
        Free,      // no program: `fd` holds the lock (and `others` those of the other places),
                   // so that none starts until they are closed
        Program,   // a program of this user listens: `fd` is the connection
        Untrusted, // the place or the process at the other end is not this user's alone
        Busy,      // the lock is held and nobody answered before the deadline
        Unusable,  // no lock can be had there (`error` says why): nobody can hold one either
    };
    Kind kind = Kind::Busy;
    Fd fd;
    std::string error;
    std::vector<Fd> others;               // Free: the locks at the other places, in their order,
    std::vector<std::string> otherPlaces; // and those places' socket paths
    std::string place;                    // Free: the socket path claimed; Program: the one reached
};

// Tries, until `deadline`, to take the lock beside `path` (its directory made 0700 when
// missing) or to reach the program that holds it. The directory, the socket and the peer
// are checked before anything is sent. At ProgramSocketPath() itself, unless the stand-in's
// test hook names the one place, it is MeetAnywhere over every place.
Meeting Meet(const std::string &path, Steady::time_point deadline);

// The same over every one of `paths` at once, for one owner whatever the environment: Free
// only with every place's lock taken (a program claims the first), Program once the owner
// answers at any of them (or where the owner's note at one of them says it listens),
// Untrusted when any place is not this user's alone or cannot be used (a claim there could
// not be seen, so nothing may go on beside it), Busy when a lock is held and nobody answers.
Meeting MeetAnywhere(const std::vector<std::string> &paths, Steady::time_point deadline);

// Beside a socket at a place that is not the owner's first: where the owner listens.
std::string OwnerNotePath(const std::string &socketPath);
// The socket the note at `socketPath`'s place names; "" for none that can be trusted (a
// plain file of this user's, naming a usable socket path). The caller checks the place.
std::string ReadOwnerNote(const std::string &socketPath);
// Writes the note at `socketPath`'s place naming `ownerSocket` (atomically, 0600).
bool WriteOwnerNote(const std::string &socketPath, const std::string &ownerSocket,
                    std::string &error);

// The whole line and its newline, before the deadline; false when the other end has gone
// or the time is up.
bool SendLine(int fd, const std::string &line, Steady::time_point deadline);

enum class Read { Line, Closed, TimedOut, TooLong };

// The next line (without its newline) from `fd`, buffered in `pending`, waiting at most until
// `deadline`. TooLong once a line goes on past `maxLine` bytes: nothing more is kept of it.
Read ReadLine(int fd, std::string &pending, std::string &line, size_t maxLine,
              Steady::time_point deadline);

} // namespace programsocket
