// The test controls: what the next calls and requests do, what was traced, what time it is.
#include "controls.h"

#include <chrono>

namespace zapisim::detail {

Controls &Controls::Get() {
    static Controls controls;
    return controls;
}

// Hooks still waiting are dropped without being run, and pending failures are forgotten.
void Controls::Reset() {
    failures_.clear();
    hooks_.clear();
    devices_.clear();
    allFirstByteMs_ = 0;
    busModel_ = BusModel::Off;
    calls_.clear();
    callCounts_.clear();
    tracing_ = true; // every test starts here; a program run never does
    manual_ = false;
    manualNow_ = 0;
}

std::optional<Failure> Controls::Enter(const char *function, std::string detail) {
    if (tracing_) {
        // Only the list of records is bounded, losing its oldest entry; the count per function
        // goes on, so CallCount can exceed the number of records Calls returns.
        if (calls_.size() >= kMaxCalls) calls_.pop_front();
        calls_.push_back({function, std::move(detail)});
        ++callCounts_[function];
    }
    if (auto it = hooks_.find(function); it != hooks_.end()) {
        // The actions are moved out and their entry erased before any runs. An action may thus
        // call the same function or register a new hook for it without running this batch twice or
        // disturbing the iteration.
        std::vector<std::function<void()>> actions = std::move(it->second);
        hooks_.erase(it);
        for (auto &action : actions)
            action();
    }
    // Looked up after the hooks have run, so a hook can set or cancel the failure of the very call
    // it precedes. A count of 2 fails two calls, and the second removes the entry.
    if (auto it = failures_.find(function); it != failures_.end() && it->second.count > 0) {
        Failure f = it->second.failure;
        if (--it->second.count == 0) failures_.erase(it);
        return f;
    }
    return std::nullopt;
}

// A new order replaces the one pending for that function instead of adding to it; a count of zero
// or less cancels it.
void Controls::FailNextCalls(const std::string &function, int count, int32_t code,
                             const std::string &message) {
    if (count <= 0)
        failures_.erase(function);
    else
        failures_[function] = Injected{count, Failure{code, message}};
}

// Several actions for one function all run before its next call, in the order they were
// registered, and once each. An empty action is ignored.
void Controls::BeforeNextCall(const std::string &function, std::function<void()> action) {
    if (action) hooks_[function].push_back(std::move(action));
}

void Controls::SetLatency(const std::string &serial, uint32_t firstByteMs, uint32_t bytesPerMs) {
    Device &d = devices_[serial];
    // The flag, not the numbers, marks the device's own latency, so an explicit 0 still overrides
    // the value set for all devices.
    d.latencySet = true;
    d.firstByteMs = firstByteMs;
    d.bytesPerMs = bytesPerMs;
}

std::pair<uint32_t, uint32_t> Controls::LatencyOf(const std::string &serial) const {
    auto found = devices_.find(serial);
    if (found == devices_.end() || !found->second.latencySet) return {allFirstByteMs_, 0};
    return {found->second.firstByteMs, found->second.bytesPerMs};
}

// A device holds one pending fault, so a second one injected before the next request replaces the
// first.
void Controls::InjectFault(const std::string &serial, RequestFault fault, size_t bytes) {
    devices_[serial].fault = std::make_pair(fault, bytes);
}

void Controls::AnswerRaw(const std::string &serial, const std::string &bytes, int count) {
    Device &d = devices_[serial];
    d.raw = bytes;
    d.rawCount = count;
}

RequestSettings Controls::TakeRequest(const std::string &serial, const std::string &text) {
    // Settings only for devices a test gave some; a program run keeps no entry per device.
    auto found = devices_.find(serial);
    if (found == devices_.end() && tracing_) found = devices_.try_emplace(serial).first;
    if (found == devices_.end()) return {allFirstByteMs_, 0, std::nullopt, std::nullopt};
    Device &d = found->second;
    if (tracing_) {
        // Dropping half at once means the remaining entries are shifted only once per 50000
        // requests, not on every one.
        if (d.requests.size() >= 100000) // a test that runs long keeps the recent ones
            d.requests.erase(d.requests.begin(), d.requests.begin() + 50000);
        d.requests.push_back(text);
    }
    RequestSettings s;
    s.firstByteMs = d.latencySet ? d.firstByteMs : allFirstByteMs_;
    s.bytesPerMs = d.latencySet ? d.bytesPerMs : 0;
    s.fault = d.fault;
    // A fault strikes a single request, so it is cleared as soon as it is handed out.
    d.fault.reset();
    // Returning here leaves `rawCount` as it is, so a stalled request does not use up a counted
    // raw answer.
    if (s.fault && s.fault->first == RequestFault::Stall) return s; // the raw answer waits
    if (d.rawCount != 0) {
        s.raw = d.raw;
        if (d.rawCount > 0) --d.rawCount;
    }
    return s;
}

size_t Controls::CallCount(const std::string &function) const {
    auto it = callCounts_.find(function);
    return it == callCounts_.end() ? 0 : it->second;
}

std::vector<std::string> Controls::Requests(const std::string &serial) const {
    auto it = devices_.find(serial);
    return it == devices_.end() ? std::vector<std::string>{} : it->second.requests;
}

void Controls::ClearTraces() {
    calls_.clear();
    callCounts_.clear();
    // Only the traced requests go; latency, pending faults and raw answers stay in force.
    for (auto &[serial, d] : devices_)
        d.requests.clear();
}

uint64_t Controls::RealNow() noexcept {
    using namespace std::chrono;
    // Offset so that the real clock starts well above 0 even right after boot.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
           1000000000ull;
}

void Controls::UseManualClock(uint64_t start) {
    manual_ = true;
    manualNow_ = start;
}

// Has no effect while the real clock is in use.
void Controls::AdvanceClock(uint64_t ms) {
    if (manual_) manualNow_ += ms;
}

} // namespace zapisim::detail
