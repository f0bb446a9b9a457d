// The program's socket server: whom it answers, the commands it carries out on the GUI
// thread, and the window following a script's colour of the chosen lamp.
#include "command_server.h"

#include <memory>
#include <string>

#include "lamp_json.h"
#include "lamp_ops.h"
#include "lamp_session.h"
#include "line_server_qt.h"
#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"

namespace {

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

lamps::Result Refusal(lamps::Outcome status, const std::string &error) {
    lamps::Result result;
    result.status = status;
    result.errors.push_back(error);
    return result;
}

} // namespace

struct CommandServer::Inside {
    Inside(int listenFd, std::function<void()> raiseWindow)
        : raise(std::move(raiseWindow)),
          server(listenFd, {lamps::kMaxRequestLine, lamps::kMaxAnswerLine, &FarewellLine},
                 [this](socketserver::Connection &c, const std::string &line) {
                     return Handle(c, line);
                 }),
          driver(server, listenFd, [this] {
              if (watch && server.Watchers() == 0) StopWatching();
          }) {}

    ~Inside() { StopWatching(); }

    bool Handle(socketserver::Connection &c, const std::string &line);
    void Follow(const lamps::Result &result);
    void StartWatching();
    void StopWatching();
    void QueueComparison();

    std::function<void()> raise;
    socketserver::LineServer server;
    socketserver::QtLineServerDriver driver;
    bool ready = false;
    bool comparisonQueued = false;
    std::unique_ptr<lamps::LampSession::Watch> watch;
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
            mivra::TZColorLed *led = lamps::LampLed(serial, 1);
            if (led == nullptr) return;
            hsl = led->GetHslColor();
        }
        if (Form1 == form) form->ShowColor(hsl);
    }
}

void CommandServer::Inside::StartWatching() {
    if (watch) return;
    lamps::LampSession *session = lamps::LampSession::Running();
    if (session == nullptr) return;
    // What the lamps told before anyone watched is not news.
    std::string ignored;
    mivra::HandleEvents(ignored);
    // Told inside the library's calls, which the window makes at every tick of its timer.
    watch = session->StartWatch(
        [this](const lamps::Event &event) {
            server.Broadcast(lamps::EventLine(event), socketserver::NowMs());
            // What a watcher has not taken yet goes out as it takes it: the notifiers follow,
            // once the library call that told the event has returned.
            driver.QueueSync();
        },
        [this] { QueueComparison(); });
}

void CommandServer::Inside::StopWatching() {
    watch.reset();
}

void CommandServer::Inside::QueueComparison() {
    if (!watch || comparisonQueued) return;
    comparisonQueued = true;
    driver.Post([this] {
        comparisonQueued = false;
        if (!watch) return;
        watch->Compare();
        driver.Sync();
    });
}

CommandServer::CommandServer(int listenFd, std::function<void()> raise)
    : inside_(std::make_unique<Inside>(listenFd, std::move(raise))) {
    // Connections made before the event loop runs are served as soon as it does.
    inside_->driver.Post([this] { inside_->driver.Serve(); });
}

CommandServer::~CommandServer() = default;

void CommandServer::Ready() {
    Inside &in = *inside_;
    if (in.ready) return;
    in.ready = true;
    in.driver.Serve();
}
