// Where the simulated devices are: plugging, hubs, the bus's limit (descriptors.cpp: the
// descriptors handed out and the lookups by them).
#include "topology.h"

#include <algorithm>

#include "controls.h"
#include "host.h"
#include "text.h"
#include "text_rules.h"

namespace zapisim::detail {

namespace {

// LampHslToRgb converts this packed value before it is stored, so savedPowerOn holds RGB like the
// other colours of a SimLed.
constexpr int32_t kDefaultPowerOnHsl = 0x15FF80; // a warm orange

// Builds a device that is neither plugged nor booted; SetBus and Arrive do the booting. There is
// one name slot per function of the kind, in the order of FunctionsOf, and Indexed relies on that
// pairing when it reads names[i] beside functions[i]. The logical name belongs to slot 0, so a
// kind needs at least one function.
SimDevice NewSim(const DeviceSpec &spec) {
    SimDevice d;
    d.kind = spec.kind;
    d.serial = spec.serial;
    d.hub = spec.hub;
    d.names.assign(FunctionsOf(spec.kind).size(), "");
    d.names[0] = spec.logicalName;
    d.savedNames = d.names;
    if (spec.kind == DeviceKind::Lamp)
        for (SimLed &l : d.led)
            l.savedPowerOn = LampHslToRgb(kDefaultPowerOnHsl);
    return d;
}

bool InState(const std::vector<std::pair<std::string, std::string>> &state, const std::string &s) {
    return std::any_of(state.begin(), state.end(), [&](const auto &p) { return p.first == s; });
}

} // namespace

// The descriptor tables and their counters stay, and so does nextGeneration_: a note queued before
// the reset carries a generation that no later plugging gets, so StillMeant rejects it.
void BusTopology::Reset() {
    hubRegistered_ = false;
    devices_.clear();
    unplugged_.clear();
    initialOrder_.clear();
    known_.clear();
    order_.clear();
    presentBySerial_.clear();
    index_.Clear();
    changes_.clear();
}

// ---------------------------------------------------------------- what is on the bus

bool BusTopology::ValidateSpecs(const std::vector<DeviceSpec> &devices, std::string &error) const {
    if (devices.size() > kMaxBusDevices) {
        error = std::to_string(devices.size()) + " devices: a USB bus holds at most " +
                std::to_string(kMaxBusDevices) + " (hubs and the devices behind them included)";
        return false;
    }
    std::map<std::string, DeviceKind> seen;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceSpec &d = devices[i];
        const std::string where = "device " + std::to_string(i + 1) + " " + Quote(d.serial) + ": ";
        if (!ValidSerial(d.serial)) {
            error = where + std::string("the serial must have ") + kSerialRule;
            return false;
        }
        if (!textrules::ValidHeldName(d.logicalName)) {
            error = where + "the logical name must have " + textrules::kHeldNameRule;
            return false;
        }
        if (seen.count(d.serial)) {
            error = where + "the serial appears twice";
            return false;
        }
        if (!d.hub.empty()) {
            if (d.kind == DeviceKind::Hub) {
                error = where + "a hub cannot sit behind another hub";
                return false;
            }
            auto hub = seen.find(d.hub);
            if (hub == seen.end() || hub->second != DeviceKind::Hub) {
                error = where + "its hub " + Quote(d.hub) + " must be a hub listed before it";
                return false;
            }
        }
        seen[d.serial] = d.kind;
    }
    return true;
}

// Replaces the whole list, but only after validation, so a refused call leaves the previous bus as
// it was. Nothing arrives here: the devices can be looked up by serial, while descriptors and
// arrival notes come with RegisterHub, which walks initialOrder_.
bool BusTopology::SetBus(const std::vector<DeviceSpec> &devices, std::string &error) {
    if (hubRegistered_) {
        error = "setBus must come before zapiRegisterHub (use plug and unplug afterwards)";
        return false;
    }
    if (!ValidateSpecs(devices, error)) return false;
    devices_.clear();
    unplugged_.clear();
    initialOrder_.clear();
    changes_.clear();
    for (const DeviceSpec &spec : devices) {
        SimDevice d = NewSim(spec);
        d.Boot(Controls::Get().Now());
        devices_[spec.serial] = d;
        initialOrder_.push_back(spec.serial);
    }
    return true;
}

// Starts from what is present, or from the SetBus list before registration, and replays the queue
// in order. A power cycle changes nothing here because the device comes back to the same place.
// With hub H and lamp L behind it present and an unplug of H queued, the result is empty, so L may
// then be queued for a plug elsewhere.
BusTopology::Projection BusTopology::Projected() const {
    Projection state;
    if (hubRegistered_) {
        for (int32_t id : order_) {
            const Known &k = known_.at(id);
            state.emplace_back(k.serial, k.hub);
        }
    } else {
        for (const std::string &serial : initialOrder_)
            state.emplace_back(serial, devices_.at(serial).hub);
    }
    for (const QueuedChange &e : changes_) {
        if (e.kind == ChangeKind::Plug) {
            state.emplace_back(e.spec.serial, e.spec.hub);
        } else if (e.kind == ChangeKind::Unplug) {
            const std::string &s = e.spec.serial;
            // The second test drops the devices behind a removed hub, as Depart will do when the
            // change is applied.
            state.erase(
                std::remove_if(state.begin(), state.end(),
                               [&](const auto &p) { return p.first == s || p.second == s; }),
                state.end());
        }
    }
    return state;
}

// Every check runs against Projected() rather than the present bus, so a device may be plugged
// behind a hub whose own plug is still queued. True means queued only: the change is tried later
// by Apply.
bool BusTopology::Plug(const DeviceSpec &spec, std::string &error) {
    const Projection state = Projected();
    if (InState(state, spec.serial)) {
        error = spec.serial + " is already plugged";
        return false;
    }
    // Validate the spec alone, with its hub (if any) standing in front of it.
    std::vector<DeviceSpec> list;
    if (!spec.hub.empty()) {
        if (!ValidSerial(spec.hub)) {
            error = "malformed hub serial " + Quote(spec.hub);
            return false;
        }
        if (!InState(state, spec.hub)) {
            error = "hub " + spec.hub + " is not plugged";
            return false;
        }
        // The kind comes from the remembered device, then from queued plugs, where the last one
        // wins: Apply replaces a remembered device when a plug brings the same serial with another
        // kind.
        DeviceKind hubKind = DeviceKind::Hub;
        if (auto it = devices_.find(spec.hub); it != devices_.end()) hubKind = it->second.kind;
        for (const QueuedChange &e : changes_)
            if (e.kind == ChangeKind::Plug && e.spec.serial == spec.hub) hubKind = e.spec.kind;
        if (hubKind != DeviceKind::Hub) {
            error = spec.hub + " is not a hub";
            return false;
        }
        list.push_back(DeviceSpec{DeviceKind::Hub, spec.hub, "", ""});
    }
    list.push_back(spec);
    if (!ValidateSpecs(list, error)) return false;
    // The list validated above has at most two entries, so the limit of the bus has to be checked
    // here against the projected count. With 126 devices projected one more fits; with 127 it is
    // refused.
    if (state.size() >= kMaxBusDevices) {
        error = "the bus is full: a USB bus holds at most " + std::to_string(kMaxBusDevices) +
                " devices, hubs and the devices behind them included (unplug one first)";
        return false;
    }
    changes_.push_back({ChangeKind::Plug, spec});
    return true;
}

bool BusTopology::Unplug(const std::string &serial, std::string &error) {
    return QueueForPlugged(ChangeKind::Unplug, serial, error);
}

bool BusTopology::PowerCycle(const std::string &serial, std::string &error) {
    return QueueForPlugged(ChangeKind::PowerCycle, serial, error);
}

// Judged on the projected bus: a device whose plug is still queued can be unplugged, while a
// second unplug of the same serial is refused because the first already takes it away.
bool BusTopology::QueueForPlugged(ChangeKind kind, const std::string &serial, std::string &error) {
    if (!ValidSerial(serial)) {
        error = "malformed serial " + Quote(serial);
        return false;
    }
    if (!InState(Projected(), serial)) {
        error = serial + " is not plugged";
        return false;
    }
    // The kind is only a filler: for an unplug or a power cycle, Apply and Projected read nothing
    // but the serial.
    changes_.push_back({kind, DeviceSpec{DeviceKind::Lamp, serial, "", ""}});
    return true;
}

// The device stays in order_ and keeps its descriptor until Apply reaches the queued unplug. If an
// earlier change has removed it by then, Depart finds nothing and returns.
void BusTopology::Vanish(SimDevice &device) {
    device.vanished = true;
    changes_.push_back({ChangeKind::Unplug, DeviceSpec{device.kind, device.serial, "", ""}});
}

// ---------------------------------------------------------------- plugging

void BusTopology::RegisterHub() {
    if (hubRegistered_) return;
    hubRegistered_ = true;
    // ValidateSpecs put each hub ahead of its devices, so a hub has arrived by the time a device
    // behind it is reached.
    for (const std::string &serial : initialOrder_) {
        const SimDevice *sim = Device(serial);
        if (sim != nullptr && (sim->hub.empty() || PresentBySerial(sim->hub) != nullptr))
            Arrive(serial, sim->hub);
    }
}

// Does nothing for an unknown serial or one already present. The record in known_ has to exist
// before the index is filled, since the entries take their descriptor and generation from it.
void BusTopology::Arrive(const std::string &serial, const std::string &hub) {
    SimDevice *sim = Device(serial);
    if (sim == nullptr || PresentBySerial(serial) != nullptr) return;
    sim->plugged = true;
    sim->hub = hub;
    sim->Boot(Controls::Get().Now());
    sim->resume.reset();                         // any later boot is a power-on
    const int32_t id = DeviceIdFor(serial, hub); // its functions' come with the index below
    unplugged_.erase(std::remove(unplugged_.begin(), unplugged_.end(), serial), unplugged_.end());
    // Overwrites whatever record the descriptor had, which clears removing and gives a new
    // generation. Notes left from an earlier plugging of the same place then no longer match.
    const Known &known = known_[id] = Known{id, serial, hub, false, nextGeneration_++};
    order_.push_back(id);
    presentBySerial_[serial] = id;
    index_.Add(serial, Indexed(known, *sim));
    events_.QueueDevice(NoteKind::Arrival, id, known.generation);
    TellHost(Change::Plug, *sim);
    events_.Log("zapi: device " + serial + " arrived" + (hub.empty() ? "" : " behind " + hub));
}

// Marks the record as removing instead of erasing it, so KnownDevice still answers for the
// descriptor until Removed is called, while lookups by serial and of present devices stop at once.
void BusTopology::Depart(const std::string &serial) {
    const Known *k = PresentBySerial(serial);
    if (k == nullptr) return;
    const int32_t id = k->descriptor;
    // A hub takes the devices behind it along, before itself.
    std::vector<std::string> children;
    // The serials are copied first because each nested Depart erases from order_, which would
    // invalidate a loop running over it.
    for (int32_t other : order_)
        if (known_.at(other).hub == serial) children.push_back(known_.at(other).serial);
    for (const std::string &child : children)
        Depart(child);
    Known &rec = known_.at(id);
    rec.removing = true;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    presentBySerial_.erase(serial);
    index_.Remove(id);
    if (SimDevice *sim = Device(serial)) sim->plugged = false;
    unplugged_.push_back(serial);
    events_.QueueDevice(NoteKind::Removal, id, rec.generation);
    events_.Log("zapi: device " + serial + " removed");
    if (const SimDevice *sim = Device(serial)) {
        TellHost(Change::Unplug, *sim);
        TellHostLit(*sim);
    }
}

// Hands the change out by value: Apply may push replugs onto the same queue, so it must not work
// on an element still inside it.
std::optional<QueuedChange> BusTopology::TakeChange() {
    if (changes_.empty()) return std::nullopt;
    QueuedChange change = std::move(changes_.front());
    changes_.pop_front();
    return change;
}

void BusTopology::Apply(const QueuedChange &e) {
    const std::string &serial = e.spec.serial;
    switch (e.kind) {
    case ChangeKind::Plug: {
        if (!e.spec.hub.empty()) {
            const Known *hub = PresentBySerial(e.spec.hub);
            // A missing hub is only logged here, as Plug returned true to its caller when the
            // change was queued.
            if (hub == nullptr || Device(e.spec.hub)->kind != DeviceKind::Hub) {
                events_.Log("zapi: cannot plug " + serial + ": hub " + e.spec.hub +
                            " is not plugged");
                return;
            }
        }
        if (PresentBySerial(serial) != nullptr) return;
        SimDevice *sim = Device(serial);
        // A remembered device of the same kind is reused with its saved state. An unknown serial,
        // or a known one with another kind, gets a new device in its place.
        if (sim == nullptr || sim->kind != e.spec.kind) {
            SimDevice &fresh = devices_[serial] = NewSim(e.spec);
            RestoreFromHost(fresh);
            // Set after RestoreFromHost so that a name given with the plug wins. An empty name
            // means none was given and leaves the saved one alone.
            if (!e.spec.logicalName.empty()) fresh.savedNames[0] = e.spec.logicalName;
        } else if (!e.spec.logicalName.empty()) {
            sim->savedNames[0] = e.spec.logicalName;
        }
        Arrive(serial, e.spec.hub);
        if (const SimDevice *arrived = Device(serial); arrived != nullptr && arrived->plugged)
            TellHostLit(*arrived); // booted at its power-on colours
        break;
    }
    case ChangeKind::Unplug:
        Depart(serial);
        break;
    case ChangeKind::PowerCycle: {
        const Known *k = PresentBySerial(serial);
        if (k == nullptr) return;
        // Collected before Depart, which takes the hub's devices out of order_. For hub H with L1
        // and L2 the list is H, L1, L2; pushing it to the front from the back keeps that order,
        // ahead of all other queued changes, so H is present again before its devices are plugged.
        std::vector<QueuedChange> replug;
        replug.push_back({ChangeKind::Plug, DeviceSpec{Device(serial)->kind, serial, "", k->hub}});
        for (int32_t other : order_) {
            const Known &c = known_.at(other);
            if (c.hub == serial)
                replug.push_back(
                    {ChangeKind::Plug, DeviceSpec{Device(c.serial)->kind, c.serial, "", serial}});
        }
        TellHost(Change::PowerCycle, *Device(serial));
        Depart(serial);
        // The replug comes right after the removals have been delivered.
        for (auto it = replug.rbegin(); it != replug.rend(); ++it)
            changes_.push_front(*it);
        break;
    }
    }
}

// An arrival lapses once its device is being removed, while the removal still counts. With
// generation 5 plugged and then removed, only the removal note passes; after a replug as
// generation 6, neither note of generation 5 does.
bool BusTopology::StillMeant(const DeviceNote &note) const {
    const Known *known = KnownDevice(note.descriptor);
    if (known == nullptr || known->generation != note.generation) return false;
    return note.kind == NoteKind::Removal || !known->removing;
}

// The generation and the removing mark are both checked so that a late removal cannot erase the
// record of a newer plugging.
void BusTopology::Removed(const DeviceNote &note) {
    auto it = known_.find(note.descriptor);
    if (it != known_.end() && it->second.generation == note.generation && it->second.removing) {
        known_.erase(it);
        ForgetOldUnplugged();
    }
}

// Drops the longest unplugged devices until the limit is met. It stops at the first whose removal
// is still owed, even if later ones could go; the next Removed that erases a record tries again.
void BusTopology::ForgetOldUnplugged() {
    while (unplugged_.size() > kMaxRememberedUnplugged) {
        const std::string serial = unplugged_.front();
        // Its removal not yet delivered: its descriptor must still answer.
        for (const auto &[id, k] : known_)
            if (k.serial == serial) return;
        unplugged_.pop_front();
        const auto sim = devices_.find(serial);
        // Read before the device is erased, since the clean-up below depends on it.
        const bool hub = sim != devices_.end() && sim->second.kind == DeviceKind::Hub;
        if (sim != devices_.end()) devices_.erase(sim);
        // Its places, and the places behind it when it was a hub, are retired with it; the
        // counters never go back, so their descriptors never name anything again.
        auto retired = [&](const std::string &s, const std::string &h) {
            return s == serial || (hub && h == serial);
        };
        // Keys sort by serial first, so for a plain device the matching entries form one run
        // starting at lower_bound. A hub can also be the second part of any key, so the whole map
        // is scanned.
        for (auto it = hub ? deviceIds_.begin() : deviceIds_.lower_bound({serial, ""});
             it != deviceIds_.end() && (hub || it->first.first == serial);)
            it = retired(it->first.first, it->first.second) ? deviceIds_.erase(it) : std::next(it);
        for (auto it = hub ? functionIds_.begin() : functionIds_.lower_bound({serial, "", ""});
             it != functionIds_.end() && (hub || std::get<0>(it->first) == serial);) {
            if (retired(std::get<0>(it->first), std::get<1>(it->first))) {
                // Has to come before the erase below, which invalidates the iterator holding the
                // function number.
                functionKeys_.erase(it->second);
                it = functionIds_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace zapisim::detail
