// The one way to the lamps: starts and ends the API library's units and the hub, holds the
// library's callback slots and tells each plug, pull and value event to every listener, runs
// watch, and offers the lamp basics the window and the commands share. The window, the
// program's command server, glimberry-ctl on its own, and whatever comes next (effects, a
// bridge) all reach the lamps through it, on the one thread that uses the API library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lamp_watch.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "subscription.h"

namespace lamps {

// ---------------------------------------------------------------- the basics

// A value a lamp can have as a colour; anything else read from a lamp is no colour at all.
constexpr bool IsColour(int32_t value) {
    return value >= 0 && value <= 0xFFFFFF;
}
// LED 1 or 2 of the lamp with that serial; nullptr when the LED unit knows none.
mivra::TZColorLed *LampLed(const std::string &serial, int led);
// The same, named by the module's serial; nullptr when the serial cannot be read either.
mivra::TZColorLed *LampLed(mivra::TZModule *module, int led);
// How a lamp is listed: its serial, and its logical name in brackets when it has one (the
// name as the caller shows it).
std::string LampLabel(const std::string &serial, const std::string &name);

// LED 1's colour made the lamp's power-on colour, and the lamp told to save its settings.
struct SaveOutcome {
    enum class Step { NoLed, Unreadable, PowerOnRefused, NotSaved, Saved };
    Step step = Step::NoLed;
    int32_t rgb = 0;     // the colour read (Unreadable: what the read gave)
    std::string message; // PowerOnRefused: the lamp's or the library's reason
};
SaveOutcome SaveStartColour(mivra::TZModule *module, const std::string &serial);

// ---------------------------------------------------------------- the session

class LampSession {
public:
    // Starts the units in their order (the JSON, the API library, the LED functions). One
    // session at a time.
    LampSession();
    // Lets the library's slots go, then ends the units in reverse order. Every Subscription
    // and Watch must have ended before.
    ~LampSession();
    LampSession(const LampSession &) = delete;
    LampSession &operator=(const LampSession &) = delete;

    // The session running now, or nullptr.
    static LampSession *Running();

    // Registers the hub "usb" and switches the library's exceptions off (in every case). The
    // library's result (any non-zero one a failure), its reason in `error`.
    int Open(std::string &error);

    // What a listener is told; any of them may be empty. Plug and pull run inside
    // UpdateDeviceList, value inside HandleEvents (and the first plug listener is told every
    // module already known, at once: the library's registration walk).
    struct Listener {
        std::function<void(mivra::TZModule *)> plug, pull;
        std::function<void(mivra::TZModule *, const std::string &functionId,
                           const std::string &value)>
            value;
    };
    // Ends its listener's subscription when it goes. A listener may subscribe and
    // unsubscribe from inside a call it is told: a new one hears from the next event on.
    using Subscription = SubscriptionOf<LampSession>;
    // Listeners are told in the order they subscribed.
    Subscription Subscribe(Listener listener);

    // A running watch: colour events as the lamps announce them, and plugs and pulls found by
    // comparing the lamps listed (Compare) after `plugHeard` said something changed. Each
    // event is told with its time, a plug with the lamp's name.
    class Watch {
    public:
        ~Watch() = default;
        // Tells the lamps plugged in and pulled out since the last comparison, after the
        // colours the lamps announced before (those of a lamp just plugged after its plug).
        // Not from inside a library call: it takes the value events waiting.
        void Compare();

    private:
        friend class LampSession;
        Watch() = default;
        void Tell(Event event);
        std::function<void(const Event &)> tell_;
        LampWatch lamps_;
        Subscription subscription_;
        bool holding_ = false;    // a comparison takes the colours waiting
        std::vector<Event> held_; // what it took
    };
    std::unique_ptr<Watch> StartWatch(std::function<void(const Event &)> tell,
                                      std::function<void()> plugHeard);

    // For a test of a program whose LED unit is gone: ends that unit alone.
    void EndLedUnit() { colorLed_.reset(); }

private:
    struct Entry {
        uint64_t id;
        std::shared_ptr<const Listener> listener;
    };
    friend Subscription;
    void Unsubscribe(uint64_t id);
    void Attach(const Listener &listener);
    static void OnArrival(mivra::TZModule *module);
    static void OnRemoval(mivra::TZModule *module);
    static void OnValue(mivra::TZModule *module, const std::string &functionId,
                        const std::string &functionName, const std::string &value);
    template <typename Call> void Tell(Call call);

    [[maybe_unused]] std::optional<mivra::ZJsonUnit> zjson_;
    std::optional<mivra::MivraApiUnit> api_;
    std::optional<mivra::ColorLedUnit> colorLed_;
    std::vector<Entry> listeners_;
    uint64_t nextId_ = 1;
    int telling_ = 0;          // calls into listeners under way
    bool departed_ = false;    // a listener left while they were told
    bool registering_ = false; // the library's registration walk is under way
};

} // namespace lamps
