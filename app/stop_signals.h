// SIGTERM, SIGHUP (a plain kill, a session's logout) and SIGINT end the program as closing
// its window does: the window goes, the units end in their order, the process exits.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

// Exit status after SIGINT: the shell's 128 + the signal's number. SIGTERM and SIGHUP end
// with 0, as a closed window does.
constexpr int kInterruptedStatus = 130;

// The handler only writes the signal's number to a pipe that the event loop watches; the
// loop then quits. A signal taken while the program is inside a library call (a wait for a
// lamp) is acted on once the loop runs again; one taken while a box's own loop runs ends that
// loop too. Needs the application object; one at a time. The previous handlers come back when
// it goes.
class StopSignals : public QObject {
    Q_OBJECT

public:
    StopSignals();
    ~StopSignals() override;
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Until the program's own loop runs, a signal cannot end it: that loop starts afresh. Call
    // just before it starts; a signal already taken then quits it at once.
    void ArmForLoop();
    // The first stop signal taken, 0 for none.
    int Received() const { return received_; }
    static int StatusFor(int signal);

private:
    void Read();
    void Quit() const;

    std::unique_ptr<QSocketNotifier> notifier_;
    int received_ = 0;
    bool armed_ = false;
};
