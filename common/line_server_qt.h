// Runs a socketserver::LineServer from a Qt event loop: socket notifiers follow what each
// connection waits for, and a timer lets idle connections time out. Any program with a Qt
// event loop (the window, a bridge, a tool that runs effects) serves its socket through it.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "line_server.h"

namespace socketserver {

// Milliseconds of the steady clock, the time a LineServer is served with.
uint64_t NowMs();

class QtLineServerDriver {
public:
    // Serves `server`, which listens on `listenFd`; both outlive the driver. `afterServe`
    // runs after each pass (the owner's own bookkeeping), before the notifiers follow.
    QtLineServerDriver(LineServer &server, int listenFd, std::function<void()> afterServe = {});
    ~QtLineServerDriver();
    QtLineServerDriver(const QtLineServerDriver &) = delete;
    QtLineServerDriver &operator=(const QtLineServerDriver &) = delete;

    // One pass of the server, then the notifiers follow.
    void Serve();
    // The notifiers follow what each connection waits for now (after a Broadcast, say).
    void Sync();
    // Sync, once the call that asks for it has returned (from a callback the API library
    // runs, say).
    void QueueSync();
    // Runs `work` from the event loop, after the current call has returned; dropped with the
    // driver.
    void Post(std::function<void()> work);

private:
    struct Notifiers {
        std::unique_ptr<QSocketNotifier> read, write;
    };
    LineServer &server_;
    std::function<void()> afterServe_;
    QObject context_; // what the notifiers' and timers' connections call into
    QSocketNotifier listening_;
    std::map<int, Notifiers> notifiers_;
    QTimer idle_;
    bool syncQueued_ = false;
};

} // namespace socketserver
