// The test controls of the simulated bus: injected call failures and hooks, per-device request
// settings (latency, faults, raw answers), traces of calls and requests, and the clock. The
// bus asks them; tests set them through zapi_sim.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zapi_sim.h"

namespace zapisim::detail {

// What a device does with the next request it receives.
struct RequestSettings {
    uint32_t firstByteMs = 0, bytesPerMs = 0;
    std::optional<std::pair<RequestFault, size_t>> fault;
    std::optional<std::string> raw; // answer with exactly these bytes, unhandled
};

struct Failure {
    int32_t code = 0;
    std::string message;
};

class Controls {
public:
    static Controls &Get();
    // No failures, hooks, settings or traces; tracing on; the real clock.
    void Reset();

    // ---- calls ----
    // Traces the call, runs the hooks registered for it, and hands out an injected failure.
    std::optional<Failure> Enter(const char *function, std::string detail);
    void FailNextCalls(const std::string &function, int count, int32_t code,
                       const std::string &message);
    void BeforeNextCall(const std::string &function, std::function<void()> action);

    // ---- devices' requests ----
    void SetLatency(const std::string &serial, uint32_t firstByteMs, uint32_t bytesPerMs);
    // Every device's answers come whole after `firstByteMs`, unless SetLatency said otherwise
    // for that device.
    void SetLatencyForAll(uint32_t firstByteMs) { allFirstByteMs_ = firstByteMs; }
    // The latency `serial`'s next answer gets (firstByteMs, bytesPerMs), changing nothing.
    std::pair<uint32_t, uint32_t> LatencyOf(const std::string &serial) const;
    void SetBusModel(BusModel model) { busModel_ = model; }
    BusModel Model() const { return busModel_; }
    void InjectFault(const std::string &serial, RequestFault fault, size_t bytes);
    void AnswerRaw(const std::string &serial, const std::string &bytes, int count);
    // The settings for the request `serial` just received, traced when tracing; an injected
    // fault and a counted raw answer are used up.
    RequestSettings TakeRequest(const std::string &serial, const std::string &text);

    // ---- traces ----
    void SetTracing(bool on) { tracing_ = on; }
    std::vector<CallRecord> Calls() const { return {calls_.begin(), calls_.end()}; }
    size_t CallCount(const std::string &function) const;
    std::vector<std::string> Requests(const std::string &serial) const;
    void ClearTraces();

    // ---- clock ----
    uint64_t Now() const { return manual_ ? manualNow_ : RealNow(); }
    static uint64_t RealNow() noexcept;
    void UseManualClock(uint64_t start);
    void AdvanceClock(uint64_t ms);
    void UseRealClock() { manual_ = false; }
    bool ManualClock() const { return manual_; }

private:
    Controls() = default;

    struct Injected {
        int count = 0;
        Failure failure;
    };
    std::map<std::string, Injected> failures_;
    std::map<std::string, std::vector<std::function<void()>>> hooks_;

    struct Device {
        bool latencySet = false;
        uint32_t firstByteMs = 0, bytesPerMs = 0;
        std::optional<std::pair<RequestFault, size_t>> fault;
        std::string raw;
        int rawCount = 0; // < 0: forever
        std::vector<std::string> requests;
    };
    std::map<std::string, Device> devices_; // only those a test gave settings, when tracing
    uint32_t allFirstByteMs_ = 0;
    BusModel busModel_ = BusModel::Off;

    bool tracing_ = false;
    static constexpr size_t kMaxCalls = 200000;
    std::deque<CallRecord> calls_;
    std::map<std::string, size_t> callCounts_;

    bool manual_ = false;
    uint64_t manualNow_ = 0;
};

} // namespace zapisim::detail
