// The effect engine: fades, blinks, pulses and colours for a while on lamps' LEDs, each LED's
// colour from before put back exactly, over the API library's LED proxies alone.
//
// Its owner drives it: the program's event loop or the tool's own loop arms one timer for
// NextDue() (Step returns it too) and calls Step when it fires; the owner tells it of lamps
// pulled out (LampGone) and of a user's slider move (Release), and hears through an
// EffectListener how each effect ended. The engine never waits for a lamp's answer: a step's
// answers are read when the next request to that lamp starts, and looked at on the next call.
//
// Everything here runs on the thread that uses the API library, with its units started and
// exceptions switched off; the engine ends before the ColorLedUnit. Device work may run the
// library's callbacks, and they may call the engine again: what they change takes effect
// at once, and the listener hears of it once the outermost call is done.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour_text.h"
#include "effect_plan.h"

namespace mivra {
class TZWriteAnswer;
}

namespace lamps {

// A lamp takes one request at a time: a second write in the same call would wait for the
// first one's answer. The other LED's step goes this much later instead, in a call of its own.
constexpr int64_t kSecondWriteLagMs = kEffectStepMs / 2;
// Reading a colour before waits for the lamp's answer: one call reads at most this many lamps
// (at 2 ms an answer, under 10 ms), the next ones in the calls that follow.
constexpr size_t kStartReadsPerCall = 4;

// How an LED's effect ended.
enum class EffectEnd {
    Finished,  // its last step went out
    Stopped,   // stop: the colour before went back
    Replaced,  // another effect or a set took the LED
    UserMoved, // a user's slider move: the user's colour stays
    LampGone,  // the lamp was pulled out, or a write to it failed as on a vanished device
    Failed,    // the lamp refused a step
};

// "finished", "stopped", "replaced", "ended by a slider move", "lamp gone", "failed".
const char *EffectEndName(EffectEnd end);

// Whether a waiting tool ends with status 1 (lamp gone, failed) rather than 0.
bool EffectEndFails(EffectEnd end);

// One Start call's effect, on all the LEDs it started on.
using EffectId = uint64_t;

// An effect running on one LED.
struct LedEffect {
    EffectId id = 0;
    EffectPlan plan;
    Colour target;
    int32_t beforeHsl = 0;         // the colour before the first effect, packed HSL
    int64_t startedMs = 0;         // in the owner's clock
    std::optional<LedWrite> shown; // the last write sent, none before the first step
};

struct LedEffectEnded {
    EffectId id = 0;
    std::string serial;
    int led = 0;
    EffectKind kind = EffectKind::Set;
    EffectEnd end = EffectEnd::Finished;
    std::string message; // why, for lamp gone and failed: the lamp's or library's words
};

// An effect is over once it has ended on every LED it started on (at once when it started on
// none).
struct EffectOver {
    EffectId id = 0;
    EffectKind kind = EffectKind::Set;
    std::vector<LedEffectEnded> leds; // in the order they ended
};

struct EffectStart {
    EffectId id = 0; // 0: refused before any lamp was read
    // False while lamps remain to be read: then Step reads them, and the listener hears
    // Started once every lamp has started or been refused.
    bool complete = true;
    struct Led {
        std::string serial;
        int led = 0;
    };
    std::vector<Led> started;        // LED 1 of every lamp, then LED 2
    std::vector<std::string> errors; // one line per lamp nothing was started on
};

// What the owner hears. Called on the engine's thread, after the call that caused it has
// done its work; a listener may call the engine.
class EffectListener {
public:
    virtual ~EffectListener() = default;
    // A step's write went out to an LED (the window's sliders follow it from here).
    virtual void Stepped(const std::string &serial, int led, const LedWrite &write) {
        (void)serial, (void)led, (void)write;
    }
    // Every lamp of a Start has been read and the effect started on those that could be (the
    // moment a waiting client gets its first answer). Told for every Start that got an id.
    virtual void Started(const EffectStart &start) { (void)start; }
    virtual void LedEnded(const LedEffectEnded &ended) { (void)ended; }
    virtual void Over(const EffectOver &over) { (void)over; }
};

class EffectEngine {
public:
    explicit EffectEngine(EffectListener *listener = nullptr);
    // Reads the answers still owed (this may wait for them); nothing is put back.
    ~EffectEngine();
    EffectEngine(const EffectEngine &) = delete;
    EffectEngine &operator=(const EffectEngine &) = delete;

    void SetListener(EffectListener *listener) { listener_ = listener; }

    // Starts `plan` towards `target` on LED `led` (1 or 2; 0 both) of each lamp (by serial).
    // An LED with an effect running keeps its colour before and the effect there ends as
    // replaced; on the other LEDs the colour before is read from the lamp first,
    // kStartReadsPerCall lamps per call (the rest in the Step calls that follow). Once all are
    // read, every LED starts together, its first step at once (a lamp's second LED
    // kSecondWriteLagMs later). A lamp whose colour before cannot be read gets nothing, and a
    // line in `errors`. A plain set (IsPlainSet) or a plan CheckPlan refuses starts nothing:
    // Release, then set, is the owner's plain set.
    EffectStart Start(const std::vector<std::string> &serials, int led, const EffectPlan &plan,
                      const Colour &target, int64_t nowMs);

    // Sends the steps due by `nowMs`: every lamp's LED 1, then every lamp's LED 2, without
    // waiting for answers; one write per lamp, a lamp's second one kSecondWriteLagMs later.
    // Returns NextDue().
    std::optional<int64_t> Step(int64_t nowMs);
    // When Step is next due (at once while lamps remain to be read); nullopt when nothing runs.
    std::optional<int64_t> NextDue() const;

    // Ends the effect on LED `led` (0 both) of the lamp and puts its colour before back.
    // The number of LEDs it ended on (0: nothing ran there).
    int Stop(const std::string &serial, int led, int64_t nowMs);
    // The same for every LED of one effect (its waiting client hung up); lamps still to be
    // read are dropped, and its Over told.
    int Stop(EffectId id, int64_t nowMs);
    // The same everywhere (the owner is ending).
    int StopAll(int64_t nowMs);
    // Ends the effect on LED `led` (0 both) of the lamp without writing anything: the colour
    // that follows is someone else's (a plain set: Replaced; a slider move: UserMoved).
    int Release(const std::string &serial, int led, EffectEnd why);
    // The lamp was pulled out: its effects end, nothing is written.
    void LampGone(const std::string &serial);
    // Waits for every answer still owed, so that what was sent last has reached the lamps
    // (the owner's last act before it ends).
    void Flush();

    // The effect running on that LED, if any.
    std::optional<LedEffect> Running(const std::string &serial, int led) const;
    bool AnyRunning() const;
    // The colour before of an LED with an effect running (what save and use-at-startup keep),
    // packed HSL; nullopt when none runs there.
    std::optional<int32_t> ColourBefore(const std::string &serial, int led) const;

private:
    struct Owed; // a write whose answer is still to be looked at
    struct Run;  // one LED's effect
    struct Group;
    struct Pending; // a Start whose lamps are being read

    bool ReadSome(Pending &pending);
    void Launch(Pending &pending, int64_t nowMs);
    Run *Find(const std::string &serial, int led) const;
    void Send(Run &run, LedWrite write);
    void LookAtAnswers();
    void End(Run &run, EffectEnd end, const std::string &message = {});
    void EndLamp(const std::string &serial, EffectEnd end, const std::string &message);
    void Advance(const std::vector<Run *> &due, int64_t nowMs);
    void Tidy();
    struct Call; // the depth of calls in progress; the outermost tidies up and tells
    struct Told; // one thing the listener is to hear

    EffectListener *listener_ = nullptr;
    std::vector<std::unique_ptr<Run>> runs_;     // ended ones go when the outermost call ends
    std::deque<std::unique_ptr<Owed>> draining_; // answers of runs that have ended
    std::vector<std::unique_ptr<Group>> groups_;
    std::deque<std::unique_ptr<Pending>> pending_;
    std::deque<std::unique_ptr<Told>> told_;
    EffectId nextId_ = 1;
    int depth_ = 0;
};

} // namespace lamps
