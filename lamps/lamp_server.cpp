// The lamps' socket server: whom it answers, the confirmation before a command is carried
// out, the commands on the thread that uses the API library, effects followed to their end
// for their waiting clients, and the watchers.
#include "lamp_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <optional>
#include <set>

#include "effect_runner.h"
#include "effect_wait.h"
#include "lamp_json.h"
#include "lamp_session.h"
#include "line_server_qt.h"
#include "mivra_api.h"

namespace lamps {

const char kReadyAnswer[] = R"({"ready":true})";
const char kConfirmRequest[] = R"({"command":"confirm"})";
const char kStartedAnswer[] = R"({"started":true})";

std::string HolderAnswer(const std::string &who, bool stepsAside) {
    return Compact(
        QJsonObject{{"holder", QString::fromStdString(Shown(who))}, {"stepsAside", stepsAside}});
}

bool ParseHolderAnswer(const std::string &line, std::string &who, bool &stepsAside) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    if (!document.isObject()) return false;
    const QJsonObject object = document.object();
    if (object.size() != 2 || !object.value("holder").isString() ||
        !object.value("stepsAside").isBool())
        return false;
    who = Shown(object.value("holder").toString().toStdString());
    stepsAside = object.value("stepsAside").toBool();
    return true;
}

namespace {

// The last line a connection is told on its way out: a result, so that glimberry-ctl says
// it as it says any other.
std::string FarewellLine(socketserver::Farewell why) {
    Result result;
    result.status = kNoAnswer;
    switch (why) {
    case socketserver::Farewell::OtherUser:
        result.status = kUntrusted;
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
        result.status = kUsage;
        result.errors.push_back("the request is longer than " + std::to_string(kMaxRequestLine) +
                                " bytes");
        break;
    }
    return ResultLine(result);
}

Result Refusal(Outcome status, const std::string &error) {
    Result result;
    result.status = status;
    result.errors.push_back(error);
    return result;
}

} // namespace

struct LampServer::Inside {
    Inside(int listenFd, Hooks h)
        : hooks(std::move(h)), server(listenFd, {kMaxRequestLine, kMaxAnswerLine, &FarewellLine},
                                      [this](socketserver::Connection &c, const std::string &line) {
                                          return Handle(c, line);
                                      }),
          driver(server, listenFd, [this] { AfterServe(); }) {}

    ~Inside() {
        // Whoever waits is told nothing more; what they started ends with the runner.
        waits.clear();
        StopWatching();
    }

    bool Handle(socketserver::Connection &c, const std::string &line);
    void CarryOut(socketserver::Connection &c, const Request &request);
    void StartEffect(socketserver::Connection &c, const Request &request);
    void EffectStarted(uint64_t id);
    void EffectOver(uint64_t id);
    void AfterServe();
    void StartWatching();
    void StopWatching();
    void QueueComparison();
    void Tell(const Event &event);
    void TellLine(const std::string &line);

    Hooks hooks;
    socketserver::LineServer server;
    socketserver::QtLineServerDriver driver;
    bool ready = false;
    bool ownerWatches = false;
    bool comparisonQueued = false;
    std::unique_ptr<LampSession::Watch> watch;
    EffectRunner::Subscription effectEvents;
    // Per effect and lamp: the LEDs it still runs on, for one watch line at its start and end.
    std::map<std::pair<EffectId, std::string>, int> effectLeds;
    // Requests waiting for their client's confirmation, by connection.
    std::map<uint64_t, Request> unconfirmed;
    // Effects whose client waits, by connection.
    std::map<uint64_t, std::unique_ptr<EffectWait>> waits;
};

bool LampServer::Inside::Handle(socketserver::Connection &c, const std::string &line) {
    if (const auto it = unconfirmed.find(c.Id()); it != unconfirmed.end()) {
        if (!ready) return false;
        const Request request = it->second;
        unconfirmed.erase(it);
        if (line != kConfirmRequest) {
            c.Send(ResultLine(Refusal(kUsage, "the program cannot take this: a command is "
                                              "confirmed before it is carried out")));
            c.CloseAfterSending();
            return true;
        }
        // A client that gave up has not confirmed; one that confirmed and hung up since
        // still gets what it confirmed.
        CarryOut(c, request);
        return true;
    }
    bool wantsRaise = false;
    std::string error;
    const std::optional<Request> request = ParseRequest(line, wantsRaise, error);
    if (wantsRaise) {
        c.Send(hooks.raise ? hooks.raise() : std::string(kRaisedAnswer));
        return true;
    }
    if (!request) {
        c.Send(ResultLine(Refusal(kUsage, "the program cannot take this: " + error)));
        return true;
    }
    if (!ready) return false; // still starting: it waits, and counts as a client that asked
    // A script that gave up waiting has been told that nothing answered; a command carried
    // out long after that would surprise it.
    if (c.Gone()) return true;
    if (request->command == Command::Watch) {
        if (!c.Watch()) {
            c.Send(ResultLine(Refusal(kFailed, "refused: the program serves at most " +
                                                   std::to_string(socketserver::kMaxWatchers) +
                                                   " watchers at once")));
            c.CloseAfterSending();
            return true;
        }
        StartWatching();
        c.Send(kWatchingAnswer);
        return true;
    }
    unconfirmed[c.Id()] = *request;
    c.Send(kReadyAnswer);
    return true;
}

void LampServer::Inside::CarryOut(socketserver::Connection &c, const Request &request) {
    if (IsEffect(request)) {
        StartEffect(c, request);
        return;
    }
    const Result result = Run(request);
    if (hooks.carriedOut) hooks.carriedOut(request, result);
    c.Send(ResultLine(result));
}

void LampServer::Inside::StartEffect(socketserver::Connection &c, const Request &request) {
    EffectRunner *runner = EffectRunner::Current();
    if (runner == nullptr) {
        c.Send(ResultLine(Refusal(kFailed, "this owner of the lamps runs no effects")));
        return;
    }
    const uint64_t id = c.Id();
    c.Hold();
    auto wait = std::make_unique<EffectWait>(
        *runner, request, [this, id] { EffectStarted(id); }, [this, id] { EffectOver(id); });
    EffectWait &w = *wait;
    waits[id] = std::move(wait);
    if (w.Started()) EffectStarted(id);
}

void LampServer::Inside::EffectStarted(uint64_t id) {
    const auto it = waits.find(id);
    if (it == waits.end()) return;
    socketserver::Connection *c = server.Find(id);
    if (c == nullptr) return; // AfterServe stops it
    c->Send(kStartedAnswer);
    // Detached, the effect goes on without its client: told once, at its start.
    if (it->second->Over() || it->second->Detached()) {
        EffectOver(id);
        return;
    }
    driver.QueueSync();
}

void LampServer::Inside::EffectOver(uint64_t id) {
    const auto it = waits.find(id);
    if (it == waits.end()) return;
    socketserver::Connection *c = server.Find(id);
    if (c != nullptr) {
        c->Send(ResultLine(it->second->Outcome()));
        c->Release();
    }
    // Not from inside the wait's own call.
    std::shared_ptr<EffectWait> done(std::move(it->second));
    waits.erase(it);
    driver.Post([done, this] { driver.Serve(); });
}

void LampServer::Inside::AfterServe() {
    if (watch && server.Watchers() == 0 && !ownerWatches) StopWatching();
    for (auto it = unconfirmed.begin(); it != unconfirmed.end();) {
        socketserver::Connection *c = server.Find(it->first);
        if (c == nullptr || c->Gone())
            it = unconfirmed.erase(it);
        else
            ++it;
    }
    std::vector<uint64_t> gone;
    for (const auto &[id, wait] : waits) {
        socketserver::Connection *c = server.Find(id);
        if (c == nullptr || c->Gone()) gone.push_back(id);
    }
    for (uint64_t id : gone) {
        const auto it = waits.find(id);
        if (it == waits.end()) continue;
        std::unique_ptr<EffectWait> wait = std::move(it->second);
        waits.erase(it);
        wait->HangUp();
        if (socketserver::Connection *c = server.Find(id)) c->Release();
    }
    if (!gone.empty()) driver.Post([this] { driver.Serve(); });
}

void LampServer::Inside::Tell(const Event &event) {
    TellLine(EventLine(event));
}

void LampServer::Inside::TellLine(const std::string &line) {
    server.Broadcast(line, socketserver::NowMs());
    if (ownerWatches && hooks.watched) hooks.watched(line);
    // What a watcher has not taken yet goes out as it takes it: the notifiers follow, once
    // the library call that told the event has returned.
    driver.QueueSync();
}

void LampServer::Inside::StartWatching() {
    if (watch) return;
    LampSession *session = LampSession::Running();
    if (session == nullptr) return;
    // What the lamps told before anyone watched is not news.
    std::string ignored;
    mivra::HandleEvents(ignored);
    // Told inside the library's calls, which the owner makes at every tick of its timer.
    watch = session->StartWatch([this](const Event &event) { Tell(event); },
                                [this] { QueueComparison(); });
    if (EffectRunner *runner = EffectRunner::Current()) {
        // One line when an effect starts on a lamp and one when it has ended on all its LEDs
        // there, not one per step.
        effectEvents = runner->Subscribe(
            {.stepped = {},
             .started =
                 [this, runner](const EffectStart &start) {
                     std::set<std::string> told;
                     for (const EffectStart::Led &led : start.started)
                         ++effectLeds[{start.id, led.serial}];
                     for (const EffectStart::Led &led : start.started) {
                         if (!told.insert(led.serial).second) continue;
                         const std::optional<LedEffect> running =
                             runner->Running(led.serial, led.led);
                         TellLine(EffectEventLine(
                             {led.serial,
                              EffectKindName(running ? running->plan.kind : EffectKind::Set),
                              "started", EventTime()}));
                     }
                 },
             .ledEnded =
                 [this](const LedEffectEnded &ended) {
                     const auto it = effectLeds.find({ended.id, ended.serial});
                     if (it == effectLeds.end() || --it->second > 0) return;
                     effectLeds.erase(it);
                     TellLine(EffectEventLine(
                         {ended.serial, EffectKindName(ended.kind),
                          ended.end == EffectEnd::Stopped ? "stopped" : "ended", EventTime()}));
                 },
             .over = {}});
    }
}

void LampServer::Inside::StopWatching() {
    watch.reset();
    effectEvents.Reset();
    effectLeds.clear();
}

void LampServer::Inside::QueueComparison() {
    if (!watch || comparisonQueued) return;
    comparisonQueued = true;
    driver.Post([this] {
        comparisonQueued = false;
        if (!watch) return;
        watch->Compare();
        driver.Sync();
    });
}

LampServer::LampServer(int listenFd, Hooks hooks)
    : inside_(std::make_unique<Inside>(listenFd, std::move(hooks))) {
    // Connections made before the event loop runs are served as soon as it does.
    inside_->driver.Post([this] { inside_->driver.Serve(); });
}

LampServer::~LampServer() = default;

void LampServer::Ready() {
    Inside &in = *inside_;
    if (in.ready) return;
    in.ready = true;
    in.driver.Serve();
}

void LampServer::WatchForOwner() {
    inside_->ownerWatches = true;
    inside_->StartWatching();
}

size_t LampServer::Waiting() const {
    return inside_->waits.size();
}

} // namespace lamps
