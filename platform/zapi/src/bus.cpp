// The Bus singleton: devices, descriptors, bus events, notifications, lookups, requests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bus.h"

namespace zapisim::detail {

namespace {

constexpr int32_t kDefaultPowerOnHsl = 0x15FF80; // a warm orange
// A minute per answer is already far past every request's timeout.
constexpr uint32_t kMaxLatencyMs = 60000;

std::optional<uint32_t> ParseLatency(const std::string &text) {
    if (text.empty() || text.size() > 9) return std::nullopt; // no overflow below
    uint32_t ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + uint32_t(c - '0');
    }
    if (ms > kMaxLatencyMs) return std::nullopt;
    return ms;
}

void PutU16(unsigned char *p, uint16_t v) {
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t(v >> 8);
}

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

} // namespace

namespace {
Host *installedHost = nullptr;
} // namespace

Host *InstalledHost() {
    return installedHost;
}

void InstallHost(Host *host) {
    installedHost = host;
}

Bus &Bus::Get() {
    static Bus bus;
    return bus;
}

void Bus::Reset() {
    // Descriptor registries are kept: descriptors are stable for the process lifetime.
    sims_.clear();
    unplugged_.clear();
    initialOrder_.clear();
    known_.clear();
    order_.clear();
    presentBySerial_.clear();
    index_.Clear();
    events_.clear();
    notes_.clear();
    values_.clear();
    requests_.clear();
    logCb_ = nullptr;
    arrivalCb_ = removalCb_ = changeCb_ = nullptr;
    valueCb_ = nullptr;
    deviceLock_ = functionLock_ = 0;
    initialized_ = hubRegistered_ = busSetByTest_ = false;
    thrown_ = Thrown{};
}

bool Bus::ReleaseLock(Lock lock) {
    int &depth = Depth(lock);
    if (depth <= 0) return false;
    --depth;
    return true;
}

void Bus::Log(const std::string &line) {
    if (logCb_ != nullptr) Call("log callback", logCb_, line.c_str());
}

void Bus::NoteThrown(const char *which, const char *what) noexcept {
    if (thrown_.set) return; // the first says most
    thrown_.set = true;
    thrown_.what.Compose({"the ", which, " threw, the exception was dropped: ", what});
}

SimDevice *Bus::Sim(const std::string &serial) {
    auto it = sims_.find(serial);
    return it == sims_.end() ? nullptr : &it->second;
}

const SimDevice *Bus::Device(const std::string &serial) const {
    auto it = sims_.find(serial);
    return it == sims_.end() ? nullptr : &it->second;
}

void Bus::Restore(SimDevice &device) {
    if (Host *host = InstalledHost())
        if (auto saved = host->Restore(device.serial, device.kind)) device.Restore(*saved);
}

void Bus::Tell(Change change, const SimDevice &device, size_t function) {
    if (Host *host = InstalledHost()) host->Changed(change, device, function);
}

// ---------------------------------------------------------------- configuration

bool Bus::ValidateSpecs(const std::vector<DeviceSpec> &devices, std::string &error) const {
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
            error = where + "the serial must have 1 to 19 characters of A-Z a-z 0-9 -";
            return false;
        }
        if (!ValidLogicalName(d.logicalName)) {
            error = where + "the logical name must have 0 to 19 characters of A-Z a-z 0-9 _ -";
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

bool Bus::SetBus(const std::vector<DeviceSpec> &devices, std::string &error, bool byTest) {
    if (hubRegistered_) {
        error = "setBus must come before zapiRegisterHub (use plug and unplug afterwards)";
        return false;
    }
    if (!ValidateSpecs(devices, error)) return false;
    sims_.clear();
    unplugged_.clear();
    initialOrder_.clear();
    events_.clear();
    for (const DeviceSpec &spec : devices) {
        SimDevice d = NewSim(spec);
        d.Boot(Now());
        sims_[spec.serial] = d;
        initialOrder_.push_back(spec.serial);
    }
    if (byTest) busSetByTest_ = true;
    return true;
}

std::vector<std::pair<std::string, std::string>> Bus::Projected() const {
    std::vector<std::pair<std::string, std::string>> state;
    if (hubRegistered_) {
        for (int32_t id : order_) {
            const Known &k = known_.at(id);
            state.emplace_back(k.serial, k.hub);
        }
    } else {
        for (const std::string &serial : initialOrder_)
            state.emplace_back(serial, sims_.at(serial).hub);
    }
    for (const BusEvent &e : events_) {
        if (e.kind == BusEventKind::Plug) {
            state.emplace_back(e.spec.serial, e.spec.hub);
        } else if (e.kind == BusEventKind::Unplug) {
            const std::string &s = e.spec.serial;
            state.erase(
                std::remove_if(state.begin(), state.end(),
                               [&](const auto &p) { return p.first == s || p.second == s; }),
                state.end());
        }
    }
    return state;
}

namespace {
bool InState(const std::vector<std::pair<std::string, std::string>> &state, const std::string &s) {
    return std::any_of(state.begin(), state.end(), [&](const auto &p) { return p.first == s; });
}
} // namespace

bool Bus::Plug(const DeviceSpec &spec, std::string &error) {
    const auto state = Projected();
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
        DeviceKind hubKind = DeviceKind::Hub;
        if (auto it = sims_.find(spec.hub); it != sims_.end()) hubKind = it->second.kind;
        for (const BusEvent &e : events_)
            if (e.kind == BusEventKind::Plug && e.spec.serial == spec.hub) hubKind = e.spec.kind;
        if (hubKind != DeviceKind::Hub) {
            error = spec.hub + " is not a hub";
            return false;
        }
        list.push_back(DeviceSpec{DeviceKind::Hub, spec.hub, "", ""});
    }
    list.push_back(spec);
    if (!ValidateSpecs(list, error)) return false;
    if (state.size() >= kMaxBusDevices) {
        error = "the bus is full: a USB bus holds at most " + std::to_string(kMaxBusDevices) +
                " devices, hubs and the devices behind them included (unplug one first)";
        return false;
    }
    events_.push_back({BusEventKind::Plug, spec});
    return true;
}

bool Bus::Unplug(const std::string &serial, std::string &error) {
    return QueueForPlugged(BusEventKind::Unplug, serial, error);
}

bool Bus::PowerCycle(const std::string &serial, std::string &error) {
    return QueueForPlugged(BusEventKind::PowerCycle, serial, error);
}

bool Bus::QueueForPlugged(BusEventKind kind, const std::string &serial, std::string &error) {
    if (!ValidSerial(serial)) {
        error = "malformed serial " + Quote(serial);
        return false;
    }
    if (!InState(Projected(), serial)) {
        error = serial + " is not plugged";
        return false;
    }
    events_.push_back({kind, DeviceSpec{DeviceKind::Lamp, serial, "", ""}});
    return true;
}

// ---------------------------------------------------------------- descriptors

int32_t Bus::DeviceIdFor(const std::string &serial, const std::string &hub) {
    auto [it, added] = deviceIds_.try_emplace({serial, hub}, nextDeviceId_);
    if (added) ++nextDeviceId_;
    return it->second;
}

int32_t Bus::FunctionIdFor(const std::string &serial, const std::string &hub,
                           const std::string &id) {
    auto key = std::make_tuple(serial, hub, id);
    auto [it, added] = functionIds_.try_emplace(key, nextFunctionId_);
    if (added) {
        functionKeys_[nextFunctionId_] = key;
        ++nextFunctionId_;
    }
    return it->second;
}

const Known *Bus::PresentByDescriptor(int32_t device) const {
    auto it = known_.find(device);
    if (it == known_.end() || it->second.removing) return nullptr;
    return &it->second;
}

const Known *Bus::PresentBySerial(const std::string &serial) const {
    auto it = presentBySerial_.find(serial);
    return it == presentBySerial_.end() ? nullptr : &known_.at(it->second);
}

std::vector<IndexedFunction> Bus::Indexed(const Known &k, const SimDevice &sim) {
    const auto &functions = FunctionsOf(sim.kind);
    std::vector<IndexedFunction> out;
    out.reserve(functions.size());
    for (size_t i = 0; i < functions.size(); ++i)
        out.push_back({functions[i].id, functions[i].cls, sim.names[i],
                       Place{k.gen, uint32_t(i), k.descriptor,
                             FunctionIdFor(k.serial, k.hub, functions[i].id)}});
    return out;
}

void Bus::Renamed(const SimDevice &sim) {
    if (const Known *k = PresentBySerial(sim.serial)) index_.Rename(sim.serial, Indexed(*k, sim));
}

bool Bus::ResolveFunction(int32_t function, const Known *&known, SimDevice *&sim, size_t &index) {
    auto key = functionKeys_.find(function);
    if (key == functionKeys_.end()) return false;
    const auto &[serial, hub, id] = key->second;
    auto dev = deviceIds_.find({serial, hub});
    if (dev == deviceIds_.end()) return false;
    known = PresentByDescriptor(dev->second);
    if (known == nullptr) return false;
    sim = Sim(serial);
    if (sim == nullptr) return false;
    const auto &functions = FunctionsOf(sim->kind);
    for (index = 0; index < functions.size(); ++index)
        if (id == functions[index].id) return true;
    return false;
}

// ---------------------------------------------------------------- plugging

void Bus::Arrive(const std::string &serial, const std::string &hub) {
    SimDevice *sim = Sim(serial);
    if (sim == nullptr || PresentBySerial(serial) != nullptr) return;
    sim->plugged = true;
    sim->hub = hub;
    sim->Boot(Now());
    sim->resume.reset();                         // any later boot is a power-on
    const int32_t id = DeviceIdFor(serial, hub); // its functions' come with the index below
    unplugged_.erase(std::remove(unplugged_.begin(), unplugged_.end(), serial), unplugged_.end());
    const Known &known = known_[id] = Known{id, serial, hub, false, nextGen_++};
    order_.push_back(id);
    presentBySerial_[serial] = id;
    index_.Add(serial, Indexed(known, *sim));
    notes_.push_back({NoteKind::Arrival, id, known_[id].gen});
    Tell(Change::Plug, *sim);
    Log("zapi: device " + serial + " arrived" + (hub.empty() ? "" : " behind " + hub));
}

void Bus::Depart(const std::string &serial) {
    const Known *k = PresentBySerial(serial);
    if (k == nullptr) return;
    const int32_t id = k->descriptor;
    // A hub takes the devices behind it along, before itself.
    std::vector<std::string> children;
    for (int32_t other : order_)
        if (known_.at(other).hub == serial) children.push_back(known_.at(other).serial);
    for (const std::string &child : children)
        Depart(child);
    Known &rec = known_.at(id);
    rec.removing = true;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    presentBySerial_.erase(serial);
    index_.Remove(id);
    if (SimDevice *sim = Sim(serial)) sim->plugged = false;
    unplugged_.push_back(serial);
    notes_.push_back({NoteKind::Removal, id, rec.gen});
    Log("zapi: device " + serial + " removed");
    if (const SimDevice *sim = Sim(serial)) {
        Tell(Change::Unplug, *sim);
        TellLit(*sim);
    }
}

void Bus::TellLit(const SimDevice &device) {
    if (device.kind != DeviceKind::Lamp) return;
    if (Host *host = InstalledHost()) host->Lit(device);
}

void Bus::ApplyEvent(const BusEvent &e) {
    const std::string &serial = e.spec.serial;
    switch (e.kind) {
    case BusEventKind::Plug: {
        if (!e.spec.hub.empty()) {
            const Known *hub = PresentBySerial(e.spec.hub);
            if (hub == nullptr || Sim(e.spec.hub)->kind != DeviceKind::Hub) {
                Log("zapi: cannot plug " + serial + ": hub " + e.spec.hub + " is not plugged");
                return;
            }
        }
        if (PresentBySerial(serial) != nullptr) return;
        SimDevice *sim = Sim(serial);
        if (sim == nullptr || sim->kind != e.spec.kind) {
            SimDevice &fresh = sims_[serial] = NewSim(e.spec);
            Restore(fresh);
            if (!e.spec.logicalName.empty()) fresh.savedNames[0] = e.spec.logicalName;
        } else if (!e.spec.logicalName.empty()) {
            sim->savedNames[0] = e.spec.logicalName;
        }
        Arrive(serial, e.spec.hub);
        if (const SimDevice *arrived = Sim(serial); arrived != nullptr && arrived->plugged)
            TellLit(*arrived); // booted at its power-on colours
        break;
    }
    case BusEventKind::Unplug:
        Depart(serial);
        break;
    case BusEventKind::PowerCycle: {
        const Known *k = PresentBySerial(serial);
        if (k == nullptr) return;
        std::vector<BusEvent> replug;
        replug.push_back({BusEventKind::Plug, DeviceSpec{Sim(serial)->kind, serial, "", k->hub}});
        for (int32_t other : order_) {
            const Known &c = known_.at(other);
            if (c.hub == serial)
                replug.push_back(
                    {BusEventKind::Plug, DeviceSpec{Sim(c.serial)->kind, c.serial, "", serial}});
        }
        Tell(Change::PowerCycle, *Sim(serial));
        Depart(serial);
        // The replug comes right after the removals have been delivered.
        for (auto it = replug.rbegin(); it != replug.rend(); ++it)
            events_.push_front(*it);
        break;
    }
    }
}

void Bus::Deliver(const Note &note) {
    auto it = known_.find(note.descriptor);
    if (it == known_.end() || it->second.gen != note.gen) return;
    zapiDeviceCallback cb = note.kind == NoteKind::Arrival   ? arrivalCb_
                            : note.kind == NoteKind::Removal ? removalCb_
                                                             : changeCb_;
    if (note.kind != NoteKind::Removal && it->second.removing) return;
    ++deviceLock_;
    if (cb != nullptr)
        Call(note.kind == NoteKind::Arrival   ? "device arrival callback"
             : note.kind == NoteKind::Removal ? "device removal callback"
                                              : "device change callback",
             cb, note.descriptor);
    --deviceLock_;
    if (note.kind == NoteKind::Removal) {
        it = known_.find(note.descriptor);
        if (it != known_.end() && it->second.gen == note.gen && it->second.removing) {
            known_.erase(it);
            ForgetOldUnplugged();
        }
    }
}

void Bus::ForgetOldUnplugged() {
    while (unplugged_.size() > kMaxRememberedUnplugged) {
        const std::string serial = unplugged_.front();
        // Its removal not yet delivered: its descriptor must still answer.
        for (const auto &[id, k] : known_)
            if (k.serial == serial) return;
        unplugged_.pop_front();
        const auto sim = sims_.find(serial);
        const bool hub = sim != sims_.end() && sim->second.kind == DeviceKind::Hub;
        if (sim != sims_.end()) sims_.erase(sim);
        // Its places, and the places behind it when it was a hub, are retired with it; the
        // counters never go back, so their descriptors never name anything again.
        auto retired = [&](const std::string &s, const std::string &h) {
            return s == serial || (hub && h == serial);
        };
        for (auto it = hub ? deviceIds_.begin() : deviceIds_.lower_bound({serial, ""});
             it != deviceIds_.end() && (hub || it->first.first == serial);)
            it = retired(it->first.first, it->first.second) ? deviceIds_.erase(it) : std::next(it);
        for (auto it = hub ? functionIds_.begin() : functionIds_.lower_bound({serial, "", ""});
             it != functionIds_.end() && (hub || std::get<0>(it->first) == serial);) {
            if (retired(std::get<0>(it->first), std::get<1>(it->first))) {
                functionKeys_.erase(it->second);
                it = functionIds_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void Bus::UpdateDeviceList() {
    if (!hubRegistered_) return;
    // Callbacks may call back in (even this function): take one item at a time.
    for (;;) {
        if (!notes_.empty()) {
            const Note note = notes_.front();
            notes_.pop_front();
            Deliver(note);
        } else if (!events_.empty()) {
            const BusEvent event = events_.front();
            events_.pop_front();
            ApplyEvent(event);
        } else {
            break;
        }
    }
}

void Bus::DeliverValues() {
    while (!values_.empty()) {
        const ValueNote v = values_.front();
        values_.pop_front();
        const Known *known;
        SimDevice *sim;
        size_t index;
        if (!ResolveFunction(v.function, known, sim, index)) continue;
        zapiFunctionUpdateCallback cb = valueCb_;
        ++functionLock_;
        if (cb != nullptr)
            Call("function value callback", cb, v.function, v.value ? v.value->c_str() : nullptr);
        --functionLock_;
    }
}

bool Bus::NotifyValue(const std::string &hardwareId, std::optional<std::string> value,
                      std::string &error) {
    const size_t dot = hardwareId.find('.');
    const std::string serial = hardwareId.substr(0, dot);
    const Known *k = PresentBySerial(serial);
    if (dot == std::string::npos || k == nullptr) {
        error = "no plugged device for " + Quote(hardwareId) + " (expected SERIAL.functionId)";
        return false;
    }
    const std::string id = hardwareId.substr(dot + 1);
    for (const FunctionDef &f : FunctionsOf(Sim(serial)->kind)) {
        if (id == f.id) {
            values_.push_back({FunctionIdFor(serial, k->hub, id), std::move(value)});
            return true;
        }
    }
    error = serial + " has no function " + Quote(id);
    return false;
}

// ---------------------------------------------------------------- init and hub

Err Bus::Init() {
    if (initialized_) return {};
    const bool programRun = !busSetByTest_;
    std::vector<DeviceSpec> devices = defaultBus();
    if (programRun) {
        const auto malformed = [](const std::string &message) -> Err {
            std::fprintf(stderr, "zapi: %s\n", message.c_str());
            return {ZAPI_CONFIG_ERROR, message};
        };
        if (const char *env = std::getenv("ZAPI_SIM_DEVICES")) {
            std::string reason;
            auto parsed = parseBus(env, reason);
            if (!parsed) return malformed("ZAPI_SIM_DEVICES is malformed: " + reason);
            devices = *parsed;
        }
        std::optional<uint32_t> latency;
        if (const char *env = std::getenv("ZAPI_SIM_LATENCY_MS")) {
            latency = ParseLatency(env);
            if (!latency)
                return malformed("ZAPI_SIM_LATENCY_MS is malformed: " + Quote(env) +
                                 " is not a whole number of milliseconds from 0 to " +
                                 std::to_string(kMaxLatencyMs));
        }
        std::string reason;
        if (!SetBus(devices, reason, false)) return {ZAPI_CONFIG_ERROR, reason};
        if (latency) Controls::Get().SetLatencyForAll(*latency);
    }
    // The lamps' own memory wins over the names of the start-up description; a lamp left
    // powered by an earlier program still shows its colours.
    Host *host = InstalledHost();
    if (host != nullptr) host->Configure(programRun);
    for (auto &[serial, sim] : sims_) {
        if (host == nullptr) break;
        const std::optional<SavedSettings> saved = host->Restore(serial, sim.kind);
        if (saved) sim.Restore(*saved);
        sim.resume = host->KeptColours(serial, sim.kind);
        if (saved || sim.resume) sim.Boot(Now());
    }
    initialized_ = true;
    if (host != nullptr) host->Started(programRun);
    return {};
}

Err Bus::RegisterHub(const std::string &url) {
    if (FoldCase(url) != "usb")
        return {ZAPI_UNSUPPORTED_HUB,
                "hub URL " + Quote(url) + " is not supported: only \"usb\" exists"};
    if (hubRegistered_) return {};
    hubRegistered_ = true;
    for (const std::string &serial : initialOrder_) {
        const SimDevice *sim = Sim(serial);
        if (sim != nullptr && (sim->hub.empty() || PresentBySerial(sim->hub) != nullptr))
            Arrive(serial, sim->hub);
    }
    return {};
}

// ---------------------------------------------------------------- lookups

Err Bus::GetDeviceInfo(int32_t device, unsigned char *info) {
    auto it = known_.find(device);
    if (it == known_.end())
        return {ZAPI_DEVICE_NOT_FOUND,
                "no plugged device has descriptor " + std::to_string(device)};
    const SimDevice &d = *Sim(it->second.serial);
    std::memset(info, 0, ZAPI_DEVINFO_SIZE);
    PutU16(info + ZAPI_DEVINFO_VENDORID_OFS, kVendorId);
    PutU16(info + ZAPI_DEVINFO_PRODUCTID_OFS, ProductId(d.kind));
    PutU16(info + ZAPI_DEVINFO_DEVRELEASE_OFS, kProductRelease);
    WriteText(reinterpret_cast<char *>(info + ZAPI_DEVINFO_LOGICALNAME_OFS),
              ZAPI_DEVINFO_LOGICALNAME_SIZE, d.names[0]);
    WriteText(reinterpret_cast<char *>(info + ZAPI_DEVINFO_PRODUCTNAME_OFS),
              ZAPI_DEVINFO_PRODUCTNAME_SIZE, ProductName(d.kind));
    WriteText(reinterpret_cast<char *>(info + ZAPI_DEVINFO_SERIAL_OFS), ZAPI_DEVINFO_SERIAL_SIZE,
              d.serial);
    WriteText(reinterpret_cast<char *>(info + ZAPI_DEVINFO_FIRMWARE_OFS),
              ZAPI_DEVINFO_FIRMWARE_SIZE, kFirmware);
    info[ZAPI_DEVINFO_BEACON_OFS] = uint8_t(d.beacon ? 1 : 0);
    return {};
}

Err Bus::GetFunction(const std::string &cls, const std::string &name, int32_t &out) {
    using Key = FunctionIndex::Key;
    // Exact spelling first, then ignoring letter case; within each, by serial, by the function's
    // own logical name, by the device's logical name. "DEVICE.FUNCTION" names a function of one
    // device, by its id or its logical name; a bare device names its first function of the class.
    struct Pass {
        Key key;
        bool wholeDevice;
    };
    static constexpr Pass kDotted[] = {{Key::SerialFunction, false},
                                       {Key::DeviceNameFunction, false}};
    static constexpr Pass kPlain[] = {
        {Key::Serial, true}, {Key::FunctionName, false}, {Key::DeviceName, true}};
    const bool dotted = name.find('.') != std::string::npos;
    const Place *miss = nullptr;
    bool missWholeDevice = false;
    for (bool noCase : {false, true}) {
        for (const Pass &pass :
             dotted ? std::span<const Pass>(kDotted) : std::span<const Pass>(kPlain)) {
            if (const Place *hit = index_.First(pass.key, noCase, name, &cls)) {
                out = hit->function;
                return {};
            }
            // Of what matches the name but not the class, the first one found tells why.
            if (miss == nullptr && (miss = index_.First(pass.key, noCase, name, nullptr)))
                missWholeDevice = pass.wholeDevice;
        }
    }
    if (miss != nullptr) {
        const Known &k = known_.at(miss->device);
        const FunctionDef &f = FunctionsOf(Sim(k.serial)->kind)[miss->index];
        return {ZAPI_FUNCTION_NOT_FOUND,
                missWholeDevice
                    ? k.serial + " has no function of class " + Quote(cls)
                    : k.serial + "." + f.id + " is of class " + f.cls + ", not " + Quote(cls)};
    }
    return {ZAPI_FUNCTION_NOT_FOUND,
            "no plugged function of class " + Quote(cls) + " is named " + Quote(name)};
}

Err Bus::FunctionsByClass(const std::string &cls, int32_t previous, int32_t *out, size_t capacity,
                          size_t &following) {
    const std::vector<Place> &all = index_.OfClass(cls);
    auto start = all.begin();
    if (previous != 0) {
        const Known *k;
        SimDevice *sim;
        size_t index;
        if (ResolveFunction(previous, k, sim, index) && cls == FunctionsOf(sim->kind)[index].cls)
            start = std::lower_bound(all.begin(), all.end(),
                                     Place{k->gen, uint32_t(index), k->descriptor, previous});
        if (start == all.end() || start->function != previous)
            return {ZAPI_FUNCTION_NOT_FOUND, "descriptor " + std::to_string(previous) +
                                                 " is no plugged function of class " + Quote(cls)};
        ++start;
    }
    following = size_t(all.end() - start);
    for (size_t i = 0; i < std::min(capacity, following); ++i)
        out[i] = start[long(i)].function;
    return {};
}

Err Bus::FunctionInfo(int32_t function, FunctionView &out) {
    const Known *k;
    SimDevice *sim;
    size_t index;
    if (!ResolveFunction(function, k, sim, index))
        return {ZAPI_FUNCTION_NOT_FOUND,
                "no plugged function has descriptor " + std::to_string(function)};
    out.device = k->descriptor;
    out.serial = sim->serial;
    out.id = FunctionsOf(sim->kind)[index].id;
    out.name = sim->names[index];
    out.value = Advertised(*sim, index);
    return {};
}

Err Bus::DevicePath(int32_t device, std::string &root, std::string &path) {
    const Known *k = PresentByDescriptor(device);
    if (k == nullptr)
        return {ZAPI_DEVICE_NOT_FOUND,
                "no plugged device has descriptor " + std::to_string(device)};
    if (k->hub.empty()) {
        root = k->serial;
        path = "/";
    } else {
        root = k->hub;
        path = "/bySerial/" + k->serial + "/";
    }
    return {};
}

std::vector<std::string> Bus::PluggedSerials() const {
    std::vector<std::string> out;
    for (int32_t id : order_)
        out.push_back(known_.at(id).serial);
    return out;
}

std::vector<std::string> Bus::AllSerials() const {
    std::vector<std::string> out = PluggedSerials();
    for (const auto &[serial, sim] : sims_)
        if (PresentBySerial(serial) == nullptr) out.push_back(serial);
    return out;
}

std::optional<LampState> Bus::Lamp(const std::string &serial) const {
    auto it = sims_.find(serial);
    if (it == sims_.end() || it->second.kind != DeviceKind::Lamp) return std::nullopt;
    const SimDevice &d = it->second;
    LampState s;
    s.serial = d.serial;
    s.logicalName = d.names[0];
    s.plugged = PresentBySerial(serial) != nullptr;
    for (int i = 0; i < 2; ++i) {
        s.led[i].hslColor = d.led[i].hsl;
        s.led[i].rgbColor = d.led[i].rgb;
        s.led[i].rgbColorAtPowerOn = d.led[i].powerOn;
        s.led[i].logicalName = d.names[size_t(i) + 1];
        s.savedRgbColorAtPowerOn[i] = d.led[i].savedPowerOn;
    }
    s.savedLogicalName = d.savedNames[0];
    s.saveCount = d.saveCount;
    return s;
}

// ---------------------------------------------------------------- requests

Err Bus::RequestOpen(const std::string &root, uint32_t &id) {
    const Known *k = PresentBySerial(root);
    if (k == nullptr) return {ZAPI_DEVICE_NOT_FOUND, "no plugged device " + Quote(root)};
    if (!k->hub.empty())
        return {ZAPI_DEVICE_NOT_FOUND,
                root + " sits behind hub " + k->hub + ": open its requests on the hub"};
    if (Sim(root)->vanished) return {ZAPI_DEVICE_NOT_FOUND, "device " + root + " has vanished"};
    Request r;
    r.root = root;
    r.start = Now();
    r.target = k->descriptor;
    r.targetGen = k->gen;
    r.targetSerial = root;
    id = nextRequest_++;
    if (nextRequest_ == 0) nextRequest_ = 1;
    requests_[id] = std::move(r);
    return {};
}

namespace {
Err BadHandle() {
    return {ZAPI_INVALID_HANDLE, "the request handle is not open"};
}
} // namespace

void Bus::HandleRequest(Request &r) {
    const size_t end = r.written.find("\r\n\r\n");
    const std::string text = r.written.substr(0, end + 4);
    r.complete = true;
    r.start = Now();
    // Request line: METHOD TARGET VERSION
    const std::string line = text.substr(0, text.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string path =
        sp1 == std::string::npos
            ? ""
            : line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    const std::string version = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);

    std::string answering = r.root;
    const Known *rootKnown = PresentBySerial(r.root);
    if (rootKnown != nullptr && Sim(r.root)->kind == DeviceKind::Hub &&
        path.rfind("/bySerial/", 0) == 0) {
        const size_t slash = path.find('/', 10);
        const std::string serial =
            path.substr(10, slash == std::string::npos ? std::string::npos : slash - 10);
        const Known *child = PresentBySerial(serial);
        if (child != nullptr && child->hub == r.root) {
            answering = serial;
            path = slash == std::string::npos ? "/" : path.substr(slash);
            r.target = child->descriptor;
            r.targetGen = child->gen;
        }
    }
    r.targetSerial = answering;
    const RequestSettings settings = Controls::Get().TakeRequest(answering, text);
    r.firstByteMs = settings.firstByteMs;
    r.bytesPerMs = settings.bytesPerMs;
    r.fault = settings.fault;
    if (r.fault && r.fault->first == RequestFault::Stall) return; // never answers
    if (settings.raw) {
        r.answer = *settings.raw;
        return;
    }
    SimDevice *sim = Sim(answering);
    if (sim == nullptr || method != "GET" || version.rfind("HTTP/", 0) != 0)
        r.answer = "HTTP/1.1 404 Not Found\r\n\r\n";
    else
        r.answer = Answer(*sim, path);
}

Err Bus::RequestWrite(uint32_t id, const char *data, size_t length) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return BadHandle();
    Request &r = it->second;
    const Known *k = PresentBySerial(r.root);
    if (k == nullptr || Sim(r.root)->vanished)
        return {ZAPI_IO_ERROR, "device " + r.root + " is gone"};
    if (r.complete) return {}; // the device reads no more after the empty line
    r.written.append(data, length);
    if (r.written.find("\r\n\r\n") != std::string::npos) HandleRequest(r);
    return {};
}

Err Bus::RequestRead(uint32_t id, char *buffer, size_t max, int32_t &count) {
    count = 0;
    auto it = requests_.find(id);
    if (it == requests_.end()) return BadHandle();
    Request &r = it->second;
    const uint64_t now = Now();
    const uint64_t elapsed = now >= r.start ? now - r.start : 0;
    const std::string timeoutText =
        "no answer from " + r.targetSerial + " within " + std::to_string(kRequestTimeoutMs) + " ms";
    if (!r.complete) {
        if (elapsed >= kRequestTimeoutMs) return {ZAPI_TIMEOUT, timeoutText};
        return {};
    }
    // Bytes arrived so far by the latency model.
    size_t arrived = r.answer.size();
    if (r.firstByteMs > 0 || r.bytesPerMs > 0) {
        if (elapsed < r.firstByteMs)
            arrived = 0;
        else if (r.bytesPerMs > 0)
            arrived = size_t(
                std::min<uint64_t>(r.answer.size(), (elapsed - r.firstByteMs + 1) * r.bytesPerMs));
    }
    size_t limit = r.answer.size();
    if (r.fault)
        limit = r.fault->first == RequestFault::Stall ? 0 : std::min(limit, r.fault->second);
    const size_t available = std::min(arrived, limit);

    const Known *target = PresentBySerial(r.targetSerial);
    const bool gone = target == nullptr || target->gen != r.targetGen;
    if (gone && arrived < r.answer.size())
        return {ZAPI_IO_ERROR, "device " + r.targetSerial + " was unplugged during the request"};

    if (r.readPos < available) {
        const size_t n = std::min(max, available - r.readPos);
        std::memcpy(buffer, r.answer.data() + r.readPos, n);
        r.readPos += n;
        count = int32_t(n);
        return {};
    }
    if (r.fault && r.fault->first != RequestFault::Stall && arrived >= limit) {
        if (r.fault->first == RequestFault::Vanish) {
            if (!r.vanishQueued) {
                r.vanishQueued = true;
                if (SimDevice *sim = Sim(r.targetSerial); sim != nullptr && !gone) {
                    sim->vanished = true;
                    events_.push_back(
                        {BusEventKind::Unplug, DeviceSpec{sim->kind, sim->serial, "", ""}});
                }
            }
            return {ZAPI_IO_ERROR, "device " + r.targetSerial + " vanished after " +
                                       std::to_string(limit) + " bytes"};
        }
        return {ZAPI_IO_ERROR,
                "device " + r.targetSerial + " failed after " + std::to_string(limit) + " bytes"};
    }
    if (r.readPos >= r.answer.size() && !r.fault) return {}; // all read: EOF says 1
    if (elapsed >= kRequestTimeoutMs) return {ZAPI_TIMEOUT, timeoutText};
    return {};
}

Err Bus::RequestEof(uint32_t id, int32_t &eof) {
    eof = 0;
    auto it = requests_.find(id);
    if (it == requests_.end()) return BadHandle();
    const Request &r = it->second;
    eof = r.complete && !r.fault && r.readPos >= r.answer.size() ? 1 : 0;
    return {};
}

Err Bus::RequestClose(uint32_t id) {
    if (requests_.erase(id) == 0) return BadHandle();
    return {};
}

} // namespace zapisim::detail
