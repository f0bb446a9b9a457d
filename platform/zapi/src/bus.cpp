// The bus: starting the library, delivering what is queued, the lookups.
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "host.h"
#include "text.h"

namespace zapisim::detail {

namespace {

// A minute per answer is already far past every request's timeout.
constexpr uint32_t kMaxLatencyMs = 60000;

// Takes unsigned decimal digits only: a sign, a space or empty text gives nullopt, while leading
// zeros pass, so "0250" is 250. Nine digits reach at most 999999999, which fits uint32_t. The
// range check comes last: 60000 is accepted, 60001 is refused.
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

// Writes the low byte first whatever the machine's own byte order, so 0x1234 is stored as 34 12.
// `p` needs room for two bytes but no alignment.
void PutU16(unsigned char *p, uint16_t v) {
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t(v >> 8);
}

} // namespace

Bus &Bus::Get() {
    static Bus bus;
    return bus;
}

// Clearing both flags makes the next Init do its full work again, and as a program run unless a
// test calls SetBus in between. The settings in Controls are not touched here; they have a Reset
// of their own.
void Bus::Reset() {
    topology_.Reset();
    requests_.Reset();
    events_.Reset();
    initialized_ = busSetByTest_ = false;
}

// The flag is raised only once the topology has accepted the description, so a test's refused bus
// does not stop Init from reading the environment. A call with `byTest` false leaves an earlier
// true as it is.
bool Bus::SetBus(const std::vector<DeviceSpec> &devices, std::string &error, bool byTest) {
    if (!topology_.SetBus(devices, error)) return false;
    if (byTest) busSetByTest_ = true;
    return true;
}

// ---------------------------------------------------------------- init and hub

CallResult Bus::Init() {
    // A repeated call succeeds without reading the environment or touching the devices. A failed
    // Init leaves the flag false, so the next call tries again from the start.
    if (initialized_) return {};
    // After a test's SetBus the whole block below is skipped: neither the environment variables
    // nor the default bus can replace what the test set up.
    const bool programRun = !busSetByTest_;
    std::vector<DeviceSpec> devices = defaultBus();
    if (programRun) {
        const auto malformed = [](const std::string &message) -> CallResult {
            std::fprintf(stderr, "zapi: %s\n", message.c_str());
            return {ZAPI_CONFIG_ERROR, message};
        };
        // An unset variable keeps the default bus; one that is set replaces it as a whole or fails
        // the call. All three variables are parsed before anything is applied, so a malformed one
        // leaves topology and controls as they were.
        if (const char *env = std::getenv("ZAPI_SIM_DEVICES")) {
            std::string reason;
            auto parsed = parseBus(env, reason);
            if (!parsed) return malformed("ZAPI_SIM_DEVICES is malformed: " + reason);
            devices = *parsed;
        }
        // Optional so that an unset variable differs from an explicit 0: unset leaves the latency
        // in Controls alone, "0" sets it to zero.
        std::optional<uint32_t> latency;
        if (const char *env = std::getenv("ZAPI_SIM_LATENCY_MS")) {
            latency = ParseLatency(env);
            if (!latency)
                return malformed("ZAPI_SIM_LATENCY_MS is malformed: " + Quote(env) +
                                 " is not a whole number of milliseconds from 0 to " +
                                 std::to_string(kMaxLatencyMs));
        }
        std::optional<BusModel> model;
        if (const char *env = std::getenv("ZAPI_SIM_BUS")) {
            const std::string text = env;
            if (text == "usb-full-speed")
                model = BusModel::UsbFullSpeed;
            else if (text.empty() || text == "off")
                model = BusModel::Off;
            else
                return malformed("ZAPI_SIM_BUS is malformed: " + Quote(env) +
                                 " is neither \"usb-full-speed\" nor \"off\"");
        }
        std::string reason;
        if (!SetBus(devices, reason, false)) return {ZAPI_CONFIG_ERROR, reason};
        if (latency) Controls::Get().SetLatencyForAll(*latency);
        if (model) Controls::Get().SetBusModel(*model);
    }
    // The lamps' own memory wins over the names of the start-up description; a lamp left
    // powered by an earlier program still shows its colours.
    Host *host = InstalledHost();
    // The host is configured before it is asked for any device's saved settings below, and hears
    // Started only after every device has been restored and the library counts as initialized.
    if (host != nullptr) host->Configure(programRun);
    for (auto &[serial, sim] : topology_.Devices()) {
        if (host == nullptr) break;
        const std::optional<SavedSettings> saved = host->Restore(serial, sim.kind);
        // Restore fills only the saved side of the device and `resume` only holds colours; Boot
        // then turns both into the running state. Boot must therefore come last, and it is skipped
        // when the host had neither for this device.
        if (saved) sim.Restore(*saved);
        sim.resume = host->KeptColours(serial, sim.kind);
        if (saved || sim.resume) sim.Boot(Now());
    }
    initialized_ = true;
    if (host != nullptr) host->Started(programRun);
    return {};
}

// Letter case is ignored, so "USB" works as well as "usb". A refused URL leaves the topology
// unchanged.
CallResult Bus::RegisterHub(const std::string &url) {
    if (FoldCase(url) != "usb")
        return {ZAPI_UNSUPPORTED_HUB,
                "hub URL " + Quote(url) + " is not supported: only \"usb\" exists"};
    topology_.RegisterHub();
    return {};
}

// ---------------------------------------------------------------- delivery

void Bus::UpdateDeviceList() {
    // Without a registered hub nothing is taken from the queues, so notes and changes wait for a
    // call made after RegisterHub.
    if (!topology_.HubRegistered()) return;
    // Callbacks may call back in (even this function): take one item at a time.
    for (;;) {
        // Owed notes go first: a queued change is applied only when no device note is left.
        // Whatever a change or a callback queues is picked up by a later turn of this same loop.
        if (const std::optional<DeviceNote> note = events_.TakeDevice()) {
            // The note may have been overtaken since it was queued; one that no longer holds is
            // dropped without a callback.
            if (!topology_.StillMeant(*note)) continue;
            events_.TellDevice(*note);
            // Follows the callback, so the topology finishes a removal only after the caller has
            // been told of it.
            if (note->kind == NoteKind::Removal) topology_.Removed(*note);
        } else if (const std::optional<QueuedChange> change = topology_.TakeChange()) {
            topology_.Apply(*change);
        } else {
            break;
        }
    }
}

// Each note is taken off the queue before its callback runs, so a callback that calls back in does
// not meet it again. ResolveFunction serves only as a test here: a value whose function has been
// unplugged since is dropped silently, and the three outputs go unused.
void Bus::DeliverValues() {
    while (const std::optional<ValueNote> note = events_.TakeValue()) {
        const Known *known;
        SimDevice *sim;
        size_t index;
        if (topology_.ResolveFunction(note->function, known, sim, index)) events_.TellValue(*note);
    }
}

bool Bus::NotifyValue(const std::string &hardwareId, std::optional<std::string> value,
                      std::string &error) {
    // "S1.colorLed2" splits into serial "S1" and id "colorLed2". Without a dot, substr takes the
    // whole text as the serial; the check below refuses that case before `dot + 1` is used.
    const size_t dot = hardwareId.find('.');
    const std::string serial = hardwareId.substr(0, dot);
    const Known *k = topology_.PresentBySerial(serial);
    if (dot == std::string::npos || k == nullptr) {
        error = "no plugged device for " + Quote(hardwareId) + " (expected SERIAL.functionId)";
        return false;
    }
    const std::string id = hardwareId.substr(dot + 1);
    for (const FunctionDef &f : FunctionsOf(topology_.Device(serial)->kind)) {
        if (id == f.id) {
            // FunctionIdFor hands out a descriptor if this function has none yet, so a value can
            // be queued before the caller has ever looked the function up.
            events_.QueueValue(topology_.FunctionIdFor(serial, k->hub, id), std::move(value));
            return true;
        }
    }
    error = serial + " has no function " + Quote(id);
    return false;
}

// ---------------------------------------------------------------- lookups

CallResult Bus::GetDeviceInfo(int32_t device, unsigned char *info) {
    // KnownDevice also finds a device whose removal is under way, which PresentByDescriptor would
    // hide, so its details can still be read at that stage.
    const Known *known = topology_.KnownDevice(device);
    if (known == nullptr)
        return {ZAPI_DEVICE_NOT_FOUND,
                "no plugged device has descriptor " + std::to_string(device)};
    const SimDevice &d = *topology_.Device(known->serial);
    // The caller's buffer must hold ZAPI_DEVINFO_SIZE bytes. Clearing all of them first means that
    // bytes no field below writes read as zero rather than as old content.
    std::memset(info, 0, ZAPI_DEVINFO_SIZE);
    PutU16(info + ZAPI_DEVINFO_VENDORID_OFS, kVendorId);
    PutU16(info + ZAPI_DEVINFO_PRODUCTID_OFS, ProductId(d.kind));
    PutU16(info + ZAPI_DEVINFO_DEVRELEASE_OFS, kProductRelease);
    // Entry 0 of `names` belongs to the module, the first function of every kind, and doubles as
    // the device's logical name.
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

CallResult Bus::GetFunction(const std::string &cls, const std::string &name, int32_t &out) {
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
    // The dot alone picks the table: a name that contains one is tried only as DEVICE.FUNCTION,
    // never as a plain logical name.
    const bool dotted = name.find('.') != std::string::npos;
    const Place *miss = nullptr;
    bool missWholeDevice = false;
    // Case is the outer loop, so an exact match on a device's logical name beats a serial that
    // matches only when case is ignored.
    for (bool noCase : {false, true}) {
        for (const Pass &pass :
             dotted ? std::span<const Pass>(kDotted) : std::span<const Pass>(kPlain)) {
            if (const Place *hit = topology_.Index().First(pass.key, noCase, name, &cls)) {
                out = hit->function;
                return {};
            }
            // Of what matches the name but not the class, the first one found tells why.
            if (miss == nullptr &&
                (miss = topology_.Index().First(pass.key, noCase, name, nullptr)))
                missWholeDevice = pass.wholeDevice;
        }
    }
    // The place found without the class filter explains the failure. On a lamp S1, asking for
    // class Temperature by "S1" says that S1 has no function of that class; asking for ColorLed by
    // "S1.module" says that S1.module is of class Module.
    if (miss != nullptr) {
        const Known &k = *topology_.KnownDevice(miss->device);
        const FunctionDef &f = FunctionsOf(topology_.Device(k.serial)->kind)[miss->index];
        return {ZAPI_FUNCTION_NOT_FOUND,
                missWholeDevice
                    ? k.serial + " has no function of class " + Quote(cls)
                    : k.serial + "." + f.id + " is of class " + f.cls + ", not " + Quote(cls)};
    }
    return {ZAPI_FUNCTION_NOT_FOUND,
            "no plugged function of class " + Quote(cls) + " is named " + Quote(name)};
}

CallResult Bus::FunctionsByClass(const std::string &cls, int32_t previous, int32_t *out,
                                 size_t capacity, size_t &following) {
    const std::vector<Place> &all = topology_.Index().OfClass(cls);
    auto start = all.begin();
    if (previous != 0) {
        const Known *k;
        SimDevice *sim;
        size_t index;
        // A plugged function of another class is refused too. In that case, or when `previous`
        // does not resolve, `start` stays at the first element and the comparison with `previous`
        // below turns the call down.
        if (topology_.ResolveFunction(previous, k, sim, index) &&
            cls == FunctionsOf(sim->kind)[index].cls)
            start =
                std::lower_bound(all.begin(), all.end(),
                                 Place{k->generation, uint32_t(index), k->descriptor, previous});
        if (start == all.end() || start->function != previous)
            return {ZAPI_FUNCTION_NOT_FOUND, "descriptor " + std::to_string(previous) +
                                                 " is no plugged function of class " + Quote(cls)};
        // The listing continues behind `previous`, which the caller already has.
        ++start;
    }
    // Counts everything after `previous`, not just what fits. With five functions, `previous` the
    // second and a capacity of 2, `following` is 3 and `out` gets the third and fourth. A capacity
    // of 0 asks for the count alone.
    following = size_t(all.end() - start);
    for (size_t i = 0; i < std::min(capacity, following); ++i)
        out[i] = start[long(i)].function;
    return {};
}

CallResult Bus::FunctionInfo(int32_t function, FunctionView &out) {
    const Known *k;
    SimDevice *sim;
    size_t index;
    // `out` is filled only on success. The index found here addresses the kind's function table
    // and the device's `names` alike.
    if (!topology_.ResolveFunction(function, k, sim, index))
        return {ZAPI_FUNCTION_NOT_FOUND,
                "no plugged function has descriptor " + std::to_string(function)};
    out.device = k->descriptor;
    out.serial = sim->serial;
    out.id = FunctionsOf(sim->kind)[index].id;
    out.name = sim->names[index];
    out.value = AdvertisedValue(*sim, index);
    return {};
}

CallResult Bus::DevicePath(int32_t device, std::string &root, std::string &path) {
    // Unlike GetDeviceInfo, this treats a device whose removal is under way as not found.
    const Known *k = topology_.PresentByDescriptor(device);
    if (k == nullptr)
        return {ZAPI_DEVICE_NOT_FOUND,
                "no plugged device has descriptor " + std::to_string(device)};
    // A device with no hub is its own root. Behind a hub H1, device S1 gets root "H1" and path
    // "/bySerial/S1/".
    if (k->hub.empty()) {
        root = k->serial;
        path = "/";
    } else {
        root = k->hub;
        path = "/bySerial/" + k->serial + "/";
    }
    return {};
}

// Answers for unplugged lamps as well, with `plugged` telling them apart; an unknown serial or a
// device of another kind gives nullopt.
std::optional<LampState> Bus::Lamp(const std::string &serial) const {
    const SimDevice *found = topology_.Device(serial);
    if (found == nullptr || found->kind != DeviceKind::Lamp) return std::nullopt;
    const SimDevice &d = *found;
    LampState s;
    s.serial = d.serial;
    s.logicalName = d.names[0];
    s.plugged = topology_.PresentBySerial(serial) != nullptr;
    for (int i = 0; i < 2; ++i) {
        s.led[i].hslColor = d.led[i].hsl;
        s.led[i].rgbColor = d.led[i].rgb;
        s.led[i].rgbColorAtPowerOn = d.led[i].powerOn;
        // The LEDs follow the module in the function table, so LED 0 has its name at index 1 and
        // LED 1 at index 2.
        s.led[i].logicalName = d.names[size_t(i) + 1];
        s.savedRgbColorAtPowerOn[i] = d.led[i].savedPowerOn;
    }
    s.savedLogicalName = d.savedNames[0];
    s.saveCount = d.saveCount;
    return s;
}

} // namespace zapisim::detail
