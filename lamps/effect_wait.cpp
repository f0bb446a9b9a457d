// An effect command followed from its start to its end, and its Result.
#include "effect_wait.h"

namespace lamps {

// Starts an effect command and follows it to its end for Outcome to report. The constructor finds
// the lamps, subscribes and then starts the effect; events with its id go to OnStarted, OnEnded
// and OnOver, which fill found_, running_ and ended_. Events told before the id is known wait in
// the early lists and are replayed once it is. The two callbacks are not called during
// construction, so an effect that has started or ended by then has to be noticed from the object's
// state. HangUp stops an effect that is not over yet.
EffectWait::EffectWait(EffectRunner &runner, const Request &request, std::function<void()> started,
                       std::function<void()> over)
    : runner_(runner), request_(request), tellStarted_(std::move(started)),
      tellOver_(std::move(over)) {
    const std::vector<std::string> serials = FindLamps(request, found_);
    // With no lamp or no colour there is nothing to follow: the wait counts as started and over,
    // and Outcome reports what FindLamps left in found_.
    if (serials.empty() || !request.colour) {
        started_ = over_ = true;
        constructing_ = false;
        return;
    }
    // The engine may tell a start and even an end inside Start, before its id is known.
    subscription_ = runner_.Subscribe({.stepped = {},
                                       .started =
                                           [this](const EffectStart &s) {
                                               // An id of 0 means that Start has not returned yet.
                                               // Events of other effects may be put aside here as
                                               // well; the replay below picks out its own by id.
                                               if (id_ == 0)
                                                   earlyStarts_.push_back(s);
                                               else if (s.id == id_)
                                                   OnStarted(s);
                                           },
                                       .ledEnded =
                                           [this](const LedEffectEnded &e) {
                                               if (id_ == 0)
                                                   earlyEnds_.push_back(e);
                                               else if (e.id == id_)
                                                   OnEnded(e);
                                           },
                                       .over =
                                           [this](const EffectOver &o) {
                                               if (id_ == 0)
                                                   earlyOvers_.push_back(o.id);
                                               else if (o.id == id_)
                                                   OnOver();
                                           }});
    const EffectStart start =
        runner_.Start(serials, request.led, PlanOf(request), request.colour->colour);
    id_ = start.id;
    if (id_ == 0) {
        // No effect came of it, so OnStarted will not run and the errors are taken over here.
        for (const std::string &error : start.errors)
            found_.errors.push_back(error);
        if (!start.errors.empty()) found_.status = kFailed;
        started_ = over_ = true;
    } else {
        // Replayed as starts, then ends, then overs, because OnStarted has to record the LEDs and
        // OnOver closes the subscription.
        for (const EffectStart &s : earlyStarts_)
            if (s.id == id_) OnStarted(s);
        for (const LedEffectEnded &e : earlyEnds_)
            if (e.id == id_) OnEnded(e);
        for (EffectId o : earlyOvers_)
            if (o == id_) OnOver();
    }
    earlyStarts_.clear();
    earlyEnds_.clear();
    earlyOvers_.clear();
    // Cleared after the replay, so that neither callback reaches the owner while its object is
    // still being built.
    constructing_ = false;
}

EffectWait::~EffectWait() = default;

void EffectWait::OnStarted(const EffectStart &start) {
    // The first start counts; a repeated one would add its errors twice.
    if (started_) return;
    started_ = true;
    for (const std::string &error : start.errors)
        found_.errors.push_back(error);
    if (!start.errors.empty()) found_.status = kFailed;
    // The plan and colours are copied while the LED still runs, because Outcome needs them after
    // the end. An LED that Running no longer knows gets no entry.
    for (const EffectStart::Led &led : start.started)
        if (const std::optional<LedEffect> running = runner_.Running(led.serial, led.led))
            running_[{led.serial, led.led}] = *running;
    if (!constructing_ && tellStarted_) tellStarted_();
}

void EffectWait::OnEnded(const LedEffectEnded &ended) {
    ended_.push_back(ended);
}

void EffectWait::OnOver() {
    // Guards against telling the owner twice.
    if (over_) return;
    over_ = true;
    // This can run inside the subscription's own callback. Tell holds a shared copy of the
    // callbacks, so dropping the subscription here does not destroy the function being run.
    subscription_.Reset();
    if (!constructing_ && tellOver_) tellOver_();
}

void EffectWait::HangUp() {
    // An id of 0 is the mark of no effect, and after the end there is nothing left to stop.
    if (id_ != 0 && !over_) runner_.Stop(id_);
}

namespace {

const char *Attribute(const LedWrite &write) {
    return write.attribute == LedWrite::Attribute::Rgb ? "rgbColor" : "hslColor";
}

// How an LED's effect ended, as the line about it says.
std::string EndText(const char *kind, EffectEnd end) {
    // A std::string, because two character pointers cannot be joined with +.
    const std::string k = kind;
    switch (end) {
    case EffectEnd::Finished:
        return k + " finished";
    case EffectEnd::Stopped:
        return k + " stopped; the colour before is back";
    case EffectEnd::Replaced:
        return k + " replaced by another command";
    case EffectEnd::UserMoved:
        return k + " ended by a slider move; the user's colour stays";
    case EffectEnd::LampGone:
        return k + " ended: the lamp is gone";
    case EffectEnd::Failed:
        return k + " failed";
    }
    return k;
}

} // namespace

Result EffectWait::Outcome() const {
    // Works on a copy, so asking again does not repeat the notes and errors.
    Result result = found_;
    // A detached command reports at once, without waiting for ends. If it is already over, the
    // full report below is made even so.
    if (request_.detach && !over_) {
        // Without a recorded LED nothing is known to go on, and the note would mislead.
        if (!running_.empty())
            result.notes.push_back(std::string(CommandName(request_.command)) +
                                   " goes on in the program; 'glimberry-ctl stop' ends it");
        return result;
    }
    // One line per lamp and way of ending, its LEDs together, in the order they ended.
    struct Line {
        std::string serial;
        EffectEnd end;
        std::string message;
        std::string leds;
    };
    std::vector<Line> lines;
    for (const LedEffectEnded &e : ended_) {
        const auto it = running_.find({e.serial, e.led});
        // A finished LED is reported as a write and gets no line. One that finished without an
        // entry in running_ has no plan to work from and falls through to a line of text.
        if (e.end == EffectEnd::Finished && it != running_.end()) {
            // Worked out from the recorded plan, not from the steps heard: a set without a hold
            // gives the target, while a blink gives the colour before, as hslColor.
            const LedWrite last =
                FinalWrite(it->second.plan, it->second.beforeHsl, it->second.target);
            result.written.push_back({e.serial, e.led, Attribute(last), last.value});
            continue;
        }
        bool joined = false;
        // Lines stay unique in serial, end and message, so at most one can match and the loop
        // needs no break. When LEDs 1 and 2 of one lamp are both stopped, they share a line
        // reading "LED 1, 2".
        for (Line &line : lines)
            if (line.serial == e.serial && line.end == e.end && line.message == e.message) {
                line.leds += ", " + std::to_string(e.led);
                joined = true;
            }
        if (!joined) lines.push_back({e.serial, e.end, e.message, "LED " + std::to_string(e.led)});
    }
    for (const Line &line : lines) {
        // The kind comes from the request, so LEDs without an entry in running_ are named the same
        // way.
        std::string text = Shown(line.serial) + ": " + line.leds + ": " +
                           EndText(EffectKindName(PlanOf(request_).kind), line.end);
        if (!line.message.empty()) text += " (" + Shown(line.message) + ")";
        // One failing line is enough to fail the whole result; the other lines still go out as
        // notes.
        if (EffectEndFails(line.end)) {
            result.status = kFailed;
            result.errors.push_back(text);
        } else {
            result.notes.push_back(text);
        }
    }
    return result;
}

} // namespace lamps
