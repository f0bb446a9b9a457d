// One effect command as its client waits for it, the same through the program and on its
// own: starts the request's effect through the runner, follows it to its end, and makes the
// Result the tool reports (what went out, why an LED's effect ended, which lamps failed).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "effect_runner.h"
#include "lamp_ops.h"

namespace lamps {

class EffectWait {
public:
    // Finds the request's lamps and starts its effect. `started` and `over` are told once
    // each, from the event loop, never from inside the constructor: look at Started() and
    // Over() after it.
    EffectWait(EffectRunner &runner, const Request &request, std::function<void()> started = {},
               std::function<void()> over = {});
    ~EffectWait();
    EffectWait(const EffectWait &) = delete;
    EffectWait &operator=(const EffectWait &) = delete;

    // Every lamp has started or been refused.
    bool Started() const { return started_; }
    // Ended on every LED it started on (or started on none).
    bool Over() const { return over_; }
    EffectId Id() const { return id_; }
    // Its client returns once it has started (--detach).
    bool Detached() const { return request_.detach; }
    // What the client is told at the end; at the start with --detach.
    Result Outcome() const;
    // The client went (a hang-up, Ctrl-C): the effect stops and the colours before come back.
    void HangUp();

private:
    void OnStarted(const EffectStart &start);
    void OnEnded(const LedEffectEnded &ended);
    void OnOver();

    EffectRunner &runner_;
    Request request_;
    std::function<void()> tellStarted_, tellOver_;
    EffectRunner::Subscription subscription_;
    EffectId id_ = 0;
    bool constructing_ = true, started_ = false, over_ = false;
    Result found_; // what finding the lamps and starting told
    std::vector<LedEffectEnded> ended_;
    std::map<std::pair<std::string, int>, LedEffect> running_; // as each LED started
    // Events told before Start returned the id (a start that needs no further reads).
    std::vector<EffectStart> earlyStarts_;
    std::vector<LedEffectEnded> earlyEnds_;
    std::vector<EffectId> earlyOvers_;
};

} // namespace lamps
