// One program per user: a second start brings the running program's window to the front
// instead of opening a second window on a second bus whose saves would fight the first's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

// Where the check lives: a socket beside the control socket, in its private directory, so
// that whatever keeps the channel to its user keeps this too. "" when the program runs
// without a control channel: then there is no check either.
std::string InstanceSocketPath(const std::string &controlSocket);
// Where this build's program keeps the check: beside the stand-in's control socket, or, with
// an installed access library that has no such channel, in the user's runtime directory
// ($XDG_RUNTIME_DIR/glimberry/glimberry.sock, else /tmp/glimberry-UID/glimberry.sock).
std::string ProgramInstancePath();

class InstanceGuard {
public:
    enum class Outcome {
        First,      // no other program runs: this one holds the place now
        Raised,     // another one runs and brought its window to the front
        Unanswered, // another one runs but did not answer in time
        Unguarded,  // no check is possible here (`error` says why; empty: no channel)
    };

    InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;
    ~InstanceGuard();

    // Needs no QApplication. A socket left by a program that died is replaced.
    Outcome Claim(const std::string &path, std::string &error, int waitMs = 5000);
    // Once a QApplication exists: every later start that reaches this one, as this user,
    // calls `raise` from the message loop.
    void Serve(std::function<void()> raise);

private:
    Outcome AskTheFirst(const std::string &path, std::string &error, int waitMs);
    void Answer();

    int lockFd_ = -1, listenFd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> raise_;
};
