// The stop signals, turned into a quit of the event loop through a self-pipe the loop reads.
#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "message_text.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe lasts as long as the process: a handler still running on another thread while
// the handlers are put back never writes to a descriptor that was closed and reused.
int readEnd = -1;
std::atomic<int> writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previous[std::size(kSignals)];

void OnStopSignal(int signal) {
    const int saved = errno;
    const int fd = writeEnd.load(std::memory_order_relaxed);
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a stop.
    if (fd >= 0 && write(fd, &byte, 1) < 0) {
    }
    errno = saved;
}

bool OpenPipe() {
    if (readEnd >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    readEnd = fds[0];
    writeEnd.store(fds[1]);
    return true;
}

} // namespace

StopSignals::StopSignals() {
    if (!OpenPipe()) {
        // The program still runs; a stop signal then ends it as it always would.
        std::fprintf(stderr, "glimberry: cannot watch for stop signals (%s)\n",
                     messagetext::ErrnoText().c_str());
        return;
    }
    // What an earlier run in this process left unread is not for this one.
    unsigned char stale[64];
    while (read(readEnd, stale, sizeof stale) > 0) {
    }
    notifier_ = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &StopSignals::Read);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A wait for a lamp goes on where it was; the loop acts once it has control.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &previous[i]);
}

StopSignals::~StopSignals() {
    if (!notifier_) return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &previous[i], nullptr);
}

void StopSignals::ArmForLoop() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            armed_ = true;
            if (received_ != 0) Quit();
        },
        Qt::QueuedConnection);
}

int StopSignals::StatusFor(int signal) {
    return signal == SIGINT ? kInterruptedStatus : 0;
}

void StopSignals::Read() {
    unsigned char got[64];
    for (ssize_t n; (n = read(readEnd, got, sizeof got)) > 0;)
        if (received_ == 0) received_ = got[0];
    if (received_ == 0) return;
    // Ends the loop that runs now, a box's as well; the program's own loop, once armed.
    Quit();
}

void StopSignals::Quit() const {
    QCoreApplication::exit(StatusFor(received_));
}
