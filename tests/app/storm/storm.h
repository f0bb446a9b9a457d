// The storm's fixture: the random numbers, the actions a script draws, the session's world,
// what is observed while a step runs, and the Storm fixture whose members the other files
// of this folder define: the plugs (plugs.cpp), the user's moves (user.cpp), the faults and
// strange answers (faults.cpp), the checks (checks.cpp), and the script, the observation and
// the run (storm.cpp).
#pragma once

#include "app_fixture.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "zapi.h"
}

namespace storm {

using zapisim::DeviceKind;
using zapisim::DeviceSpec;
using zapisim::LampState;

// The storm a plain run makes; GLIMBERRY_STORM_SEED and GLIMBERRY_STORM_STEPS pick another.
constexpr uint64_t kDefaultSeed = 0x5EED10;
constexpr uint64_t kDefaultSteps = 10000;

// The same numbers from a seed on every platform, unlike the standard distributions.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    bool Percent(unsigned p) { return Below(100) < p; }
};

// What a step does.
enum class Kind {
    Plug,
    Unplug,
    PowerCycle,
    Key,
    Trigger,
    Drag,
    Choose,
    Save,
    Tick,
    Idle,
    FailCalls,
    RequestFault,
    RawAnswer,
};

// One step of a script: what it does, its own random numbers for the choices it makes, the
// time that passes before it.
struct Action {
    Kind kind = Kind::Idle;
    uint64_t r[4] = {0, 0, 0, 0};
    uint64_t advanceMs = 0;
    int lifetime = 1; // steps a fault stays armed
};

// The codes an injected failure returns.
inline constexpr int32_t kCodes[] = {ZAPI_NOT_INITIALIZED,
                                     ZAPI_INVALID_ARGUMENT,
                                     ZAPI_BUFFER_TOO_SMALL,
                                     ZAPI_DEVICE_NOT_FOUND,
                                     ZAPI_FUNCTION_NOT_FOUND,
                                     ZAPI_IO_ERROR,
                                     ZAPI_TIMEOUT,
                                     -8,
                                     ZAPI_INVALID_HANDLE,
                                     ZAPI_UNSUPPORTED_HUB,
                                     ZAPI_CONFIG_ERROR,
                                     -1000,
                                     INT32_MIN};

struct Answer {
    std::string bytes;
    int count = 1;
    std::string what;
    // In-range colours the answer claims; the program may believe them.
    std::vector<int32_t> hsl, rgb;
};

struct PoolDevice {
    DeviceKind kind;
    std::string serial;
    std::string name; // the logical name it was last plugged with
};

struct Fault {
    enum Type { Calls, Request, Raw } type;
    std::string target;  // function or serial
    int expires = 0;     // step at whose start it is withdrawn (Calls, Raw)
    bool vanish = false; // a request fault that unplugs the device
};

// A request a device received and what the window showed when it went out.
struct Moment {
    std::string chosen;
    int32_t shown = 0;
    bool saving = false;
};

struct Send {
    std::string serial, function;
    int32_t colour;
};

struct Stats {
    uint64_t steps = 0, sessions = 0, listChecks = 0, userChecks = 0, faults = 0, sends = 0;
};

class Storm : public AppTest {
protected:
    void TearDown() override {
        active_ = false;
        AppTest::TearDown();
    }

    void Run();

private:
    // ---- one session and its steps (storm.cpp)
    void StartSession(uint64_t session, uint64_t seed);
    void EndSession();
    bool RunStep(const Action &action);
    void Execute(const Action &action);

    // ---- devices coming and going, and the ticks through which the window notices them
    // (plugs.cpp)
    void DoPlug(const Action &a);
    void DoUnplugOrCycle(const Action &a, bool cycle);
    void DoTicks(const Action &a);

    // ---- the user (user.cpp)
    void DoUserMove(const Action &a);
    void DoChoose(const Action &a);
    void DoSave();
    // One user scroll action on a slider; `change` makes it happen.
    void UserScroll(QSlider *bar, int predicted, const std::string &what,
                    const std::function<void()> &change);

    // ---- failing calls, failing requests and answers a lamp never gave (faults.cpp)
    void DoFailCalls(const Action &a);
    void DoRequestFault(const Action &a);
    void DoRawAnswer(const Action &a);
    Answer MakeAnswer(const PoolDevice &device, const Action &a);

    // ---- observation (storm.cpp)
    void ArmWriteHook();
    void ArmUpdateHook();
    void OnWrite();
    void OnUpdate();
    void Observe();
    void Attribute();
    void RecordShown() { shown_.push_back(Shown()); }

    // ---- checks of each request and after each step (checks.cpp)
    void CheckRequest(const std::string &serial, const std::string &text, const Moment &moment);
    bool Justified(const std::string &serial, int32_t colour) const;
    void CheckStep(bool userMove, bool quietBefore);
    void CheckSavedColours();
    std::string ListProblem() const;
    bool FaultsArmed() const { return !faults_.empty(); }

    // ---- helpers (storm.cpp)
    std::string ChosenSerial() const;
    int32_t Shown() const;
    std::vector<std::string> Plugged() const;
    bool IsPlugged(const std::string &serial) const;
    const PoolDevice *Device(const std::string &serial) const;
    void Log(const std::string &line);
    void Fail(const std::string &what);

    // configuration
    uint64_t seed_ = kDefaultSeed;
    uint64_t session_ = 0;
    uint64_t step_ = 0;       // within the session
    uint64_t globalStep_ = 0; // across sessions
    bool verbose_ = false;
    std::string without_;

    // the session's world
    Rng rng_{0};
    std::vector<PoolDevice> pool_;
    std::vector<Fault> faults_;
    int updateFailuresLeft_ = 0; // failNextCalls on zapiUpdateDeviceList, as armed
    bool changePending_ = false; // a bus change queued and not yet applied
    int quietUpdates_ = 0;
    std::optional<std::string> choice_; // the lamp that should stay chosen
    std::map<std::string, LampState> lastState_;

    // the step's observations
    bool active_ = false;
    bool inTimer_ = false, timerUpdated_ = false;
    int timerUpdates_ = 0;
    bool saving_ = false;
    bool faultThisStep_ = false;
    Moment moment_;
    std::map<std::string, size_t> seen_;
    std::vector<int32_t> shown_;
    std::map<std::string, std::set<int32_t>> userColours_, justified_;
    std::vector<std::pair<std::string, int32_t>> expectedUser_; // (lamp, colour) per scroll
    std::vector<Send> sends_;
    std::set<std::string> savedBy_; // lamps that got a settings save this step
    std::map<std::string, std::deque<std::pair<uint64_t, int32_t>>> trueHsl_, trueRgb_;
    struct Claim {
        std::string serial;
        std::vector<int32_t> hsl, rgb;
        bool armed = true;
        uint64_t withdrawnAt = 0;
    };
    std::vector<Claim> claims_;

    std::deque<std::string> recent_;
    std::string failure_;
    Stats stats_;
};

} // namespace storm
