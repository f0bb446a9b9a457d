// The owner's side of the effect engine, written once for the program and for glimberry-ctl
// on its own: one EffectEngine driven by one Qt timer armed for its next step, told of the
// lamps pulled out, and its events told to every subscriber (the command server's waiting
// clients, watchers, the window's sliders).
//
// Runs on the thread that uses the API library, inside a Qt event loop, while a LampSession
// runs; it ends before the session. Ending it puts every colour before back.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effects.h"
#include "lamp_session.h"
#include "subscription.h"

namespace lamps {

class EffectRunner {
public:
    explicit EffectRunner(LampSession &session);
    // Stops every effect (the colours before go back) and waits for the lamps' answers.
    ~EffectRunner();
    EffectRunner(const EffectRunner &) = delete;
    EffectRunner &operator=(const EffectRunner &) = delete;

    // The runner of this process, or nullptr: the commands (a plain set, save, get, list)
    // look here for what runs.
    static EffectRunner *Current();

    // The owner's clock, in ms: the API library's tick count (the stand-in's manual clock in
    // tests).
    static int64_t Now();

    // What a subscriber hears; any of them may be empty. Told from the event loop, after the
    // engine's call is done; a subscriber may call the runner.
    struct Events {
        // A step's write went out (the window follows it, at most at the step rate).
        std::function<void(const std::string &serial, int led, const LedWrite &write)> stepped;
        std::function<void(const EffectStart &start)> started;
        std::function<void(const LedEffectEnded &ended)> ledEnded;
        std::function<void(const EffectOver &over)> over;
    };
    // Ends its subscription when it goes.
    using Subscription = SubscriptionOf<EffectRunner>;
    // Subscribers are told in the order they subscribed.
    Subscription Subscribe(Events events);

    // EffectEngine::Start at Now(), the timer armed for what follows.
    EffectStart Start(const std::vector<std::string> &serials, int led, const EffectPlan &plan,
                      const Colour &target);
    // Ends the effect on the LED (0 both) and puts its colour before back; the LEDs ended.
    int Stop(const std::string &serial, int led);
    // Ends one effect everywhere (its waiting client hung up).
    int Stop(EffectId id);
    // Ends the effect on the LED (0 both) without writing: EffectEnd::Replaced before a plain
    // set, EffectEnd::UserMoved for a user's slider move.
    int Release(const std::string &serial, int led, EffectEnd why);
    // Stops everything (the owner ends, or was told to by a signal) and waits for the answers.
    void StopAll();

    std::optional<LedEffect> Running(const std::string &serial, int led) const;
    bool AnyRunning() const;
    // What save and use-at-startup keep while an effect runs; nullopt when none runs there.
    std::optional<int32_t> ColourBefore(const std::string &serial, int led) const;

    // Runs the steps due now (the timer's work, for a test without an event loop).
    void StepNow();

private:
    class Relay;
    struct Entry {
        uint64_t id;
        std::shared_ptr<const Events> events;
    };
    void Arm();
    friend Subscription;
    void Unsubscribe(uint64_t id);
    template <typename Call> void Tell(Call call);

    std::unique_ptr<Relay> relay_;
    EffectEngine engine_;
    LampSession::Subscription pulls_;
    QTimer timer_;
    std::vector<Entry> subscribers_;
    uint64_t nextId_ = 1;
};

} // namespace lamps
