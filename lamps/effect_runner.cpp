// The effect engine driven from the Qt event loop, its events told to many.
#include "effect_runner.h"

#include <algorithm>

#include "lamp_ops.h"
#include "mivra_api.h"

namespace lamps {

namespace {
// Drives one EffectEngine from a single-shot Qt timer and passes its events on to subscribers.
// Start, Stop, Release and a pulled lamp go to the engine and are followed by Arm, which sets the
// timer for the next due step; when it fires, StepNow steps the engine and arms it again. Events
// come back through Relay, which hands them to Tell. This pointer is set by the constructor and
// cleared by the destructor, and Current() reads it.
EffectRunner *current = nullptr;
} // namespace

// The engine's one listener: hands each event to the runner's subscribers.
class EffectRunner::Relay : public EffectListener {
public:
    // Stores the reference and nothing more, since the runner is still being constructed at this
    // point.
    explicit Relay(EffectRunner &runner) : runner_(runner) {}
    void Stepped(const std::string &serial, int led, const LedWrite &write) override {
        runner_.Tell([&](const Events &e) {
            // Subscribers may leave callbacks empty, and calling an empty std::function throws.
            if (e.stepped) e.stepped(serial, led, write);
        });
    }
    void Started(const EffectStart &start) override {
        runner_.Tell([&](const Events &e) {
            if (e.started) e.started(start);
        });
    }
    void LedEnded(const LedEffectEnded &ended) override {
        runner_.Tell([&](const Events &e) {
            if (e.ledEnded) e.ledEnded(ended);
        });
    }
    void Over(const EffectOver &over) override {
        runner_.Tell([&](const Events &e) {
            if (e.over) e.over(over);
        });
    }

private:
    EffectRunner &runner_;
};

// relay_ is declared before engine_, so it exists when the engine is given its pointer and
// outlives the engine on the way down.
EffectRunner::EffectRunner(LampSession &session)
    : relay_(std::make_unique<Relay>(*this)), engine_(relay_.get()) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { StepNow(); });
    LampSession::Listener listener;
    listener.pull = [this](mivra::TZModule *module) {
        // Known without asking the device that has gone.
        engine_.LampGone(ReferenceSerial(module->FunctionReference));
        // The lamp's effects may have held the next due step, so the wait is worked out afresh.
        Arm();
    };
    pulls_ = session.Subscribe(std::move(listener));
    current = this;
}

EffectRunner::~EffectRunner() {
    // Runs while the subscribers are still listed, so they can hear of the ends it brings about.
    StopAll();
    // Nobody hears of what the engine's end tells.
    subscribers_.clear();
    pulls_.Reset();
    // A runner made later has put itself here, and its pointer must stay.
    if (current == this) current = nullptr;
}

EffectRunner *EffectRunner::Current() {
    return current;
}

int64_t EffectRunner::Now() {
    return int64_t(mivra::ApiTickCount());
}

EffectRunner::Subscription EffectRunner::Subscribe(Events events) {
    // Ids are not used again, so an id missing from the list means that its subscriber has left.
    const uint64_t id = nextId_++;
    // Shared, so that the copy in Tell keeps a callback alive even when it ends its own
    // subscription while running.
    subscribers_.push_back({id, std::make_shared<const Events>(std::move(events))});
    return Subscription(this, id);
}

void EffectRunner::Unsubscribe(uint64_t id) {
    std::erase_if(subscribers_, [id](const Entry &e) { return e.id == id; });
}

// A subscriber added during a round is not in the copy and hears from the next event on. The list
// is searched anew before each call, because the call before may have changed it.
template <typename Call> void EffectRunner::Tell(Call call) {
    // A copy: a subscriber may subscribe or leave while it is told; one that left hears no more.
    const std::vector<Entry> now = subscribers_;
    for (const Entry &entry : now) {
        const bool still = std::any_of(subscribers_.begin(), subscribers_.end(),
                                       [&entry](const Entry &e) { return e.id == entry.id; });
        if (still) call(*entry.events);
    }
}

void EffectRunner::Arm() {
    const std::optional<int64_t> next = engine_.NextDue();
    if (!next) {
        timer_.stop();
        return;
    }
    const int64_t wait = *next - Now();
    // An overdue step gives 0 and runs as soon as the event loop gets to it. The upper bound of 50
    // steps, 1000 ms, keeps the value well within int; for a step 5000 ms away the timer wakes
    // early and StepNow arms it again.
    timer_.start(int(std::clamp<int64_t>(wait, 0, kEffectStepMs * 50)));
}

void EffectRunner::StepNow() {
    engine_.Step(Now());
    Arm();
}

EffectStart EffectRunner::Start(const std::vector<std::string> &serials, int led,
                                const EffectPlan &plan, const Colour &target) {
    EffectStart start = engine_.Start(serials, led, plan, target, Now());
    Arm();
    return start;
}

int EffectRunner::Stop(const std::string &serial, int led) {
    const int ended = engine_.Stop(serial, led, Now());
    Arm();
    return ended;
}

int EffectRunner::Stop(EffectId id) {
    const int ended = engine_.Stop(id, Now());
    Arm();
    return ended;
}

int EffectRunner::Release(const std::string &serial, int led, EffectEnd why) {
    const int ended = engine_.Release(serial, led, why);
    Arm();
    return ended;
}

void EffectRunner::StopAll() {
    engine_.StopAll(Now());
    engine_.Flush();
    // Stopped instead of armed, as no step is meant to follow.
    timer_.stop();
}

std::optional<LedEffect> EffectRunner::Running(const std::string &serial, int led) const {
    return engine_.Running(serial, led);
}

bool EffectRunner::AnyRunning() const {
    return engine_.AnyRunning();
}

std::optional<int32_t> EffectRunner::ColourBefore(const std::string &serial, int led) const {
    return engine_.ColourBefore(serial, led);
}

} // namespace lamps
