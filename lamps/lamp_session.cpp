// The lamp session: the units, the hub, the library's callback slots shared by every
// listener, watch, and the lamp basics.
#include "lamp_session.h"

#include <algorithm>

#include "effect_plan.h"
#include "effect_runner.h"

namespace lamps {

namespace {

LampSession *running = nullptr;

} // namespace

// ---------------------------------------------------------------- the basics

mivra::TZColorLed *LampLed(const std::string &serial, int led) {
    return mivra::FindColorLed(mivra::LampLedName(serial, led));
}

mivra::TZColorLed *LampLed(mivra::TZModule *module, int led) {
    const std::string serial = module->GetSerialNumber();
    if (serial == mivra::kInvalidText) return nullptr;
    return LampLed(serial, led);
}

std::string LampLabel(const std::string &serial, const std::string &name) {
    return name.empty() ? serial : serial + " (" + name + ")";
}

SaveOutcome SaveStartColour(mivra::TZModule *module, const std::string &serial) {
    SaveOutcome outcome;
    mivra::TZColorLed *led = LampLed(serial, 1);
    if (led == nullptr) return outcome;
    // During an effect the lamp shows a step of it: what is kept is the colour it comes back to.
    const EffectRunner *runner = EffectRunner::Current();
    const std::optional<int32_t> before =
        runner == nullptr ? std::nullopt : runner->ColourBefore(serial, 1);
    outcome.rgb = before ? LampHslToRgb(*before) : led->GetRgbColor();
    // A failed read (-1) or an answer no lamp can give must never become the colour the lamp
    // starts with.
    if (!IsColour(outcome.rgb)) {
        outcome.step = SaveOutcome::Step::Unreadable;
        outcome.message = led->LastErrorMessage;
        return outcome;
    }
    mivra::TZWriteAnswer answer;
    led->SetRgbColorAtPowerOn(outcome.rgb, answer);
    if (mivra::IsError(mivra::AwaitAnswer(answer))) {
        outcome.step = SaveOutcome::Step::PowerOnRefused;
        outcome.message = answer.Message;
        return outcome;
    }
    if (mivra::IsError(module->SavePersistentSettings())) {
        outcome.step = SaveOutcome::Step::NotSaved;
        outcome.message = module->LastErrorMessage;
        return outcome;
    }
    outcome.step = SaveOutcome::Step::Saved;
    return outcome;
}

// ---------------------------------------------------------------- the session

LampSession::LampSession() {
    zjson_.emplace();
    api_.emplace();
    colorLed_.emplace();
    running = this;
}

LampSession::~LampSession() {
    // The slots outlive the units; nothing may call into a session that is gone.
    if (mivra::DeviceArrivalCallback == &OnArrival) mivra::DeviceArrivalCallback = nullptr;
    if (mivra::DeviceRemovalCallback == &OnRemoval) mivra::DeviceRemovalCallback = nullptr;
    if (mivra::FunctionValueCallback == &OnValue) mivra::FunctionValueCallback = nullptr;
    if (running == this) running = nullptr;
    colorLed_.reset();
    api_.reset();
    zjson_.reset();
}

LampSession *LampSession::Running() {
    return running;
}

int LampSession::Open(std::string &error) {
    const int result = mivra::RegisterHub("usb", error);
    mivra::DisableExceptions();
    return result;
}

LampSession::Subscription LampSession::Subscribe(Listener listener) {
    const uint64_t id = nextId_++;
    auto shared = std::make_shared<const Listener>(std::move(listener));
    listeners_.push_back({id, shared});
    Attach(*shared);
    return Subscription(this, id);
}

// The library's slots are taken when the first listener of their kind comes: the library
// queues no plug event, and no value event, while its slot is empty.
void LampSession::Attach(const Listener &listener) {
    // A listener subscribed from inside the registration's walk finds the slot being taken.
    if ((listener.plug || listener.pull) && !registering_) {
        // The first registration tells every known module, the new listener among those told.
        registering_ = true;
        if (mivra::DeviceArrivalCallback != &OnArrival)
            mivra::RegisterDeviceArrivalCallback(&OnArrival);
        registering_ = false;
        if (mivra::DeviceRemovalCallback != &OnRemoval)
            mivra::RegisterDeviceRemovalCallback(&OnRemoval);
    }
    if (listener.value) mivra::FunctionValueCallback = &OnValue;
}

void LampSession::Unsubscribe(uint64_t id) {
    for (Entry &entry : listeners_)
        if (entry.id == id) entry.listener.reset();
    if (telling_ > 0) {
        departed_ = true;
        return;
    }
    std::erase_if(listeners_, [](const Entry &entry) { return entry.listener == nullptr; });
    // Value events cost a description each: none are queued once nobody listens.
    const bool valueHeard = std::any_of(listeners_.begin(), listeners_.end(), [](const Entry &e) {
        return e.listener != nullptr && e.listener->value;
    });
    if (!valueHeard && mivra::FunctionValueCallback == &OnValue)
        mivra::FunctionValueCallback = nullptr;
}

// Each listener subscribed when the event came is told, unless it left meanwhile; the list
// may grow while they are told.
template <typename Call> void LampSession::Tell(Call call) {
    ++telling_;
    const size_t count = listeners_.size();
    for (size_t i = 0; i < count && i < listeners_.size(); ++i) {
        const std::shared_ptr<const Listener> listener = listeners_[i].listener;
        if (listener != nullptr) call(*listener);
    }
    if (--telling_ == 0 && departed_) {
        departed_ = false;
        std::erase_if(listeners_, [](const Entry &entry) { return entry.listener == nullptr; });
        const bool valueHeard =
            std::any_of(listeners_.begin(), listeners_.end(),
                        [](const Entry &e) { return e.listener->value != nullptr; });
        if (!valueHeard && mivra::FunctionValueCallback == &OnValue)
            mivra::FunctionValueCallback = nullptr;
    }
}

void LampSession::OnArrival(mivra::TZModule *module) {
    if (running == nullptr) return;
    running->Tell([module](const Listener &l) {
        if (l.plug) l.plug(module);
    });
}

void LampSession::OnRemoval(mivra::TZModule *module) {
    if (running == nullptr) return;
    running->Tell([module](const Listener &l) {
        if (l.pull) l.pull(module);
    });
}

void LampSession::OnValue(mivra::TZModule *module, const std::string &functionId,
                          const std::string &, const std::string &value) {
    if (running == nullptr) return;
    running->Tell([&](const Listener &l) {
        if (l.value) l.value(module, functionId, value);
    });
}

// ---------------------------------------------------------------- watch

std::unique_ptr<LampSession::Watch> LampSession::StartWatch(std::function<void(const Event &)> tell,
                                                            std::function<void()> plugHeard) {
    std::unique_ptr<Watch> watch(new Watch);
    watch->tell_ = std::move(tell);
    Watch *w = watch.get();
    // A plug event says only that something changed; the lamps listed before and after tell
    // what, once the library call that told it has returned (the owner calls Compare).
    auto heard = [plugHeard = std::move(plugHeard)](mivra::TZModule *) {
        if (plugHeard) plugHeard();
    };
    Listener listener;
    listener.plug = heard;
    listener.pull = heard;
    listener.value = [w](mivra::TZModule *module, const std::string &functionId,
                         const std::string &value) {
        std::optional<Event> event = LampWatch::FromValue(module, functionId, value);
        if (!event) return;
        if (w->holding_)
            w->held_.push_back(std::move(*event));
        else
            w->Tell(std::move(*event));
    };
    // Listening to plugs first: the registration's walk, should it come, asks for a
    // comparison that finds nothing new.
    watch->subscription_ = Subscribe(std::move(listener));
    watch->lamps_.Start();
    return watch;
}

void LampSession::Watch::Tell(Event event) {
    if (event.time.empty()) event.time = EventTime();
    tell_(event);
}

void LampSession::Watch::Compare() {
    // The library keeps plug and value events apart: a colour set before a plug still waits
    // for its turn when the plug is told. Taken first, it is told first.
    holding_ = true;
    std::string ignored;
    mivra::HandleEvents(ignored);
    holding_ = false;
    std::vector<Event> colours = std::move(held_);
    held_.clear();
    std::vector<Event> changes = lamps_.Changes();
    std::vector<std::string> pluggedIn;
    for (const Event &change : changes)
        if (change.kind == Event::Kind::Plug) pluggedIn.push_back(change.serial);
    const auto plugged = [&pluggedIn](const std::string &serial) {
        return std::find(pluggedIn.begin(), pluggedIn.end(), serial) != pluggedIn.end();
    };
    for (const Event &colour : colours)
        if (!plugged(colour.serial)) Tell(colour);
    for (Event &change : changes) {
        if (change.kind == Event::Kind::Plug)
            if (mivra::TZModule *module = mivra::FindModule(change.serial + ".module")) {
                const std::string name = module->GetLogicalName();
                if (name != mivra::kInvalidText) change.name = name;
            }
        Tell(std::move(change));
    }
    for (const Event &colour : colours)
        if (plugged(colour.serial)) Tell(colour);
}

} // namespace lamps
