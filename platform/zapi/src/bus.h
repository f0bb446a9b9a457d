// The simulated USB bus behind zapi.h, as the 25 functions and the controls reach it: three
// parts with a face each, and what the calls do with them.
//   topology.h   where the devices are: plugging, hubs, the bus's limit, descriptors
//   requests.h   the serving of requests: the way to the device, latency, faults, answers
//   events.h     the caller's callbacks and locks, and the queues of what they are told
// The bus itself starts the library (zapiInitAPI, zapiRegisterHub), delivers what is queued
// (zapiUpdateDeviceList, zapiHandleEvents) and answers the lookups. Faults, traces and the
// clock are the test controls' (controls.h); the control channel and the state file the
// host's (host.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "call_result.h"
#include "controls.h"
#include "device.h"
#include "events.h"
#include "requests.h"
#include "topology.h"
#include "zapi.h"
#include "zapi_sim.h"

namespace zapisim::detail {

class Bus {
public:
    static Bus &Get();

    // reset(): everything but the descriptors handed out, which keep their meaning.
    void Reset();

    BusTopology &Topology() { return topology_; }
    const BusTopology &Topology() const { return topology_; }
    BusRequests &Requests() { return requests_; }
    BusEvents &Events() { return events_; }

    uint64_t Now() const { return Controls::Get().Now(); }

    // `byTest`: set by setBus, so zapiInitAPI keeps it and starts no program run.
    bool SetBus(const std::vector<DeviceSpec> &devices, std::string &error, bool byTest);

    // ---- the zapi calls (argument checks are done by the C layer) ----
    CallResult Init();
    bool Initialized() const { return initialized_; }
    CallResult RegisterHub(const std::string &url);
    // Device callbacks owed and the queued changes, one at a time, until neither is left.
    void UpdateDeviceList();
    // Value callbacks owed, of the functions still plugged.
    void DeliverValues();
    CallResult GetDeviceInfo(int32_t device, unsigned char *info);
    CallResult GetFunction(const std::string &cls, const std::string &name, int32_t &out);
    // The functions of class `cls` after `previous` (0: from the first): as many as `capacity`
    // into `out`, how many there are in `following`.
    CallResult FunctionsByClass(const std::string &cls, int32_t previous, int32_t *out,
                                size_t capacity, size_t &following);
    struct FunctionView {
        int32_t device = 0;
        std::string serial, id, name, value;
    };
    CallResult FunctionInfo(int32_t function, FunctionView &out);
    CallResult DevicePath(int32_t device, std::string &root, std::string &path);

    // ---- the controls' ----
    bool NotifyValue(const std::string &hardwareId, std::optional<std::string> value,
                     std::string &error);
    std::optional<LampState> Lamp(const std::string &serial) const;

private:
    Bus() = default;

    BusEvents events_;
    BusTopology topology_{events_};
    BusRequests requests_{topology_, events_};
    bool initialized_ = false;
    bool busSetByTest_ = false;
};

} // namespace zapisim::detail
