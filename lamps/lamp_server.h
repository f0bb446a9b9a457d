// The program's socket served over the lamps, written once for every owner of the lamps (the
// program, glimberry-ctl working on its own): one-off commands, watchers, and effects whose
// client waits for their start and their end. A command is carried out only once its client
// has confirmed it, still within its wait, so that a command the client gave up on is never
// carried out:
//   client: request line              server: {"ready":true}
//   client: {"command":"confirm"}     server: the result (an effect: {"started":true} once
//                                              every lamp has started, then the result at its
//                                              end; with --detach the result at once)
// A watch and a raise need no confirmation. A client that hangs up while its effect runs
// stops it: the colours before come back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lamp_json.h"
#include "lamp_ops.h"

namespace lamps {

extern const char kReadyAnswer[];
extern const char kConfirmRequest[];
extern const char kStartedAnswer[];
// A holder of the lamps that is no program, answering a raise: who it is, and whether it
// steps aside for the program now starting.
std::string HolderAnswer(const std::string &who, bool stepsAside);
// Reads a HolderAnswer; false for any other line.
bool ParseHolderAnswer(const std::string &line, std::string &who, bool &stepsAside);

class LampServer {
public:
    struct Hooks {
        // The answer to a raise request (a second start of the program).
        std::function<std::string()> raise;
        // A one-off command was carried out (the window follows a script's colour).
        std::function<void(const Request &, const Result &)> carriedOut;
        // A watch event besides those sent to the watchers (the watch on its own prints it).
        std::function<void(const std::string &line)> watched;
    };
    // Serves `listenFd` (listening, non-blocking, kept by the caller); commands wait until
    // Ready. Needs a Qt event loop.
    LampServer(int listenFd, Hooks hooks);
    ~LampServer();
    LampServer(const LampServer &) = delete;
    LampServer &operator=(const LampServer &) = delete;

    void Ready();
    // Watch events go to `watched` even with no watcher connected.
    void WatchForOwner();
    // Clients waiting for an effect's end.
    size_t Waiting() const;

    struct Inside;

private:
    std::unique_ptr<Inside> inside_;
};

} // namespace lamps
