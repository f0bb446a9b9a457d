// The bus's descriptors and lookups: the device and function descriptors handed out, which
// keep their meaning for the life of the process, and what each one names now.
#include <tuple>

#include "topology.h"

namespace zapisim::detail {

// The counter moves only when the pair is new, so replugging a device on the same hub gives back
// its old descriptor, while the same serial behind another hub gets a different one.
int32_t BusTopology::DeviceIdFor(const std::string &serial, const std::string &hub) {
    auto [it, added] = deviceIds_.try_emplace({serial, hub}, nextDeviceId_);
    if (added) ++nextDeviceId_;
    return it->second;
}

int32_t BusTopology::FunctionIdFor(const std::string &serial, const std::string &hub,
                                   const std::string &id) {
    auto key = std::make_tuple(serial, hub, id);
    auto [it, added] = functionIds_.try_emplace(key, nextFunctionId_);
    if (added) {
        // The reverse entry is what lets ResolveFunction get from a bare number back to serial,
        // hub and id; it must be written whenever a descriptor is created.
        functionKeys_[nextFunctionId_] = key;
        ++nextFunctionId_;
    }
    return it->second;
}

const Known *BusTopology::KnownDevice(int32_t device) const {
    auto it = known_.find(device);
    return it == known_.end() ? nullptr : &it->second;
}

// Hides a device as soon as its removal has begun, although KnownDevice still finds it.
const Known *BusTopology::PresentByDescriptor(int32_t device) const {
    const Known *known = KnownDevice(device);
    return known == nullptr || known->removing ? nullptr : known;
}

const Known *BusTopology::PresentBySerial(const std::string &serial) const {
    auto it = presentBySerial_.find(serial);
    // at() throws if the descriptor is unknown, so each entry of presentBySerial_ must have its
    // counterpart in known_.
    return it == presentBySerial_.end() ? nullptr : &known_.at(it->second);
}

SimDevice *BusTopology::Device(const std::string &serial) {
    auto it = devices_.find(serial);
    return it == devices_.end() ? nullptr : &it->second;
}

const SimDevice *BusTopology::Device(const std::string &serial) const {
    auto it = devices_.find(serial);
    return it == devices_.end() ? nullptr : &it->second;
}

// Relies on `names` running parallel to the kind's function table. Building the entries also hands
// out descriptors for functions that had none.
std::vector<IndexedFunction> BusTopology::Indexed(const Known &k, const SimDevice &sim) {
    const auto &functions = FunctionsOf(sim.kind);
    std::vector<IndexedFunction> out;
    out.reserve(functions.size());
    for (size_t i = 0; i < functions.size(); ++i)
        out.push_back({functions[i].id, functions[i].cls, sim.names[i],
                       Place{k.generation, uint32_t(i), k.descriptor,
                             FunctionIdFor(k.serial, k.hub, functions[i].id)}});
    return out;
}

void BusTopology::Renamed(const SimDevice &sim) {
    // A device that is not plugged is skipped, since the entries are built from its Known record.
    if (const Known *k = PresentBySerial(sim.serial)) index_.Rename(sim.serial, Indexed(*k, sim));
}

// The outputs count only when the result is true; a failed call may already have set some of them.
bool BusTopology::ResolveFunction(int32_t function, const Known *&known, SimDevice *&sim,
                                  size_t &index) {
    auto key = functionKeys_.find(function);
    if (key == functionKeys_.end()) return false;
    const auto &[serial, hub, id] = key->second;
    // Uses find rather than DeviceIdFor, so that looking up a function never creates a device
    // descriptor.
    auto dev = deviceIds_.find({serial, hub});
    if (dev == deviceIds_.end()) return false;
    known = PresentByDescriptor(dev->second);
    if (known == nullptr) return false;
    sim = Device(serial);
    if (sim == nullptr) return false;
    const auto &functions = FunctionsOf(sim->kind);
    // The loop counter is the caller's output, so returning from inside the loop leaves it at the
    // matching function.
    for (index = 0; index < functions.size(); ++index)
        if (id == functions[index].id) return true;
    return false;
}

std::vector<std::string> BusTopology::PluggedSerials() const {
    std::vector<std::string> out;
    for (int32_t id : order_)
        out.push_back(known_.at(id).serial);
    return out;
}

// Plugged devices come first, in the order of order_, followed by those that exist without being
// plugged.
std::vector<std::string> BusTopology::AllSerials() const {
    std::vector<std::string> out = PluggedSerials();
    for (const auto &[serial, sim] : devices_)
        if (PresentBySerial(serial) == nullptr) out.push_back(serial);
    return out;
}

} // namespace zapisim::detail
