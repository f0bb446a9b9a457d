// One program per user: a second start brings the running program's window to the front
// instead of opening a second window on a second bus whose saves would fight the first's.
// The same socket takes glimberry-ctl's commands (see command_server.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "program_socket.h"
#include "unix_socket.h"

// What a second start asks of the first, and the first's answer: the window's "raise"
// message, one line each on the program's socket.
inline constexpr char kRaiseRequest[] = R"({"command":"raise"})";
inline constexpr char kRaisedAnswer[] = R"({"raised":true})";

// Where the check lives: a socket beside the control socket, in its private directory, so
// that whatever keeps the channel to its user keeps this too. "" when the program runs
// without a control channel: then there is no check either.
std::string InstanceSocketPath(const std::string &controlSocket);
// Where this build's program claims: beside the stand-in's control socket when
// ZAPI_SIM_CONTROL names one, else at the first of the places every environment of the user
// looks at (programsocket::ProgramSocketPaths), the others holding its locks and a note.
std::string ProgramInstancePath();

// How long a second start waits for the first to answer: the first answers from its event
// loop, so one device wait (5 s for a lamp that does not answer) must fit in.
constexpr int kRaiseWaitMs = 10000;

class InstanceGuard {
public:
    enum class Outcome {
        First,      // no other program runs: this one holds the place now
        Raised,     // another one runs and brought its window to the front
        Unanswered, // another one runs but did not answer in time
        Unguarded,  // no check here: the stand-in's hook says "none"
        Refused,    // no claim can be made safely (`error` says what is wrong and where):
                    // the program must not start
        Held,       // glimberry-ctl holds the lamps on its own and did not let go in time
                    // (`error` says which process)
    };

    InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;
    ~InstanceGuard();

    // Needs no QApplication. A socket left by a program that died is replaced. A lock held
    // by a script working on the lamps on its own for a moment is waited for.
    Outcome Claim(const std::string &path, std::string &error, int waitMs = kRaiseWaitMs);
    // Once First: the listening socket, for the program's server (CommandServer); else -1.
    int ListeningSocket() const { return listener_.Descriptor(); }

private:
    Outcome Claimed(programsocket::Meeting &met, const std::string &path, std::string &error,
                    int waitMs);
    Outcome AskTheFirst(int fd, const std::string &path, std::string &error, int waitMs,
                        std::chrono::steady_clock::time_point deadline);

    std::vector<unixsocket::Fd> others_; // the locks of the other places
    std::vector<std::string> notes_;     // the owner's notes left there
    unixsocket::Listener listener_;
};
