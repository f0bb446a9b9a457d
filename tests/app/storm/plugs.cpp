// The storm's devices coming and going: plugs, unplugs and power cycles, and the timer's
// ticks through which the window notices them.
#include "storm.h"

#include <QTimer>
#include <algorithm>

namespace storm {

// Only pool devices missing from the bus are candidates, and each choice uses its own number from
// the action, so a replayed step with the same bus plugs the same device. r[0] picks the device,
// r[1] and r[2] the hub, r[3] the name.
void Storm::DoPlug(const Action &a) {
    std::vector<const PoolDevice *> out;
    const std::vector<std::string> plugged = Plugged();
    for (const PoolDevice &d : pool_)
        if (std::find(plugged.begin(), plugged.end(), d.serial) == plugged.end()) out.push_back(&d);
    if (out.empty()) {
        Log("plug: everything is plugged");
        return;
    }
    const PoolDevice &d = *out[a.r[0] % out.size()];
    std::vector<std::string> hubs;
    for (const std::string &s : plugged)
        if (const PoolDevice *h = Device(s); h != nullptr && h->kind == DeviceKind::Hub)
            hubs.push_back(s);
    DeviceSpec spec{d.kind, d.serial, "", ""};
    // The test for an empty hub list comes first in the condition, since the modulo here would
    // otherwise divide by zero.
    if (d.kind != DeviceKind::Hub && !hubs.empty() && a.r[1] % 3 == 0)
        spec.hub = hubs[a.r[2] % hubs.size()];
    if (d.kind == DeviceKind::Lamp && a.r[3] % 4 == 0) {
        const char *const names[] = {"desk", "porch", "hall", "reading-1", "b_2"};
        // With r[3] = 0x304, the low bits pass the test for a name and 0x304 >> 8 = 3 picks
        // "reading-1".
        spec.logicalName = names[(a.r[3] >> 8) % 5];
    }
    std::string error;
    const bool ok = zapisim::plug(spec, error);
    // A refused plug leaves the bus as it was, so only success marks a change. OnUpdate clears the
    // mark.
    if (ok) changePending_ = true;
    Log("plug " + d.serial + (spec.hub.empty() ? "" : " behind " + spec.hub) +
        (spec.logicalName.empty() ? "" : " named " + spec.logicalName) +
        (ok ? "" : ": refused, " + error));
}

void Storm::DoUnplugOrCycle(const Action &a, bool cycle) {
    std::vector<std::string> plugged;
    for (const std::string &s : Plugged())
        if (Device(s) != nullptr) plugged.push_back(s);
    if (plugged.empty()) {
        Log(std::string(cycle ? "power-cycle" : "unplug") + ": nothing is plugged");
        return;
    }
    const std::string serial = plugged[a.r[0] % plugged.size()];
    std::string error;
    const bool ok = cycle ? zapisim::powerCycle(serial, error) : zapisim::unplug(serial, error);
    if (ok) changePending_ = true;
    Log(std::string(cycle ? "power-cycle " : "unplug ") + serial +
        (ok ? "" : ": refused, " + error));
}

void Storm::DoTicks(const Action &a) {
    const int ticks = 1 + static_cast<int>(a.r[0] % 12);
    int updates = 0;
    for (int i = 0; i < ticks; ++i) {
        zapisim::advanceClock(250);
        inTimer_ = true;
        // Cleared for each tick and set by OnUpdate, so several update calls within one tick,
        // those during Settle included, count as one.
        timerUpdated_ = false;
        form_->Timer1Timer(form_->Timer1);
        Settle();
        inTimer_ = false;
        if (timerUpdated_) ++updates;
    }
    timerUpdates_ += updates;
    Log(std::to_string(ticks) + " ticks, " + std::to_string(updates) + " list updates");
}

} // namespace storm
