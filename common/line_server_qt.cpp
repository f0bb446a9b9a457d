// A line server served from the Qt event loop: notifiers for the listening socket and each
// connection, and a timer for the idle ones.
#include "line_server_qt.h"

#include <chrono>
#include <set>

namespace socketserver {

// Drives a LineServer from Qt events. A ready socket or a timer tick calls Serve, which runs one
// pass, then the owner's callback, and lets Sync match the notifiers to what the connections now
// wait for. Notifiers are kept by descriptor, and their slots, like posted work, have context_ as
// receiver.
uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

QtLineServerDriver::QtLineServerDriver(LineServer &server, int listenFd,
                                       std::function<void()> afterServe)
    : server_(server), afterServe_(std::move(afterServe)),
      listening_(listenFd, QSocketNotifier::Read) {
    QObject::connect(&listening_, &QSocketNotifier::activated, &context_, [this] { Serve(); });
    QObject::connect(&idle_, &QTimer::timeout, &context_, [this] { Serve(); });
    // The tick bounds how late the idle rule acts: with a limit of 5000 ms, a silent connection
    // goes at about 5 to 6 seconds.
    idle_.setInterval(1000);
}

QtLineServerDriver::~QtLineServerDriver() = default;

void QtLineServerDriver::Serve() {
    server_.Serve(NowMs());
    if (afterServe_) afterServe_();
    Sync();
}

// A notifier whose connection went is let go from the event loop, as it may be the one that
// called.
void QtLineServerDriver::Sync() {
    std::set<int> live;
    for (const LineServer::Interest &i : server_.Interests()) {
        live.insert(i.fd);
        Notifiers &n = notifiers_[i.fd];
        if (!n.read) {
            n.read = std::make_unique<QSocketNotifier>(i.fd, QSocketNotifier::Read);
            n.write = std::make_unique<QSocketNotifier>(i.fd, QSocketNotifier::Write);
            for (QSocketNotifier *notifier : {n.read.get(), n.write.get()})
                QObject::connect(notifier, &QSocketNotifier::activated, &context_,
                                 [this] { Serve(); });
        }
        n.read->setEnabled(i.read);
        // A socket with room to send is always ready to write, so a notifier left on with nothing
        // queued would fire without end.
        n.write->setEnabled(i.write);
    }
    for (auto it = notifiers_.begin(); it != notifiers_.end();) {
        if (live.count(it->first) != 0) {
            ++it;
            continue;
        }
        for (std::unique_ptr<QSocketNotifier> *notifier : {&it->second.read, &it->second.write}) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
        it = notifiers_.erase(it);
    }
    // Starting a running timer would begin its interval anew, and steady traffic could then put
    // off the tick for ever.
    if (server_.Connections() > 0 && !idle_.isActive())
        idle_.start();
    else if (server_.Connections() == 0)
        idle_.stop();
}

void QtLineServerDriver::QueueSync() {
    if (syncQueued_) return;
    syncQueued_ = true;
    Post([this] {
        // Cleared before Sync, so that a request made from then on queues another; requests before
        // it share this one.
        syncQueued_ = false;
        Sync();
    });
}

void QtLineServerDriver::Post(std::function<void()> work) {
    QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
}

} // namespace socketserver
