// The storm's script, its observation of the window and the bus, its sessions and steps,
// and the run over all sessions.
#include "storm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace storm {

namespace {

constexpr size_t kRecentActions = 40;
// Cached attributes and snapshots live 5 ms; what a lamp held this long ago may still be read.
constexpr uint64_t kCacheMarginMs = 10;

// ---------------------------------------------------------------- configuration

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

uint64_t EnvNumber(const char *name, uint64_t fallback) {
    const std::string text = Env(name);
    if (text.empty()) return fallback;
    // Base 0 takes decimal, hexadecimal with 0x and octal with a leading 0: "0x10" is 16, "010" is
    // 8. Text that is no number gives 0, not the fallback.
    return std::strtoull(text.c_str(), nullptr, 0);
}

// "3,10-25": the steps of a session to run; empty: all.
std::set<uint64_t> ParseSteps(const std::string &text) {
    std::set<uint64_t> steps;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty()) continue;
        const size_t dash = part.find('-');
        // Parsing stops at the dash, so "10-25" gives 10 here and the text after the dash gives
        // 25. Both ends belong to the range, and a range whose end lies below its start adds
        // nothing.
        const uint64_t first = std::strtoull(part.c_str(), nullptr, 10);
        const uint64_t last =
            dash == std::string::npos ? first : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
        for (uint64_t s = first; s <= last; ++s)
            steps.insert(s);
    }
    return steps;
}

// ---------------------------------------------------------------- the script

// The actions depend on the seed alone, never on the program's state, so that any subset of
// a session's steps can be replayed.
class Script {
public:
    explicit Script(uint64_t seed, const std::string &without) : rng_{seed}, without_(without) {}

    Action Next() {
        // Calm and faulty phases take turns. faulty_ starts true and is flipped before the first
        // action, so a script opens with a calm phase of 40 to 160 steps; a faulty one lasts 5 to
        // 40.
        if (phaseLeft_ == 0) {
            faulty_ = !faulty_;
            phaseLeft_ = faulty_ ? 5 + rng_.Below(36) : 40 + rng_.Below(121);
        }
        --phaseLeft_;
        Action a;
        // All four numbers are drawn whether or not the kind uses them. Together with the branches
        // below, which each draw once, this keeps the count of draws independent of the kind
        // chosen.
        for (uint64_t &r : a.r)
            r = rng_.Next();
        const uint64_t clock = rng_.Below(100);
        // Seven steps in ten wait 20 to 300 ms, two in ten 6 to 19 ms, and one in ten 0 to 5 ms,
        // short enough for cached lamp data to be still in use.
        a.advanceMs = clock < 70   ? 20 + rng_.Below(281)
                      : clock < 90 ? 6 + rng_.Below(14)
                                   : rng_.Below(6);
        a.lifetime = 1 + static_cast<int>(rng_.Below(6));
        const uint64_t roll = rng_.Below(100);
        // In a faulty phase about three steps in ten inject a fault; the others draw from the same
        // table as in a calm phase. The limits there are cumulative: k = 30 is past 26 and below
        // 34, so it is a Trigger.
        if (faulty_ && roll < 30) {
            const uint64_t which = rng_.Below(100);
            a.kind = which < 45   ? Kind::FailCalls
                     : which < 65 ? Kind::RequestFault
                                  : Kind::RawAnswer;
        } else {
            const uint64_t k = rng_.Below(100);
            a.kind = k < 5    ? Kind::Plug
                     : k < 9  ? Kind::Unplug
                     : k < 12 ? Kind::PowerCycle
                     : k < 26 ? Kind::Key
                     : k < 34 ? Kind::Trigger
                     : k < 40 ? Kind::Drag
                     : k < 46 ? Kind::Choose
                     : k < 51 ? Kind::Save
                     : k < 96 ? Kind::Tick
                              : Kind::Idle;
        }
        // A kind left out turns into Idle after all its numbers are drawn. Drawing another kind
        // instead would shift the random stream and change every later action of the session.
        if (Left(a.kind)) a.kind = Kind::Idle;
        return a;
    }

private:
    // The words are looked for as plain substrings of the setting, so the separator between them
    // does not matter. "plug" covers plugging, unplugging and power cycles together.
    bool Left(Kind kind) const {
        const auto out = [this](const char *word) {
            return without_.find(word) != std::string::npos;
        };
        switch (kind) {
        case Kind::FailCalls:
            return out("calls");
        case Kind::RequestFault:
            return out("request");
        case Kind::RawAnswer:
            return out("raw");
        case Kind::Plug:
        case Kind::Unplug:
        case Kind::PowerCycle:
            return out("plug");
        default:
            return false;
        }
    }

    Rng rng_;
    std::string without_;
    bool faulty_ = true;
    uint64_t phaseLeft_ = 0;
};

} // namespace

// ---------------------------------------------------------------- helpers

// The window through Form1: the hooks run inside its creation too.
std::string Storm::ChosenSerial() const {
    if (Form1 == nullptr) return "";
    const int index = Form1->ComboBox1->currentIndex();
    if (index < 0) return "";
    const QString label = Form1->ComboBox1->itemText(index);
    // The serial is the label's text up to the first blank, or the whole label when it has none.
    // An empty result means that there is no window or no current entry.
    const qsizetype blank = label.indexOf(QLatin1Char(' '));
    return (blank < 0 ? label : label.left(blank)).toStdString();
}

int32_t Storm::Shown() const {
    if (Form1 == nullptr) return 0;
    // Hue, saturation and lightness are packed as 0xHHSSLL: 1, 2 and 3 give 0x010203. The thumb's
    // position is read rather than the value, because in Qt the position can run ahead of the
    // value.
    return Form1->HTrackBar->sliderPosition() << 16 | Form1->STrackBar->sliderPosition() << 8 |
           Form1->LTrackBar->sliderPosition();
}

std::vector<std::string> Storm::Plugged() const {
    return zapisim::pluggedSerials();
}

bool Storm::IsPlugged(const std::string &serial) const {
    const std::vector<std::string> plugged = Plugged();
    return std::find(plugged.begin(), plugged.end(), serial) != plugged.end();
}

// The pointer leads into pool_, so it must not be kept past the next StartSession, which refills
// the pool. Null means that the serial is not one of the session's devices.
const PoolDevice *Storm::Device(const std::string &serial) const {
    for (const PoolDevice &d : pool_)
        if (d.serial == serial) return &d;
    return nullptr;
}

void Storm::Log(const std::string &line) {
    // Two numbers of 20 digits with brackets, dot and blank take 44 characters and the terminator,
    // so 48 suffice. The head names the session because recent_ runs on from one session to the
    // next.
    char head[48];
    std::snprintf(head, sizeof head, "[%llu.%llu] ", static_cast<unsigned long long>(session_),
                  static_cast<unsigned long long>(step_));
    recent_.push_back(head + line);
    if (recent_.size() > kRecentActions) recent_.pop_front();
    if (verbose_) std::printf("%s%s\n", head, line.c_str());
}

void Storm::Fail(const std::string &what) {
    // The first failure is kept, since later ones may only follow from it. Nothing stops here:
    // RunStep finishes its action, skips CheckStep and then returns false.
    if (!failure_.empty()) return;
    failure_ = what;
}

// ---------------------------------------------------------------- observation

void Storm::ArmWriteHook() {
    // The hook serves one call, so it arms itself again after each. Once active_ is false it
    // returns without doing so and the chain ends, which is why StartSession arms both hooks anew.
    zapisim::beforeNextCall("zapiRequestWrite", [this] {
        if (!active_) return;
        OnWrite();
        ArmWriteHook();
    });
}

void Storm::ArmUpdateHook() {
    zapisim::beforeNextCall("zapiUpdateDeviceList", [this] {
        if (!active_) return;
        OnUpdate();
        ArmUpdateHook();
    });
}

// Runs just before a write. Attribute has to come before moment_ is replaced: if one request went
// out while the window showed 0x010203 and a slider has moved since, that request must still be
// checked against 0x010203. Observe then records the lamps' colours before this write can change
// them.
void Storm::OnWrite() {
    // The requests that arrived since the last write went out with the last write.
    Attribute();
    Observe();
    moment_ = {ChosenSerial(), Shown(), saving_};
}

// Runs before the update call, so it foretells the result from the count of armed failures. With
// two failures left and a change pending, the first two calls only count down and the third clears
// the change.
void Storm::OnUpdate() {
    if (inTimer_) timerUpdated_ = true;
    if (updateFailuresLeft_ > 0)
        --updateFailuresLeft_;
    else
        changePending_ = false;
}

void Storm::Observe() {
    const uint64_t now = zapiGetTickCount();
    for (const PoolDevice &d : pool_) {
        if (d.kind != DeviceKind::Lamp) continue;
        const std::optional<LampState> state = zapisim::lampState(d.serial);
        if (!state) continue;
        // Each entry pairs a colour with the last time it was seen. A colour seen again renews its
        // time, a new one is appended: A at 100 and 120, then B at 140 leaves (120, A), (140, B).
        // RunStep relies on these times to drop old colours.
        auto &hsl = trueHsl_[d.serial];
        if (hsl.empty() || hsl.back().second != state->led[0].hslColor)
            hsl.emplace_back(now, state->led[0].hslColor);
        else
            hsl.back().first = now;
        auto &rgb = trueRgb_[d.serial];
        if (rgb.empty() || rgb.back().second != state->led[0].rgbColor)
            rgb.emplace_back(now, state->led[0].rgbColor);
        else
            rgb.back().first = now;
    }
}

void Storm::Attribute() {
    for (const PoolDevice &d : pool_) {
        const std::vector<std::string> texts = zapisim::requests(d.serial);
        // A reference, so the count lives on in seen_ and each request is checked once however
        // often Attribute runs within a step.
        size_t &seen = seen_[d.serial];
        for (; seen < texts.size(); ++seen) {
            // A fault armed for the device's next request is used up now.
            for (auto f = faults_.begin(); f != faults_.end();) {
                // Faults on requests have no expiry and end here, at the first request their
                // device receives. vanish is read before the erase, which destroys the fault.
                if (f->type == Fault::Request && f->target == d.serial) {
                    faultThisStep_ = true;
                    // The removal comes with the next update.
                    if (f->vanish) changePending_ = true;
                    f = faults_.erase(f);
                } else {
                    ++f;
                }
            }
            CheckRequest(d.serial, texts[seen], moment_);
        }
    }
}

// ---------------------------------------------------------------- sessions

void Storm::StartSession(uint64_t session, uint64_t seed) {
    session_ = session;
    step_ = 0;
    // This generator builds the session's world. The script has one of its own, so draws made here
    // do not shift the actions.
    rng_ = Rng{seed};
    pool_.clear();
    faults_.clear();
    claims_.clear();
    trueHsl_.clear();
    trueRgb_.clear();
    lastState_.clear();
    updateFailuresLeft_ = 0;
    changePending_ = false;
    quietUpdates_ = 0;
    choice_.reset();
    ++stats_.sessions;

    // A few lamps (some named), one or two hubs and a sensor; some plugged at the start.
    const char *const names[] = {"desk", "shelf", "hall", "lamp_2", "kitchen-1", "x"};
    // Three to six lamps. The set refuses a serial drawn twice and the loop goes on until there
    // are enough different ones. Below(0x100000) fits five hex digits, so each serial has 14
    // characters.
    const int lamps = 3 + static_cast<int>(rng_.Below(4));
    std::set<std::string> serials;
    while (static_cast<int>(serials.size()) < lamps) {
        char serial[20];
        std::snprintf(serial, sizeof serial, "ZHUELMP1-%05llX",
                      static_cast<unsigned long long>(rng_.Below(0x100000)));
        if (serials.insert(serial).second)
            pool_.push_back(
                {DeviceKind::Lamp, serial, rng_.Percent(50) ? names[rng_.Below(6)] : ""});
    }
    pool_.push_back({DeviceKind::Hub, "ZHUBHUB1-0001C", ""});
    if (rng_.Percent(50)) pool_.push_back({DeviceKind::Hub, "ZHUBHUB1-0002D", "attic"});
    pool_.push_back({DeviceKind::Sensor, "ZHUTEMP1-00003", "probe"});

    std::vector<DeviceSpec> bus;
    std::vector<std::string> hubs;
    // Hubs are settled first, so that the devices in the next loop can only be placed behind a hub
    // that is on the bus.
    for (const PoolDevice &d : pool_)
        if (d.kind == DeviceKind::Hub && rng_.Percent(70)) {
            bus.push_back({d.kind, d.serial, d.name, ""});
            hubs.push_back(d.serial);
        }
    for (const PoolDevice &d : pool_) {
        if (d.kind == DeviceKind::Hub || !rng_.Percent(70)) continue;
        // The check for an empty list comes first, as there would be no entry to index when no hub
        // was plugged.
        const std::string hub =
            !hubs.empty() && rng_.Percent(40) ? hubs[rng_.Below(hubs.size())] : "";
        bus.push_back({d.kind, d.serial, d.name, hub});
    }
    std::string description;
    for (const DeviceSpec &d : bus)
        description += " " + d.serial + (d.hub.empty() ? "" : "@" + d.hub);
    Log("bus:" + description);

    // Sometimes the start itself meets a failing call.
    if (without_.find("startup") == std::string::npos && rng_.Percent(30)) {
        const char *const early[] = {"zapiRegisterDeviceArrivalCallback",
                                     "zapiRegisterDeviceRemovalCallback",
                                     "zapiGetFunctionsByClass",
                                     "zapiGetDeviceInfo",
                                     "zapiRequestOpen",
                                     "zapiGetFunctionInfo"};
        const std::string function = early[rng_.Below(6)];
        const int count = 1 + static_cast<int>(rng_.Below(2));
        zapisim::failNextCalls(function, count, kCodes[rng_.Below(std::size(kCodes))],
                               "injected at start");
        // Expiry 1 lets the fault last through step 0; the first step run with a number of 1 or
        // more withdraws it.
        faults_.push_back({Fault::Calls, function, 1});
        Log("start with " + function + " failing " + std::to_string(count) + "x");
        ++stats_.faults;
    }

    // The window must know the bus before any hook looks at it.
    active_ = false;
    Start(bus);
    ArmWriteHook();
    ArmUpdateHook();
    active_ = true;
    moment_ = {};
    seen_.clear();
    shown_ = {0}; // the sliders start at 0
    form_.reset(CreateForm1());
    Settle();
    form_->show();
    for (QSlider *bar : {form_->HTrackBar, form_->STrackBar, form_->LTrackBar}) {
        // Qt emits actionTriggered when the thumb's position has changed but the value has not, so
        // listening to all three signals also records the states in between. The form is the
        // context object, so the connections end with it.
        QObject::connect(bar, &QSlider::valueChanged, form_.get(), [this] { RecordShown(); });
        QObject::connect(bar, &QSlider::sliderMoved, form_.get(), [this] { RecordShown(); });
        QObject::connect(bar, &QSlider::actionTriggered, form_.get(), [this] { RecordShown(); });
    }
    // The requests of the start are checked now, because the first RunStep clears the traces.
    Attribute();
    for (const PoolDevice &d : pool_)
        if (std::optional<LampState> s = zapisim::lampState(d.serial)) lastState_[d.serial] = *s;
}

void Storm::EndSession() {
    // Lowered before Stop, so that a write or an update call during shutdown finds its hook idle
    // and is not checked against a window that is going away.
    active_ = false;
    Stop();
    zapisim::reset();
    zapisim::useManualClock(100000);
}

// ---------------------------------------------------------------- a step

bool Storm::RunStep(const Action &a) {
    // One step: forget the last step's observations, withdraw expired faults, let time pass, note
    // the state before, act, settle, then attribute and check. The order matters, since the checks
    // compare the state before the action with what came after.
    faultThisStep_ = false;
    timerUpdates_ = 0;
    userColours_.clear();
    justified_.clear();
    expectedUser_.clear();
    sends_.clear();
    savedBy_.clear();
    shown_.clear();
    zapisim::clearTraces();
    // seen_ counts into the request lists, so it restarts with the traces. A leftover 5 would skip
    // the first five requests of this step.
    seen_.clear();

    // Faults whose time is up are withdrawn first.
    for (auto f = faults_.begin(); f != faults_.end();) {
        if (f->type != Fault::Request && f->expires <= static_cast<int>(step_)) {
            if (f->type == Fault::Calls) {
                // A count of zero disarms the failure. The hook's own count has to go with it, or
                // OnUpdate would take the next good updates for failing ones and leave the change
                // pending.
                zapisim::failNextCalls(f->target, 0, 0, "");
                if (f->target == "zapiUpdateDeviceList") updateFailuresLeft_ = 0;
            } else {
                zapisim::clearRawAnswers(f->target);
                // The claim outlives its fault, because the program may still hold the strange
                // answer in its cache. It is only marked with the time here and removed below once
                // the margin has passed: withdrawn at 1000, it is kept through 1010 and dropped
                // from 1011 on.
                for (Claim &c : claims_)
                    if (c.serial == f->target && c.armed) {
                        c.armed = false;
                        c.withdrawnAt = zapiGetTickCount();
                    }
            }
            Log("withdraw fault on " + f->target);
            f = faults_.erase(f);
        } else {
            ++f;
        }
    }
    // Time passes after the withdrawal, so this step's own wait already counts towards the margin
    // of the claims just disarmed.
    zapisim::advanceClock(a.advanceMs);
    const uint64_t now = zapiGetTickCount();
    std::erase_if(claims_, [now](const Claim &c) {
        return !c.armed && now - c.withdrawnAt > kCacheMarginMs;
    });
    for (auto &[serial, seenColours] : trueHsl_)
        while (seenColours.size() > 1 && seenColours.front().first + kCacheMarginMs < now)
            seenColours.pop_front();
    for (auto &[serial, seenColours] : trueRgb_)
        while (seenColours.size() > 1 && seenColours.front().first + kCacheMarginMs < now)
            seenColours.pop_front();
    Observe();
    moment_ = {ChosenSerial(), Shown(), false};
    RecordShown();
    // Taken before the action and again after it: this one catches a fault that the action uses
    // up, the later one a fault that the action arms.
    if (FaultsArmed()) faultThisStep_ = true;

    const bool userMove = a.kind == Kind::Key || a.kind == Kind::Trigger || a.kind == Kind::Drag;
    // Has to be worked out before Execute, which can change the list, the choice and the bus. It
    // holds only with no fault armed, no bus change waiting, a correct list and a chosen device
    // that is plugged.
    const bool quietBefore = !FaultsArmed() && !changePending_ && ListProblem().empty() &&
                             !ChosenSerial().empty() && IsPlugged(ChosenSerial());
    Execute(a);
    // The event loop runs the rebuild that plug events asked for, right after the action.
    Settle();
    // Picks up the requests since the last write hook; without it they would be lost when the next
    // step clears the traces. They are judged by the moment_ of that last write.
    Attribute();
    Observe();
    if (FaultsArmed()) faultThisStep_ = true;
    if (failure_.empty()) CheckStep(userMove, quietBefore);
    ++stats_.steps;
    return failure_.empty();
}

void Storm::Execute(const Action &a) {
    switch (a.kind) {
    case Kind::Plug:
        DoPlug(a);
        break;
    case Kind::Unplug:
        DoUnplugOrCycle(a, false);
        break;
    case Kind::PowerCycle:
        DoUnplugOrCycle(a, true);
        break;
    // The three user moves share one method, which tells them apart by a.kind.
    case Kind::Key:
    case Kind::Trigger:
    case Kind::Drag:
        DoUserMove(a);
        break;
    case Kind::Choose:
        DoChoose(a);
        break;
    case Kind::Save:
        DoSave();
        break;
    case Kind::Tick:
        DoTicks(a);
        break;
    case Kind::Idle:
        Log("idle " + std::to_string(a.advanceMs) + " ms");
        break;
    case Kind::FailCalls:
        DoFailCalls(a);
        break;
    case Kind::RequestFault:
        DoRequestFault(a);
        break;
    case Kind::RawAnswer:
        DoRawAnswer(a);
        break;
    }
}

// ---------------------------------------------------------------- the run

void Storm::Run() {
    seed_ = EnvNumber("GLIMBERRY_STORM_SEED", kDefaultSeed);
    const uint64_t steps = EnvNumber("GLIMBERRY_STORM_STEPS", kDefaultSteps);
    const std::string onlySession = Env("GLIMBERRY_STORM_SESSION");
    const std::set<uint64_t> keep = ParseSteps(Env("GLIMBERRY_STORM_KEEP"));
    verbose_ = !Env("GLIMBERRY_STORM_VERBOSE").empty();
    without_ = Env("GLIMBERRY_STORM_WITHOUT");
    const auto started = std::chrono::steady_clock::now();

    Stop();
    for (uint64_t session = 0; globalStep_ < steps; ++session) {
        // The seed of a session follows from its number and not from the sessions before it, so
        // one can be replayed alone. The product wraps around, which is well defined for unsigned
        // numbers.
        Rng sessionRng{seed_ ^ (session * 0xD1B54A32D192ED03ull)};
        // The session's seed, its length of 500 to 2999 steps and the script's seed are drawn in
        // this order. Changing the order makes a known seed produce another storm.
        const uint64_t sessionSeed = sessionRng.Next();
        const uint64_t length = 500 + sessionRng.Below(2500);
        const bool only = !onlySession.empty();
        if (only && session != std::strtoull(onlySession.c_str(), nullptr, 10)) {
            if (session > std::strtoull(onlySession.c_str(), nullptr, 10)) break;
            continue;
        }
        StartSession(session, sessionSeed);
        Script script(sessionRng.Next(), without_);
        for (uint64_t s = 0; s < length && globalStep_ < steps; ++s) {
            // The action is drawn before the filter below, so step 12 is the same action whether
            // or not steps 0 to 11 are kept.
            const Action action = script.Next();
            if (!keep.empty() && !keep.count(s)) continue;
            // The script's own number, not a count of the steps run. Fault expiry is compared with
            // it, so a fault due at step 8 is withdrawn at step 20 if none between is kept.
            step_ = s;
            ++globalStep_;
            if (!RunStep(action)) {
                std::string recent;
                for (const std::string &line : recent_)
                    recent += "  " + line + "\n";
                // FAIL returns from Run at once, so EndSession is not reached; TearDown then
                // lowers active_ before the fixture cleans up.
                FAIL() << "storm failed: seed " << seed_ << ", session " << session_ << ", step "
                       << step_ << " (step " << globalStep_ << " of the run)\n  " << failure_
                       << "\nreplay alone: GLIMBERRY_STORM_SEED=" << seed_
                       << " GLIMBERRY_STORM_SESSION=" << session_ << " GLIMBERRY_STORM_KEEP=0-"
                       << step_ << "\nlast actions:\n"
                       << recent;
            }
        }
        EndSession();
        if (only) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("storm seed %llu: %llu steps in %llu sessions, %.1f s; %llu list checks, %llu "
                "user-move checks, %llu faults, %llu requests checked\n",
                static_cast<unsigned long long>(seed_),
                static_cast<unsigned long long>(stats_.steps),
                static_cast<unsigned long long>(stats_.sessions), seconds,
                static_cast<unsigned long long>(stats_.listChecks),
                static_cast<unsigned long long>(stats_.userChecks),
                static_cast<unsigned long long>(stats_.faults),
                static_cast<unsigned long long>(stats_.sends));
    // A storm that never calms down or never moves a slider checks little.
    if (keep.empty() && stats_.steps >= 1000) {
        EXPECT_GT(stats_.listChecks, 0u);
        EXPECT_GT(stats_.userChecks, 0u);
    }
}

} // namespace storm
