// The program's socket server: whom it answers, the commands it carries out on the GUI
// thread, and the window following a script's colour of the chosen lamp.
#include "command_server.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "lamp_json.h"
#include "lamp_ops.h"
#include "lamp_watch.h"
#include "line_server.h"
#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"

namespace {

uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The last line a connection is told on its way out: a result, so that glimberry-ctl says
// it as it says any other.
std::string FarewellLine(socketserver::Farewell why) {
    lamps::Result result;
    result.status = lamps::kNoAnswer;
    switch (why) {
    case socketserver::Farewell::OtherUser:
        result.status = lamps::kUntrusted;
        result.errors.push_back("refused: this socket serves only the user running the program");
        break;
    case socketserver::Farewell::TooMany:
        result.errors.push_back("refused: too many connections");
        break;
    case socketserver::Farewell::Evicted:
        result.errors.push_back("closed: a new connection needed the place of this idle one");
        break;
    case socketserver::Farewell::Idle:
        result.errors.push_back("closed: no complete message for " +
                                std::to_string(socketserver::kIdleMs / 1000) + " s");
        break;
    case socketserver::Farewell::LineTooLong:
        result.status = lamps::kUsage;
        result.errors.push_back("the request is longer than " +
                                std::to_string(lamps::kMaxRequestLine) + " bytes");
        break;
    }
    return lamps::ResultLine(result);
}

lamps::Result Refusal(int status, const std::string &error) {
    lamps::Result result;
    result.status = status;
    result.errors.push_back(error);
    return result;
}

CommandServer::Inside *running = nullptr;

} // namespace

struct CommandServer::Inside {
    Inside(int listenFd, std::function<void()> raiseWindow)
        : raise(std::move(raiseWindow)),
          server(listenFd, {lamps::kMaxRequestLine, lamps::kMaxAnswerLine, &FarewellLine},
                 [this](socketserver::Connection &c, const std::string &line) {
                     return Handle(c, line);
                 }),
          listening(listenFd, QSocketNotifier::Read) {
        QObject::connect(&listening, &QSocketNotifier::activated, &context, [this] { Serve(); });
        QObject::connect(&idle, &QTimer::timeout, &context, [this] { Serve(); });
        idle.setInterval(1000);
    }

    ~Inside() {
        StopWatching();
        // The window's own callbacks back in place, should anything still dispatch.
        if (mivra::DeviceArrivalCallback == &OnArrival)
            mivra::RegisterDeviceArrivalCallback(windowArrival);
        if (mivra::DeviceRemovalCallback == &OnRemoval)
            mivra::RegisterDeviceRemovalCallback(windowRemoval);
    }

    bool Handle(socketserver::Connection &c, const std::string &line);
    void Follow(const lamps::Result &result);
    void Serve();
    void Sync();
    void StartWatching();
    void StopWatching();
    void QueueComparison();

    static void OnArrival(mivra::TZModule *module);
    static void OnRemoval(mivra::TZModule *module);
    static void OnValue(mivra::TZModule *module, const std::string &functionId,
                        const std::string &functionName, const std::string &value);

    struct Notifiers {
        std::unique_ptr<QSocketNotifier> read, write;
    };

    std::function<void()> raise;
    QObject context; // what the notifiers' and timers' connections call into
    socketserver::LineServer server;
    QSocketNotifier listening;
    std::map<int, Notifiers> notifiers;
    QTimer idle;
    bool ready = false;
    bool watching = false;
    bool comparisonQueued = false;
    bool syncQueued = false;
    lamps::LampWatch watch;
    mivra::TDeviceCallback windowArrival = nullptr, windowRemoval = nullptr;
};

bool CommandServer::Inside::Handle(socketserver::Connection &c, const std::string &line) {
    bool wantsRaise = false;
    std::string error;
    const std::optional<lamps::Request> request = lamps::ParseRequest(line, wantsRaise, error);
    if (wantsRaise) {
        if (raise) raise();
        c.Send(lamps::kRaisedAnswer);
        return true;
    }
    if (!request) {
        c.Send(lamps::ResultLine(Refusal(lamps::kUsage, "the program cannot take this: " + error)));
        return true;
    }
    if (!ready) return false; // still starting: it waits, and counts as a client that asked
    // A script that gave up waiting has been told that nothing answered; a command carried
    // out long after that would surprise it.
    if (c.Gone()) return true;
    if (request->command == lamps::Command::Watch) {
        if (!c.Watch()) {
            c.Send(lamps::ResultLine(
                Refusal(lamps::kFailed, "refused: the program serves at most " +
                                            std::to_string(socketserver::kMaxWatchers) +
                                            " watchers at once")));
            c.CloseAfterSending();
            return true;
        }
        StartWatching();
        c.Send(lamps::kWatchingAnswer);
        return true;
    }
    const lamps::Result result = lamps::Run(*request);
    if (request->command == lamps::Command::Set) Follow(result);
    c.Send(lamps::ResultLine(result));
    return true;
}

// The chosen lamp's LED 1 got a script's colour: the sliders and the preview show it, and
// nothing goes back to the lamp.
void CommandServer::Inside::Follow(const lamps::Result &result) {
    TForm1 *form = Form1;
    mivra::TZModule *chosen = form == nullptr ? nullptr : form->ChosenModule();
    if (chosen == nullptr) return;
    const std::string serial = chosen->GetSerialNumber();
    for (const lamps::Written &w : result.written) {
        if (w.serial != serial || w.led != 1) continue;
        int32_t hsl = w.value;
        if (w.attribute != "hslColor") {
            // The lamp turned the RGB colour into one of its own (the write made the LED's
            // cached colour out of date).
            mivra::TZColorLed *led = mivra::FindColorLed(mivra::LampLedName(serial, 1));
            if (led == nullptr) return;
            hsl = led->GetHslColor();
        }
        if (Form1 == form) form->ShowColor(hsl);
    }
}

void CommandServer::Inside::Serve() {
    server.Serve(NowMs());
    if (watching && server.Watchers() == 0) StopWatching();
    Sync();
}

// Notifiers follow what each connection waits for; one whose connection went is let go
// from the event loop, as it may be the one that called.
void CommandServer::Inside::Sync() {
    std::set<int> live;
    for (const socketserver::LineServer::Interest &i : server.Interests()) {
        live.insert(i.fd);
        Notifiers &n = notifiers[i.fd];
        if (!n.read) {
            n.read = std::make_unique<QSocketNotifier>(i.fd, QSocketNotifier::Read);
            n.write = std::make_unique<QSocketNotifier>(i.fd, QSocketNotifier::Write);
            for (QSocketNotifier *notifier : {n.read.get(), n.write.get()})
                QObject::connect(notifier, &QSocketNotifier::activated, &context,
                                 [this] { Serve(); });
        }
        n.read->setEnabled(i.read);
        n.write->setEnabled(i.write);
    }
    for (auto it = notifiers.begin(); it != notifiers.end();) {
        if (live.count(it->first) != 0) {
            ++it;
            continue;
        }
        for (std::unique_ptr<QSocketNotifier> *notifier : {&it->second.read, &it->second.write}) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
        it = notifiers.erase(it);
    }
    if (server.Connections() > 0 && !idle.isActive())
        idle.start();
    else if (server.Connections() == 0)
        idle.stop();
}

void CommandServer::Inside::StartWatching() {
    if (watching) return;
    watching = true;
    // What the lamps told before anyone watched is not news.
    std::string ignored;
    mivra::HandleEvents(ignored);
    watch.Start();
    // Told inside the library's calls, which the window makes at every tick of its timer.
    mivra::FunctionValueCallback = &OnValue;
}

void CommandServer::Inside::StopWatching() {
    if (!watching) return;
    watching = false;
    if (mivra::FunctionValueCallback == &OnValue) mivra::FunctionValueCallback = nullptr;
}

// A plug event says only that something changed; the lamps listed before and after tell
// what, once the library call that told it has returned.
void CommandServer::Inside::QueueComparison() {
    if (!watching || comparisonQueued) return;
    comparisonQueued = true;
    QMetaObject::invokeMethod(
        &context,
        [this] {
            comparisonQueued = false;
            if (!watching) return;
            for (const lamps::Event &event : watch.Changes())
                server.Broadcast(lamps::EventLine(event), NowMs());
            Sync();
        },
        Qt::QueuedConnection);
}

void CommandServer::Inside::OnArrival(mivra::TZModule *module) {
    if (running == nullptr) return;
    if (running->windowArrival != nullptr) running->windowArrival(module);
    if (running != nullptr) running->QueueComparison();
}

void CommandServer::Inside::OnRemoval(mivra::TZModule *module) {
    if (running == nullptr) return;
    if (running->windowRemoval != nullptr) running->windowRemoval(module);
    if (running != nullptr) running->QueueComparison();
}

void CommandServer::Inside::OnValue(mivra::TZModule *module, const std::string &functionId,
                                    const std::string &, const std::string &value) {
    if (running == nullptr || !running->watching) return;
    const std::optional<lamps::Event> event =
        lamps::LampWatch::FromValue(module, functionId, value);
    if (!event) return;
    running->server.Broadcast(lamps::EventLine(*event), NowMs());
    // What a watcher has not taken yet goes out as it takes it: the notifiers follow, once
    // the library call that told the event has returned.
    if (running->syncQueued) return;
    running->syncQueued = true;
    QMetaObject::invokeMethod(
        &running->context,
        [] {
            if (running == nullptr) return;
            running->syncQueued = false;
            running->Sync();
        },
        Qt::QueuedConnection);
}

CommandServer::CommandServer(int listenFd, std::function<void()> raise)
    : inside_(std::make_unique<Inside>(listenFd, std::move(raise))) {
    running = inside_.get();
    // Connections made before the event loop runs are served as soon as it does.
    QMetaObject::invokeMethod(
        &inside_->context, [this] { inside_->Serve(); }, Qt::QueuedConnection);
}

CommandServer::~CommandServer() {
    inside_.reset();
    running = nullptr;
}

void CommandServer::Ready() {
    Inside &in = *inside_;
    if (in.ready) return;
    in.ready = true;
    // Plugs reach the window as before, and the watchers too.
    in.windowArrival = mivra::DeviceArrivalCallback;
    in.windowRemoval = mivra::DeviceRemovalCallback;
    mivra::RegisterDeviceArrivalCallback(&Inside::OnArrival);
    mivra::RegisterDeviceRemovalCallback(&Inside::OnRemoval);
    in.Serve();
}
