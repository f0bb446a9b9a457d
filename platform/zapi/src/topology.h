// Where the simulated devices are: the devices themselves (they outlive plugging), which of
// them are plugged and behind which hub, the plugs, unplugs and power cycles queued for the
// next zapiUpdateDeviceList (checked against the 127 places of a USB bus as it will be once
// they are applied), and the descriptors of what is plugged. What it plugs and unplugs is
// queued for the caller's callbacks (events.h) and told to the host.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device.h"
#include "events.h"
#include "index.h"
#include "zapi_sim.h"

namespace zapisim::detail {

// A device known to zapi (plugged, or its removal not yet delivered).
struct Known {
    int32_t descriptor = 0;
    std::string serial;
    std::string hub;
    bool removing = false;
    uint64_t generation = 0;
};

enum class ChangeKind { Plug, Unplug, PowerCycle };
// A change of the bus, queued for the next zapiUpdateDeviceList.
struct QueuedChange {
    ChangeKind kind;
    DeviceSpec spec; // Plug: the device; others: serial only
};

class BusTopology {
public:
    explicit BusTopology(BusEvents &events) : events_(events) {}

    // No devices, nothing plugged or queued, the hub not registered. The descriptors handed
    // out are kept: they are stable for the process lifetime.
    void Reset();

    // ---- what is on the bus ----
    bool ValidateSpecs(const std::vector<DeviceSpec> &devices, std::string &error) const;
    // The devices present at hub registration; refused once it is registered.
    bool SetBus(const std::vector<DeviceSpec> &devices, std::string &error);
    // Queued; refused with the reason against the bus as it will be once the queue is applied.
    bool Plug(const DeviceSpec &spec, std::string &error);
    bool Unplug(const std::string &serial, std::string &error);
    bool PowerCycle(const std::string &serial, std::string &error);
    // A device gone from the wire in the middle of a request: its removal is queued.
    void Vanish(SimDevice &device);

    // ---- applying it ----
    // zapiRegisterHub: what SetBus listed arrives at once.
    void RegisterHub();
    bool HubRegistered() const { return hubRegistered_; }
    std::optional<QueuedChange> TakeChange();
    void Apply(const QueuedChange &change);
    // Whether a device callback still names the plugging it was queued for.
    bool StillMeant(const DeviceNote &note) const;
    // After a removal callback: the descriptor's plugging is over.
    void Removed(const DeviceNote &note);

    // ---- descriptors and lookups ----
    const Known *KnownDevice(int32_t device) const; // plugged, or its removal owed
    const Known *PresentByDescriptor(int32_t device) const;
    const Known *PresentBySerial(const std::string &serial) const;
    // A simulated device, plugged or not; nullptr for an unknown serial.
    SimDevice *Device(const std::string &serial);
    const SimDevice *Device(const std::string &serial) const;
    // Every simulated device, plugged or not, by serial.
    std::map<std::string, SimDevice> &Devices() { return devices_; }
    // The plugged device and index within it of a function descriptor; false for none.
    bool ResolveFunction(int32_t function, const Known *&known, SimDevice *&sim, size_t &index);
    int32_t FunctionIdFor(const std::string &serial, const std::string &hub, const std::string &id);
    const FunctionIndex &Index() const { return index_; }
    // A logical name of the device changed: its lookups follow.
    void Renamed(const SimDevice &sim);
    std::vector<std::string> PluggedSerials() const;
    // Every simulated device: plugged ones in enumeration order, then the others by serial.
    std::vector<std::string> AllSerials() const;

private:
    using Projection = std::vector<std::pair<std::string, std::string>>; // serial, hub
    // The bus as it will be once the queue is applied.
    Projection Projected() const;
    // Queues an unplug or a power cycle of a device that is (or will be by then) on the bus.
    bool QueueForPlugged(ChangeKind kind, const std::string &serial, std::string &error);
    int32_t DeviceIdFor(const std::string &serial, const std::string &hub);
    std::vector<IndexedFunction> Indexed(const Known &known, const SimDevice &sim);
    void Arrive(const std::string &serial, const std::string &hub);
    void Depart(const std::string &serial);
    void ForgetOldUnplugged();

    BusEvents &events_;
    bool hubRegistered_ = false;

    std::map<std::string, SimDevice> devices_;
    std::deque<std::string> unplugged_;     // remembered unplugged devices, longest ago first
    std::vector<std::string> initialOrder_; // SetBus order, applied at hub registration
    std::map<int32_t, Known> known_;        // by device descriptor
    std::vector<int32_t> order_;            // present devices, arrival order
    std::unordered_map<std::string, int32_t> presentBySerial_;
    FunctionIndex index_; // the present functions by every lookup key
    uint64_t nextGeneration_ = 1;
    std::deque<QueuedChange> changes_;

    // descriptors, process lifetime: (serial, hub) -> device; (serial, hub, funcId) -> function
    std::map<std::pair<std::string, std::string>, int32_t> deviceIds_;
    std::map<std::tuple<std::string, std::string, std::string>, int32_t> functionIds_;
    std::map<int32_t, std::tuple<std::string, std::string, std::string>> functionKeys_;
    int32_t nextDeviceId_ = 1, nextFunctionId_ = 1;
};

} // namespace zapisim::detail
