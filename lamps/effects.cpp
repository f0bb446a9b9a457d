// The effect engine: each LED's effect stepped from the owner's timer, its writes sent
// without waiting, its answers looked at later, its end told once.
#include "effects.h"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "message_text.h"
#include "mivra_api.h"
#include "mivra_colorled.h"

namespace lamps {

namespace {

// Serials and the library's own messages go through here before they become part of an error line
// or an end message, with 256 handed on as the limit.
std::string Shown(const std::string &text) {
    return messagetext::Printable(text, {.max = 256});
}

// LED 0 stands for both, so 0 gives {1, 2} and 2 gives {2}. The number is not checked: Start
// refuses one out of range beforehand, and in Stop and Release such a number simply finds no run.
std::vector<int> LedsOf(int led) {
    return led == 0 ? std::vector<int>{1, 2} : std::vector<int>{led};
}

} // namespace

// The proxy gets `answer` by reference and fills it in after the call has returned, so an Owed
// must keep its address: the queues hold unique_ptrs and pass on the pointer, never the object.
// Serial and LED are repeated here because the run may be gone when the answer is looked at.
struct EffectEngine::Owed {
    std::string serial;
    int led = 0;
    LedWrite write;
    // LookAtAnswers sends a substitute for a refused RGB write only when this is set; a refused
    // step in mid-run is made good by the next step instead.
    bool last = false; // the run's final write
    mivra::TZWriteAnswer answer;
};

// A run that ends is only marked `ended` and stays in runs_ until Tidy, so a Run pointer held
// across a device write still points to a run, but `ended` must be looked at again after each
// write.
struct EffectEngine::Run {
    EffectId id = 0;
    std::string serial;
    int led = 0;
    mivra::TZColorLed *proxy = nullptr; // the unit's, which outlives the engine
    EffectPlan plan;
    EffectColours colours;
    int64_t startedMs = 0;
    int64_t dueMs = 0;
    int64_t heldUntilMs = 0; // its lamp had a write in the call it was due in
    // What was really sent: the HSL substitute, not the RGB asked for, once rgbRefused is set.
    std::optional<LedWrite> shown;
    bool rgbRefused = false; // the lamp takes no RGB write: its nearest HSL instead
    bool ended = false;
    std::deque<std::unique_ptr<Owed>> owed;
};

// One Start's effect over all its LEDs. `running` begins at the number of LEDs and End counts it
// down; the EffectOver is queued when it reaches 0.
struct EffectEngine::Group {
    EffectId id = 0;
    EffectKind kind = EffectKind::Set;
    size_t running = 0;
    std::vector<LedEffectEnded> leds;
};

// Events are copied into told_ while the engine works and told from Tidy, so the listener never
// sees runs_ or groups_ half changed.
struct EffectEngine::Told {
    struct Stepped {
        std::string serial;
        int led;
        LedWrite write;
    };
    std::variant<Stepped, EffectStart, LedEffectEnded, EffectOver> what;
};

// Each public method that changes runs holds one of these. Nested calls, from a library callback
// or from StopAll into Stop, only raise the depth; the one that brings it back to 0 frees what has
// ended and tells the listener.
struct EffectEngine::Call {
    explicit Call(EffectEngine &e) : engine(e) { ++engine.depth_; }
    ~Call() {
        if (--engine.depth_ == 0) engine.Tidy();
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    EffectEngine &engine;
};

const char *EffectEndName(EffectEnd end) {
    switch (end) {
    case EffectEnd::Finished:
        return "finished";
    case EffectEnd::Stopped:
        return "stopped";
    case EffectEnd::Replaced:
        return "replaced";
    case EffectEnd::UserMoved:
        return "ended by a slider move";
    case EffectEnd::LampGone:
        return "lamp gone";
    case EffectEnd::Failed:
        return "failed";
    }
    // Reached only by a value that is none of the enumerators.
    return "failed";
}

bool EffectEndFails(EffectEnd end) {
    return end == EffectEnd::LampGone || end == EffectEnd::Failed;
}

EffectEngine::EffectEngine(EffectListener *listener) : listener_(listener) {}

// Defined here because the unique_ptr members can only be destroyed where Run, Owed, Group,
// Pending and Told are complete types.
EffectEngine::~EffectEngine() = default;

// Passes over ended runs still waiting for Tidy. There is at most one match, since Launch ends the
// old run on an LED before it adds the new one.
EffectEngine::Run *EffectEngine::Find(const std::string &serial, int led) const {
    for (const std::unique_ptr<Run> &run : runs_)
        if (!run->ended && run->led == led && run->serial == serial) return run.get();
    return nullptr;
}

// Holds its own copies of the plan and target, since the reading may go on in Step calls long
// after Start has returned to its caller.
struct EffectEngine::Pending {
    EffectStart out;
    std::vector<std::string> toRead; // in the order named, each once
    size_t read = 0;
    int led = 0;
    EffectPlan plan;
    Colour target;
    struct Pick {
        std::string serial;
        int led;
        mivra::TZColorLed *proxy;
        EffectColours colours;
    };
    std::vector<Pick> picks;
    bool done = false; // launched or dropped; it goes when the outermost call ends
    int64_t askedMs = 0;
};

EffectStart EffectEngine::Start(const std::vector<std::string> &serials, int led,
                                const EffectPlan &plan, const Colour &target, int64_t nowMs) {
    // The refusals below return with id 0 and queue nothing, so the listener hears neither Started
    // nor Over for them.
    Call call(*this);
    EffectStart refused;
    if (IsPlainSet(plan)) {
        refused.errors.push_back("a set without --fade or --for is no effect");
        return refused;
    }
    if (std::string error = CheckPlan(plan); !error.empty()) {
        refused.errors.push_back(error);
        return refused;
    }
    if (led < 0 || led > mivra::kLampLedCount) {
        refused.errors.push_back("there is no LED " + std::to_string(led));
        return refused;
    }
    LookAtAnswers();
    auto pending = std::make_unique<Pending>();
    // The id is taken only after every check has passed; nextId_ begins at 1, which leaves 0 to
    // mean refused.
    pending->out.id = nextId_++;
    // A serial named twice counts once: A, B, A becomes A, B. Otherwise the second entry would
    // replace the first one's effect within the same launch.
    for (const std::string &serial : serials)
        if (std::find(pending->toRead.begin(), pending->toRead.end(), serial) ==
            pending->toRead.end())
            pending->toRead.push_back(serial);
    pending->led = led;
    pending->askedMs = nowMs;
    pending->plan = plan;
    pending->target = target;
    Pending &p = *pending;
    // Queued before the first read, because a read may run callbacks, and a LampGone or Stop
    // called from there must find this Start in pending_.
    pending_.push_back(std::move(pending));
    // Up to kStartReadsPerCall lamps may launch right here. With nine lamps to read, four are read
    // now, four in the next Step, and the last one in the Step after, which then launches all
    // nine. `done` is looked at again because a callback may have settled this Start during the
    // reads.
    if (ReadSome(p) && !p.done) Launch(p, nowMs);
    // Copied out now: once done, the Pending is freed when `call` goes at the end of this method.
    EffectStart out = p.out;
    out.complete = p.done;
    return out;
}

// Reads the next lamps' colours before; true once every lamp has been read.
bool EffectEngine::ReadSome(Pending &pending) {
    size_t reads = 0;
    while (!pending.done && pending.read < pending.toRead.size() && reads < kStartReadsPerCall) {
        const std::string serial = pending.toRead[pending.read++];
        // A lamp is taken whole or not at all. If LED 1 can be read and LED 2 cannot, this list is
        // dropped and neither LED starts.
        std::vector<Pending::Pick> mine;
        std::string why;
        bool asked = false; // one answer gives both LEDs
        for (int l : LedsOf(pending.led)) {
            mivra::TZColorLed *proxy = mivra::FindColorLed(mivra::LampLedName(serial, l));
            if (proxy == nullptr) {
                why = "the API library is not started";
                break;
            }
            // The lamp shows a step of the running effect now, so its present colour would be the
            // wrong one to go back to. The last field stays empty because Launch fills it from
            // what the old effect shows at that moment.
            if (const Run *run = Find(serial, l)) {
                // The colour before stays the one from before the first effect.
                mine.push_back({serial, l, proxy, {run->colours.beforeHsl, pending.target, {}}});
                continue;
            }
            asked = true;
            // Today's colour, from the lamp: a value kept from an earlier answer would be a
            // guess. What the proxy held stays when the lamp does not answer.
            const int32_t kept = proxy->hslColor;
            // The expired cache and the invalid value make the getter ask the lamp and keep a
            // failed read from passing for the old colour.
            proxy->CacheExpiration = 0;
            proxy->hslColor = mivra::kInvalidInt;
            int32_t hsl = mivra::kInvalidInt;
            try {
                hsl = proxy->GetHslColor();
            } catch (const mivra::zAPI_Exception &) {
                hsl = mivra::kInvalidInt;
            }
            // A packed colour has 24 bits, so anything outside 0 to 0xFFFFFF counts as unread; 0
            // itself is a colour like any other.
            if (hsl < 0 || hsl > 0xFFFFFF) {
                // Put back only if the field is still invalid; a value that arrived meanwhile is
                // newer than `kept`.
                if (proxy->hslColor == mivra::kInvalidInt) proxy->hslColor = kept;
                why = "LED " + std::to_string(l) + "'s colour cannot be read";
                if (!proxy->LastErrorMessage.empty())
                    why += " (" + Shown(proxy->LastErrorMessage) + ")";
                break;
            }
            mine.push_back({serial, l, proxy, {hsl, pending.target, std::nullopt}});
        }
        // The limit counts lamps that were asked, failed ones included. Lamps whose wanted LEDs
        // all run an effect cost no read and do not use it up.
        if (asked) ++reads;
        if (!why.empty()) {
            pending.out.errors.push_back(Shown(serial) + ": nothing started: " + why);
            continue;
        }
        pending.picks.insert(pending.picks.end(), mine.begin(), mine.end());
    }
    // Also true for an empty list, which Launch then ends at once, and after a callback has set
    // `done`; so callers test `done` as well.
    return pending.read == pending.toRead.size();
}

// Every LED read starts now, together.
void EffectEngine::Launch(Pending &pending, int64_t nowMs) {
    // Set first, because the writes in Advance may run callbacks: a nested Step must not launch
    // this Start again, and a nested Stop by id must go on to its runs.
    pending.done = true;
    pending.out.complete = true;
    // Two lamps on both LEDs come as A1, A2, B1, B2 and leave as A1, B1, A2, B2, so the first
    // writes go to different lamps. The started list and runs_ take the same order.
    std::stable_sort(pending.picks.begin(), pending.picks.end(),
                     [](const Pending::Pick &a, const Pending::Pick &b) { return a.led < b.led; });
    std::vector<Run *> fresh;
    if (!pending.picks.empty()) {
        // The group must exist before the first step goes out, since a write that fails there ends
        // its run through End, which looks the group up by id.
        auto group = std::make_unique<Group>();
        group->id = pending.out.id;
        group->kind = pending.plan.kind;
        group->running = pending.picks.size();
        groups_.push_back(std::move(group));
    }
    for (Pending::Pick &pick : pending.picks) {
        // Looked up afresh, since an effect may have begun or ended on this LED after its lamp was
        // read.
        if (Run *old = Find(pick.serial, pick.led)) {
            // From the colour the replaced effect shows now.
            pick.colours.beforeHsl = old->colours.beforeHsl;
            if (old->shown && old->shown->attribute == LedWrite::Attribute::Rgb)
                pick.colours.shownRgb = old->shown->value;
            else if (old->shown)
                pick.colours.shownRgb = LampHslToRgb(old->shown->value);
            // Ended before the new run is added, which keeps one live run per LED. It also puts
            // the old effect's end ahead of the new one's Started in told_.
            End(*old, EffectEnd::Replaced);
        }
        auto run = std::make_unique<Run>();
        run->id = pending.out.id;
        run->serial = pick.serial;
        run->led = pick.led;
        run->proxy = pick.proxy;
        run->plan = pending.plan;
        run->colours = pick.colours;
        run->startedMs = nowMs;
        run->dueMs = nowMs;
        fresh.push_back(run.get());
        runs_.push_back(std::move(run));
        pending.out.started.push_back({pick.serial, pick.led});
    }
    // Queued before Advance, so the listener hears Started before any Stepped or LedEnded of this
    // effect.
    auto told = std::make_unique<Told>();
    told->what = pending.out;
    told_.push_back(std::move(told));
    if (pending.picks.empty()) {
        // Started nowhere: over at once, so that every Start's Over comes.
        auto over = std::make_unique<Told>();
        over->what = EffectOver{pending.out.id, pending.plan.kind, {}};
        told_.push_back(std::move(over));
    }
    Advance(fresh, nowMs);
}

std::optional<int64_t> EffectEngine::Step(int64_t nowMs) {
    {
        // The inner block ends this call before NextDue is asked, so the time returned already
        // counts what Tidy removed and what the listener started or stopped.
        Call call(*this);
        LookAtAnswers();
        // One batch of reads per call, the oldest Start first.
        for (const std::unique_ptr<Pending> &p : pending_)
            if (!p->done) {
                // The loop must be left after this: callbacks during the reads or the launch may
                // add to pending_, which invalidates its iterators.
                if (ReadSome(*p) && !p->done) Launch(*p, nowMs);
                break;
            }
        // Gathered before anything is sent, since a callback during a write may add to runs_ while
        // it would be walked.
        std::vector<Run *> due;
        for (const std::unique_ptr<Run> &run : runs_)
            if (!run->ended && std::max(run->dueMs, run->heldUntilMs) <= nowMs)
                due.push_back(run.get());
        // Every lamp's LED 1, then every lamp's LED 2: each lamp answers one write while the
        // others are sent.
        std::stable_sort(due.begin(), due.end(),
                         [](const Run *a, const Run *b) { return a->led < b->led; });
        Advance(due, nowMs);
    }
    return NextDue();
}

// Sends at most one write per lamp. With A1, B1 and A2 due at 1000, A1 and B1 go out and A2 is
// held until 1000 + kSecondWriteLagMs; its colour is worked out then, for that later time. Callers
// pass LED 1 runs first.
void EffectEngine::Advance(const std::vector<Run *> &due, int64_t nowMs) {
    std::unordered_set<std::string> written;
    written.reserve(due.size());
    for (Run *run : due) {
        if (run->ended) continue; // ended by a callback meanwhile
        if (!written.insert(run->serial).second) {
            run->heldUntilMs = nowMs + kSecondWriteLagMs;
            continue;
        }
        // The step follows from the time since the start, not from the step before, so a late call
        // lands where the effect should be by now.
        const EffectStep step = EffectAt(run->plan, run->colours, nowMs - run->startedMs);
        Send(*run, step.write);
        if (run->ended) continue;
        if (!step.nextMs) {
            // Marked before End, which moves the queue to draining_. The queue can be empty if a
            // callback has already looked at the answer.
            if (!run->owed.empty()) run->owed.back()->last = true;
            End(*run, EffectEnd::Finished);
            continue;
        }
        // Counted from the start, so lateness does not add up: with a start at 1000 and nextMs 40
        // the next step is due at 1040, even if this one went out at 1015.
        run->dueMs = run->startedMs + *step.nextMs;
    }
}

std::optional<int64_t> EffectEngine::NextDue() const {
    for (const std::unique_ptr<Pending> &p : pending_)
        if (!p->done) return p->askedMs; // already due
    std::optional<int64_t> next;
    for (const std::unique_ptr<Run> &run : runs_)
        if (!run->ended) {
            // The later of the two holds: due at 1000 but held until 1020 gives 1020. An old hold
            // needs no clearing, as dueMs soon passes it.
            const int64_t due = std::max(run->dueMs, run->heldUntilMs);
            if (!next || due < *next) next = due;
        }
    return next;
}

void EffectEngine::Send(Run &run, LedWrite write) {
    if (run.ended) return;
    mivra::TZColorLed *proxy = run.proxy;
    if (write.attribute == LedWrite::Attribute::Rgb && run.rgbRefused)
        write = {LedWrite::Attribute::Hsl, NearestLampHsl(write.value)};
    auto owed = std::make_unique<Owed>();
    owed->serial = run.serial;
    owed->led = run.led;
    owed->write = write;
    Owed *sent = owed.get(); // stays where it is, also should a callback end the run
    // Queued before the write goes out, so that a callback which ends the run takes this entry
    // along to draining_ with the others.
    run.owed.push_back(std::move(owed));
    mivra::ResultCode result = 0;
    try {
        result = write.attribute == LedWrite::Attribute::Rgb
                     ? proxy->SetRgbColor(write.value, sent->answer)
                     : proxy->SetHslColor(write.value, sent->answer);
    } catch (const mivra::zAPI_Exception &e) {
        result = e.ErrorType;
    }
    // An error here is about the device, not the colour, so both LEDs of the lamp end, whichever
    // effects they belong to.
    if (mivra::IsError(result)) {
        EndLamp(run.serial, EffectEnd::LampGone, Shown(sent->answer.Message));
        return;
    }
    // A callback ended the run during the write; a Stepped queued now would reach the listener
    // after the LED's end.
    if (run.ended) return;
    run.shown = write;
    auto told = std::make_unique<Told>();
    told->what = Told::Stepped{run.serial, run.led, write};
    told_.push_back(std::move(told));
}

void EffectEngine::LookAtAnswers() {
    for (size_t i = 0; i < runs_.size(); ++i) {
        Run &run = *runs_[i];
        // Answers are looked at in the order sent, up to the first one still open. EndLamp below
        // may end this very run, which also stops the loop.
        while (!run.ended && !run.owed.empty() && run.owed.front()->answer.Answered()) {
            const std::unique_ptr<Owed> owed = std::move(run.owed.front());
            run.owed.pop_front();
            const mivra::TZWriteAnswer &answer = owed->answer;
            if (answer.Result == 0) continue;
            // A lamp that refuses RGB has not failed: the run goes on in HSL. The same code for an
            // HSL write leaves nothing to fall back on and ends the lamp's effects as failed.
            if (answer.Result == mivra::kDeviceRefused &&
                owed->write.attribute == LedWrite::Attribute::Rgb) {
                run.rgbRefused = true; // the next step goes as the lamp's own HSL
                continue;
            }
            const std::string why = Shown(answer.Message);
            if (answer.Result == mivra::kDeviceRefused)
                EndLamp(run.serial, EffectEnd::Failed, "the lamp refused a step: " + why);
            else
                EndLamp(run.serial, EffectEnd::LampGone, why);
        }
    }
    if (depth_ > 1) return; // a callback's call: the outer one still holds these
    // Retries are gathered apart, because adding to draining_ inside the loop would invalidate
    // `it`.
    std::vector<std::unique_ptr<Owed>> again;
    for (auto it = draining_.begin(); it != draining_.end();) {
        Owed &owed = **it;
        if (!owed.answer.Answered()) {
            ++it;
            continue;
        }
        // A set's last RGB write that the lamp did not take: its nearest colour, as a plain
        // set gives it, unless the LED has moved on.
        if (owed.last && owed.answer.Result == mivra::kDeviceRefused &&
            owed.write.attribute == LedWrite::Attribute::Rgb &&
            Find(owed.serial, owed.led) == nullptr) {
            if (mivra::TZColorLed *proxy =
                    mivra::FindColorLed(mivra::LampLedName(owed.serial, owed.led))) {
                // `last` stays false on the retry, so a refusal of the HSL write is not tried
                // again. The listener is not told of this write.
                auto retry = std::make_unique<Owed>();
                retry->serial = owed.serial;
                retry->led = owed.led;
                retry->write = {LedWrite::Attribute::Hsl, NearestLampHsl(owed.write.value)};
                Owed *sent = retry.get();
                again.push_back(std::move(retry));
                try {
                    proxy->SetHslColor(sent->write.value, sent->answer);
                } catch (const mivra::zAPI_Exception &) {
                }
            }
        }
        it = draining_.erase(it);
    }
    for (std::unique_ptr<Owed> &owed : again)
        draining_.push_back(std::move(owed));
}

// Writes nothing to the lamp and does nothing on a run already ended, so callers may call it after
// a Send that has ended the run itself. Open answers move to draining_, where later calls look at
// them.
void EffectEngine::End(Run &run, EffectEnd end, const std::string &message) {
    if (run.ended) return;
    run.ended = true;
    for (std::unique_ptr<Owed> &owed : run.owed)
        draining_.push_back(std::move(owed));
    run.owed.clear();
    LedEffectEnded ended{run.id, run.serial, run.led, run.plan.kind, end, message};
    auto told = std::make_unique<Told>();
    told->what = ended;
    told_.push_back(std::move(told));
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        Group &group = **it;
        if (group.id != run.id) continue;
        group.leds.push_back(std::move(ended));
        // The LED's own end is already queued, so Over always follows the last LedEnded. The erase
        // invalidates `group` and `it`, hence the break right after.
        if (--group.running == 0) {
            auto over = std::make_unique<Told>();
            over->what = EffectOver{group.id, group.kind, std::move(group.leds)};
            told_.push_back(std::move(over));
            groups_.erase(it);
        }
        break;
    }
}

void EffectEngine::EndLamp(const std::string &serial, EffectEnd end, const std::string &message) {
    for (size_t i = 0; i < runs_.size(); ++i)
        if (!runs_[i]->ended && runs_[i]->serial == serial) End(*runs_[i], end, message);
}

int EffectEngine::Stop(const std::string &serial, int led, int64_t nowMs) {
    (void)nowMs;
    Call call(*this);
    LookAtAnswers();
    int stopped = 0;
    for (int l : LedsOf(led)) {
        Run *run = Find(serial, l);
        if (run == nullptr) continue;
        // Counted before the write: if the write fails, Send ends the run as lamp gone, the End
        // below does nothing, and the LED still counts.
        ++stopped;
        // Both LEDs are written in this one call, without the lag Advance keeps, so with LED 0 the
        // second write may wait for the lamp's first answer.
        Send(*run, {LedWrite::Attribute::Hsl, run->colours.beforeHsl});
        if (!run->owed.empty()) run->owed.back()->last = true;
        End(*run, EffectEnd::Stopped);
    }
    return stopped;
}

int EffectEngine::Stop(EffectId id, int64_t nowMs) {
    Call call(*this);
    for (const std::unique_ptr<Pending> &p : pending_) {
        if (p->done || p->out.id != id) continue;
        // No LED has started yet, so there is no colour to put back and the result is 0. The
        // client still hears Started, with the reason in its errors, and then an Over with no
        // LEDs.
        p->done = true;
        p->out.complete = true;
        p->out.started.clear();
        p->out.errors.push_back("stopped before every lamp was read");
        auto started = std::make_unique<Told>();
        started->what = p->out;
        told_.push_back(std::move(started));
        auto over = std::make_unique<Told>();
        over->what = EffectOver{id, p->plan.kind, {}};
        told_.push_back(std::move(over));
        return 0;
    }
    // Serial and LED are copied first, because the writes in Stop may run callbacks that change
    // runs_.
    std::vector<std::pair<std::string, int>> leds;
    for (const std::unique_ptr<Run> &run : runs_)
        if (!run->ended && run->id == id) leds.emplace_back(run->serial, run->led);
    int stopped = 0;
    for (const auto &[serial, led] : leds)
        stopped += Stop(serial, led, nowMs);
    return stopped;
}

int EffectEngine::StopAll(int64_t nowMs) {
    // Holding a call here makes each Stop below a nested one, so the listener hears of the ends
    // only after the last LED has been written.
    Call call(*this);
    std::vector<std::pair<std::string, int>> leds;
    for (const std::unique_ptr<Run> &run : runs_)
        if (!run->ended) leds.emplace_back(run->serial, run->led);
    // LED 1 of every lamp, then LED 2, as every step goes.
    std::stable_sort(leds.begin(), leds.end(),
                     [](const auto &a, const auto &b) { return a.second < b.second; });
    int stopped = 0;
    for (const auto &[serial, led] : leds)
        stopped += Stop(serial, led, nowMs);
    return stopped;
}

// Steps already sent may still be answered later. Since `last` is not set on them, a refused RGB
// step is not followed by an HSL write over the colour that comes next.
int EffectEngine::Release(const std::string &serial, int led, EffectEnd why) {
    Call call(*this);
    int released = 0;
    for (int l : LedsOf(led))
        if (Run *run = Find(serial, l)) {
            End(*run, why);
            ++released;
        }
    return released;
}

void EffectEngine::LampGone(const std::string &serial) {
    Call call(*this);
    for (const std::unique_ptr<Pending> &p : pending_) {
        if (p->done) continue;
        const size_t before = p->picks.size();
        // Lamps already read but not yet launched are taken out here, with one error line even if
        // both LEDs were picked. EndLamp then sees to those with effects running.
        std::erase_if(p->picks, [&](const Pending::Pick &pick) { return pick.serial == serial; });
        if (p->picks.size() != before)
            p->out.errors.push_back(Shown(serial) + ": nothing started: the lamp was pulled out");
    }
    EndLamp(serial, EffectEnd::LampGone, "the lamp was pulled out");
}

void EffectEngine::Flush() {
    Call call(*this);
    // Collected before waiting, as the callbacks run while waiting may move entries from a run to
    // draining_.
    std::vector<Owed *> owed;
    for (const std::unique_ptr<Run> &run : runs_)
        for (const std::unique_ptr<Owed> &o : run->owed)
            owed.push_back(o.get());
    for (const std::unique_ptr<Owed> &o : draining_)
        owed.push_back(o.get());
    // Nothing owed is freed before the outermost call ends, so these stay valid throughout.
    for (Owed *o : owed)
        mivra::AwaitAnswer(o->answer);
    LookAtAnswers();
}

// A copy as of this moment; later steps do not show in it.
std::optional<LedEffect> EffectEngine::Running(const std::string &serial, int led) const {
    const Run *run = Find(serial, led);
    if (run == nullptr) return std::nullopt;
    return LedEffect{run->id,        run->plan, run->colours.target, run->colours.beforeHsl,
                     run->startedMs, run->shown};
}

// A Start whose lamps are still being read does not count here, though NextDue already gives a
// time for it.
bool EffectEngine::AnyRunning() const {
    return std::any_of(runs_.begin(), runs_.end(), [](const auto &run) { return !run->ended; });
}

std::optional<int32_t> EffectEngine::ColourBefore(const std::string &serial, int led) const {
    const Run *run = Find(serial, led);
    if (run == nullptr) return std::nullopt;
    return run->colours.beforeHsl;
}

// Runs only at depth 0, when no engine method still holds a Run or Pending pointer from before.
// Ended runs go first, so a listener that asks the engine sees only live ones.
void EffectEngine::Tidy() {
    std::erase_if(runs_, [](const std::unique_ptr<Run> &run) { return run->ended; });
    std::erase_if(pending_, [](const std::unique_ptr<Pending> &p) { return p->done; });
    // The listener may call the engine; what that adds is told in its turn.
    while (!told_.empty()) {
        // Taken off the queue before it is told: a listener that calls the engine sets off a
        // nested Tidy, which tells the rest of the queue before it returns. This entry is then not
        // told twice and lives until its listener is done.
        const std::unique_ptr<Told> told = std::move(told_.front());
        told_.pop_front();
        if (listener_ == nullptr) continue;
        if (const auto *s = std::get_if<Told::Stepped>(&told->what))
            listener_->Stepped(s->serial, s->led, s->write);
        else if (const auto *st = std::get_if<EffectStart>(&told->what))
            listener_->Started(*st);
        else if (const auto *e = std::get_if<LedEffectEnded>(&told->what))
            listener_->LedEnded(*e);
        else if (const auto *o = std::get_if<EffectOver>(&told->what))
            listener_->Over(*o);
    }
}

} // namespace lamps
