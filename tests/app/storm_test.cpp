// A seeded storm of user actions, plug events and device faults against the real window on
// the simulated bus, checked after every step against a model of what a user may expect.
//
// GLIMBERRY_STORM_SEED and GLIMBERRY_STORM_STEPS pick the storm (see the README). For
// shrinking a failure: GLIMBERRY_STORM_SESSION runs one session alone, GLIMBERRY_STORM_KEEP
// ("3,10-25") only those of its steps, GLIMBERRY_STORM_VERBOSE=1 prints every action, and
// GLIMBERRY_STORM_WITHOUT ("raw,request,calls,plug,startup,serial,huge,kinds")
// leaves kinds of event out.
#include "app_fixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>

extern "C" {
#include "zapi.h"
}

namespace {

using zapisim::DeviceKind;
using zapisim::DeviceSpec;
using zapisim::LampState;

// Run falls back to this seed and this step count when the matching variable is unset or empty.
constexpr uint64_t kDefaultSeed = 0x5EED10;
constexpr uint64_t kDefaultSteps = 10000;
// Log drops its oldest line beyond this number, so a failure report ends with at most the last 40
// log lines.
constexpr size_t kRecentActions = 40;
// Cached attributes and snapshots live 5 ms; what a lamp held this long ago may still be read.
constexpr uint64_t kCacheMarginMs = 10;
// ListProblem expects an entry in the window's list only for plugged serials that begin with this,
// so hubs and sensors must not appear there.
const std::string kPrefix = "ZHUELMP1";

// ---------------------------------------------------------------- configuration

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Base 0 lets strtoull take decimal, 0x hex and leading-zero octal, so the seed can be given as
// 0x5EED10 or as 6221072, which is how a failure prints it. The fallback covers only an unset or
// empty variable; text that is no number gives 0.
uint64_t EnvNumber(const char *name, uint64_t fallback) {
    const std::string text = Env(name);
    if (text.empty()) return fallback;
    return std::strtoull(text.c_str(), nullptr, 0);
}

// "3,10-25": the steps of a session to run; empty: all.
std::set<uint64_t> ParseSteps(const std::string &text) {
    // A set makes overlapping ranges harmless and gives Run a quick lookup. "3,10-25" yields 17
    // steps, and a backward range such as "25-10" yields none because the loop below ends at once.
    std::set<uint64_t> steps;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty()) continue;
        const size_t dash = part.find('-');
        // The number stops at the dash, so the same text serves for both ends of the range:
        // "10-25" gives 10 here and 25 from the character after the dash.
        const uint64_t first = std::strtoull(part.c_str(), nullptr, 10);
        const uint64_t last =
            dash == std::string::npos ? first : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
        for (uint64_t s = first; s <= last; ++s)
            steps.insert(s);
    }
    return steps;
}

// The same numbers from a seed on every platform, unlike the standard distributions.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        // This is the SplitMix64 generator: the state moves on by an odd constant, so it takes
        // 2^64 calls to repeat, and the shifts and multiplications below mix it into the result.
        // It uses only unsigned 64-bit arithmetic, whose wrap-around is defined by the language.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The result lies in 0..n-1. With n of 0 it is 0 and no number is drawn, so the sequence does
    // not move on.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    // One number is drawn whatever p is. Percent(30) is true for the draws 0..29; p of 0 is never
    // true and p of 100 always is.
    bool Percent(unsigned p) { return Below(100) < p; }
};

// ---------------------------------------------------------------- the script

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
    // This kind and the two after it arm faults. Script draws them only in its faulty phases; the
    // kinds before them can come up at any time.
    FailCalls,
    RequestFault,
    RawAnswer,
};

struct Action {
    Kind kind = Kind::Idle;
    // Raw random numbers that the Do methods reduce when the action runs, for example r[0] modulo
    // the number of devices plugged at that moment. That is how an action can be drawn without
    // knowing the state it will meet.
    uint64_t r[4] = {0, 0, 0, 0};
    uint64_t advanceMs = 0;
    int lifetime = 1; // steps a fault stays armed
};

// The actions depend on the seed alone, never on the program's state, so that any subset of
// a session's steps can be replayed.
class Script {
public:
    explicit Script(uint64_t seed, const std::string &without) : rng_{seed}, without_(without) {}

    // Each call uses the same number of draws whatever kind comes out, plus one when a new phase
    // begins. Adding a draw on one branch only would still be repeatable, but any change to the
    // draws here gives every seed a different storm.
    Action Next() {
        // Calm and faulty phases take turns: a calm one lasts 40..160 steps, a faulty one 5..40.
        // The calm stretches give the strict checks in Storm::CheckStep time to apply, since those
        // wait until faults are gone.
        if (phaseLeft_ == 0) {
            faulty_ = !faulty_;
            phaseLeft_ = faulty_ ? 5 + rng_.Below(36) : 40 + rng_.Below(121);
        }
        --phaseLeft_;
        Action a;
        for (uint64_t &r : a.r)
            r = rng_.Next();
        const uint64_t clock = rng_.Below(100);
        // In 70 of 100 cases the clock moves 20..300 ms, in 20 cases 6..19 ms and in 10 cases 0..5
        // ms. The shortest group lands within the 5 ms life of cached values, the others beyond
        // it.
        a.advanceMs = clock < 70   ? 20 + rng_.Below(281)
                      : clock < 90 ? 6 + rng_.Below(14)
                                   : rng_.Below(6);
        a.lifetime = 1 + static_cast<int>(rng_.Below(6));
        const uint64_t roll = rng_.Below(100);
        // Even in a faulty phase only 30 of 100 actions arm a fault; the rest are drawn from the
        // ordinary table, so users and plugs meet the faults already armed.
        if (faulty_ && roll < 30) {
            const uint64_t which = rng_.Below(100);
            a.kind = which < 45   ? Kind::FailCalls
                     : which < 65 ? Kind::RequestFault
                                  : Kind::RawAnswer;
        } else {
            const uint64_t k = rng_.Below(100);
            // The limits add up, so each kind's share is the gap to the limit before it: Key has
            // 26 - 12 = 14 of 100, and Tick has 96 - 51 = 45, the largest share, because list
            // updates are counted on ticks.
            a.kind = k < 5    ? Kind::Plug
                     : k < 9  ? Kind::Unplug
                     : k < 12 ? Kind::PowerCycle
                     : k < 26 ? Kind::Key
                     : k < 34 ? Kind::Trigger
                     : k < 40 ? Kind::Drag
                     : k < 46 ? Kind::Choose
                     : k < 51 ? Kind::Save
                     : k < 96 ? Kind::Tick
                              : Kind::Idle;
        }
        // A kind that is left out becomes Idle only after all its numbers are drawn, so the
        // remaining actions stay exactly as they were and a failure can be narrowed down without
        // changing the storm. The idle step still moves the clock.
        if (Left(a.kind)) a.kind = Kind::Idle;
        return a;
    }

private:
    bool Left(Kind kind) const {
        const auto out = [this](const char *word) {
            // A plain substring search, so the order and the separator of the words do not matter.
            return without_.find(word) != std::string::npos;
        };
        switch (kind) {
        case Kind::FailCalls:
            return out("calls");
        case Kind::RequestFault:
            return out("request");
        case Kind::RawAnswer:
            return out("raw");
        case Kind::Plug:
        case Kind::Unplug:
        case Kind::PowerCycle:
            return out("plug");
        // User actions, ticks and idling cannot be left out here. The words "startup", "serial",
        // "huge" and "kinds" are looked up in Storm::StartSession and Storm::MakeAnswer instead.
        default:
            return false;
        }
    }

    Rng rng_;
    std::string without_;
    // The first call to Next finds no steps left and flips this, so a session begins with a calm
    // phase.
    bool faulty_ = true;
    uint64_t phaseLeft_ = 0;
};

// Every zapi function that can be made to fail; the first ones run all the time.
const char *const kFunctions[] = {
    "zapiGetFunctionsByClass",
    "zapiGetFunctionInfo",
    "zapiGetDeviceInfo",
    "zapiGetFunction",
    "zapiGetDevicePath",
    "zapiRequestOpen",
    "zapiRequestWrite",
    "zapiRequestReadNonBlock",
    "zapiRequestEOF",
    "zapiRequestClose",
    "zapiUpdateDeviceList",
    "zapiHandleEvents",
    "zapiSleep",
    "zapiLockDeviceCallBack",
    "zapiUnlockDeviceCallBack",
    "zapiLockFunctionCallBack",
    "zapiUnlockFunctionCallBack",
    "zapiInitAPI",
    "zapiRegisterHub",
    "zapiRegisterLogFunction",
    "zapiRegisterDeviceArrivalCallback",
    "zapiRegisterDeviceRemovalCallback",
    "zapiRegisterDeviceChangeCallback",
    "zapiRegisterFunctionUpdateCallback",
};
// The number of leading entries of kFunctions that count as busy, up to and including
// zapiUnlockFunctionCallBack. DoFailCalls picks from these alone in 7 of 10 cases, so this must be
// adjusted when the front of the table changes.
constexpr size_t kBusyFunctions = 17;
// DoFailCalls and StartSession pick an entry by its position modulo the size, so adding or moving
// a code changes what an existing seed does.
const int32_t kCodes[] = {ZAPI_NOT_INITIALIZED,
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

// ---------------------------------------------------------------- answers a lamp never gave

std::string Hex(int64_t value) {
    // A negative value prints as its 64-bit two's complement: -1 becomes 0xFFFFFFFFFFFFFFFF, which
    // is 18 characters and still fits with the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

struct Answer {
    std::string bytes;
    int count = 1;
    std::string what;
    // In-range colours the answer claims; the program may believe them.
    std::vector<int32_t> hsl, rgb;
};

std::string Move() {
    return "{\"moving\":0,\"target\":0,\"ms\":0}";
}

// Only quotes and backslashes are escaped. Other bytes, a NUL among them, go through raw, and
// MakeAnswer relies on that for one of its broken answers.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The extra text goes in unquoted behind the last member, so it must be empty or begin with its
// own comma, such as ,"pad":"ppp".
std::string ModuleJson(const std::string &product, const std::string &serial,
                       const std::string &name, const std::string &extra) {
    return "{\"productName\":" + Quoted(product) + ",\"serialNumber\":" + Quoted(serial) +
           ",\"logicalName\":" + Quoted(name) +
           ",\"productId\":83,\"productRelease\":1,\"firmwareRelease\":\"sim-1.0\","
           "\"persistentSettings\":0,\"luminosity\":50,\"beacon\":0,\"upTime\":1000,"
           "\"usbCurrent\":120,\"realmHTTP\":\"MivraSim\",\"adminPassword\":\"\","
           "\"userPassword\":\"\",\"rebootCountdown\":0,\"usbBandwidth\":0,\"hardwareId\":" +
           Quoted(serial + ".module") + ",\"userVar\":0" + extra + "}";
}

// The two colours are passed apart from the LED state so that an answer can lie about them while
// the rest stays true. They are 64 bits wide because some lies do not fit in 32.
std::string LedJson(const zapisim::LedState &led, int64_t hsl, int64_t rgb) {
    char advertised[16];
    // The mask keeps this at six hex digits even when the state holds a negative colour, so it
    // fits the buffer.
    std::snprintf(advertised, sizeof advertised, "%06X",
                  static_cast<unsigned>(led.rgbColor) & 0xFFFFFFu);
    return "{\"logicalName\":" + Quoted(led.logicalName) + ",\"advertisedValue\":\"" + advertised +
           "\",\"rgbColor\":" + std::to_string(rgb) + ",\"hslColor\":" + std::to_string(hsl) +
           ",\"rgbMove\":" + Move() + ",\"hslMove\":" + Move() +
           ",\"rgbColorAtPowerOn\":" + std::to_string(led.rgbColorAtPowerOn) +
           ",\"blinkSeqSize\":0,\"blinkSeqMaxSize\":32,\"blinkSeqSignature\":0,\"command\":\"\"}";
}

// The parts of a lamp's answer that a caller may replace; LampJson takes the others from the
// lamp's real state.
struct LampJsonParts {
    std::string serial, name, moduleExtra;
    int64_t hsl1, rgb1, hsl2, rgb2;
};

std::string LampJson(const LampState &s, const LampJsonParts &p) {
    return "{\"module\":" + ModuleJson("Mivra-Color", p.serial, p.name, p.moduleExtra) +
           ",\"colorLed1\":" + LedJson(s.led[0], p.hsl1, p.rgb1) +
           ",\"colorLed2\":" + LedJson(s.led[1], p.hsl2, p.rgb2) + "}";
}

// No header gives the length of the body, so MakeAnswer can put any body behind this without
// making the header contradict it.
std::string Ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

// Every byte value can occur, including NUL and quotes, so the result has to be handled by its
// size and never as a C string.
std::string Garbage(Rng &rng, size_t size) {
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng.Below(256));
    return bytes;
}

// ---------------------------------------------------------------- the storm

struct PoolDevice {
    DeviceKind kind;
    std::string serial;
    std::string name; // the logical name it was last plugged with
};

// The test's own record of what it armed on the simulated bus. While any record exists the strict
// checks hold back. A Calls record stays until it expires even if all its failures were used up
// earlier, which errs on the side of waiting.
struct Fault {
    enum Type { Calls, Request, Raw } type;
    std::string target;  // function or serial
    int expires = 0;     // step at whose start it is withdrawn (Calls, Raw)
    bool vanish = false; // a request fault that unplugs the device
};

// A request a device received and what the window showed when it went out.
struct Moment {
    // OnWrite fills this just before a request is written, and CheckRequest judges the request by
    // it later, when the window may already show something else.
    std::string chosen;
    int32_t shown = 0;
    bool saving = false;
};

// A colour request that passed the checks in CheckRequest. Reads, power-on colours and settings
// saves are not kept here.
struct Send {
    std::string serial, function;
    int32_t colour;
};

struct Stats {
    uint64_t steps = 0, sessions = 0, listChecks = 0, userChecks = 0, faults = 0, sends = 0;
};

// Run starts sessions and feeds RunStep one action at a time. Hooks on the write and update calls
// record what the window showed, Attribute matches the requests the devices received to that
// record, and CheckRequest judges each one at once. CheckStep then compares the whole window with
// the model. Checks report through Fail, which only stores the text; RunStep turns it into a false
// result and Run ends the test.
class Storm : public AppTest {
protected:
    void TearDown() override {
        // Cleared first, so that a hook that fires while the fixture takes things down returns at
        // once and does not arm itself again.
        active_ = false;
        AppTest::TearDown();
    }

    void Run();

private:
    // ---- one session
    void StartSession(uint64_t session, uint64_t seed);
    void EndSession();
    bool RunStep(const Action &action);
    void Execute(const Action &action);

    // ---- actions
    void DoPlug(const Action &a);
    void DoUnplugOrCycle(const Action &a, bool cycle);
    void DoUserMove(const Action &a);
    void DoChoose(const Action &a);
    void DoSave();
    void DoTicks(const Action &a);
    void DoFailCalls(const Action &a);
    void DoRequestFault(const Action &a);
    void DoRawAnswer(const Action &a);
    Answer MakeAnswer(const PoolDevice &device, const Action &a);
    // One user scroll action on a slider; `change` makes it happen.
    void UserScroll(QSlider *bar, int predicted, const std::string &what,
                    const std::function<void()> &change);

    // ---- observation
    void ArmWriteHook();
    void ArmUpdateHook();
    void OnWrite();
    void OnUpdate();
    void Observe();
    void Attribute();
    void CheckRequest(const std::string &serial, const std::string &text, const Moment &moment);
    bool Justified(const std::string &serial, int32_t colour) const;
    void RecordShown() { shown_.push_back(Shown()); }

    // ---- checks after a step
    void CheckStep(bool userMove, bool quietBefore);
    void CheckSavedColours();
    std::string ListProblem() const;
    bool FaultsArmed() const { return !faults_.empty(); }

    // ---- helpers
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
    // OnUpdate counts this down once per update call, which mirrors the failures still waiting on
    // the bus. It must be set or cleared wherever such a fault is armed or withdrawn.
    int updateFailuresLeft_ = 0; // failNextCalls on zapiUpdateDeviceList, as armed
    bool changePending_ = false; // a bus change queued and not yet applied
    // List updates made on ticks since the last step that had a fault. CheckStep judges the list
    // only from 2 on; plugging and unplugging do not reset it.
    int quietUpdates_ = 0;
    // Set by DoChoose, or by CheckStep from what the window chose itself, and reset when that lamp
    // is no longer plugged.
    std::optional<std::string> choice_; // the lamp that should stay chosen
    // Each lamp as the last check saw it. CheckSavedColours compares against it, and it keeps its
    // value while a lamp has no state to read.
    std::map<std::string, LampState> lastState_;

    // the step's observations
    bool active_ = false;
    // OnUpdate sets timerUpdated_ only while inTimer_ is true, so updates made outside a tick do
    // not count towards the two that CheckStep waits for.
    bool inTimer_ = false, timerUpdated_ = false;
    int timerUpdates_ = 0;
    bool saving_ = false;
    // True if a fault was armed at the start or the end of the step, was armed by its action, or
    // was used up during it. A fault that comes and goes within one step is therefore still
    // noticed.
    bool faultThisStep_ = false;
    Moment moment_;
    // How many of a device's recorded requests are already checked. It indexes the simulator's
    // traces, so it must be cleared whenever they are.
    std::map<std::string, size_t> seen_;
    // The slider colours seen during this step, in order. Justified uses them as possible starting
    // points of a read-back.
    std::vector<int32_t> shown_;
    // Colours the window may send to a lamp in this step: those a user action set, and those
    // already accepted once.
    std::map<std::string, std::set<int32_t>> userColours_, justified_;
    std::vector<std::pair<std::string, int32_t>> expectedUser_; // (lamp, colour) per scroll
    std::vector<Send> sends_;
    std::set<std::string> savedBy_; // lamps that got a settings save this step
    // For each lamp, pairs of the tick at which a colour was last seen and that colour, oldest
    // first. RunStep trims the front, and the newest pair always stays.
    std::map<std::string, std::deque<std::pair<uint64_t, int32_t>>> trueHsl_, trueRgb_;
    // The colours a forged answer gave for a lamp. They outlive the fault by kCacheMarginMs,
    // because the program may still hold what it read before the withdrawal.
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

// ---------------------------------------------------------------- helpers

// The window through Form1: the hooks run inside its creation too.
std::string Storm::ChosenSerial() const {
    // Without a window, or with no entry chosen, the result is empty, which no real serial equals.
    if (Form1 == nullptr) return "";
    const int index = Form1->ComboBox1->currentIndex();
    if (index < 0) return "";
    const QString label = Form1->ComboBox1->itemText(index);
    // A label is a serial, or a serial followed by a name in brackets, so everything before the
    // first blank is the serial: "ZHUELMP1-00001 (desk)" gives "ZHUELMP1-00001".
    const qsizetype blank = label.indexOf(QLatin1Char(' '));
    return (blank < 0 ? label : label.left(blank)).toStdString();
}

int32_t Storm::Shown() const {
    if (Form1 == nullptr) return 0;
    // The thumb positions are read, not the values, because Qt moves the position first and the
    // value after it. Hue 0x12, saturation 0x34 and lightness 0x56 give 0x123456.
    return Form1->HTrackBar->sliderPosition() << 16 | Form1->STrackBar->sliderPosition() << 8 |
           Form1->LTrackBar->sliderPosition();
}

std::vector<std::string> Storm::Plugged() const {
    return zapisim::pluggedSerials();
}

bool Storm::IsPlugged(const std::string &serial) const {
    const std::vector<std::string> plugged = Plugged();
    return std::find(plugged.begin(), plugged.end(), serial) != plugged.end();
}

// The pointer leads into pool_ and stays good for the session, since only StartSession changes
// that vector. Null means that the serial is not in the pool.
const PoolDevice *Storm::Device(const std::string &serial) const {
    for (const PoolDevice &d : pool_)
        if (d.serial == serial) return &d;
    return nullptr;
}

void Storm::Log(const std::string &line) {
    char head[48];
    std::snprintf(head, sizeof head, "[%llu.%llu] ", static_cast<unsigned long long>(session_),
                  static_cast<unsigned long long>(step_));
    // The head holds session and step, so a line can be matched to GLIMBERRY_STORM_SESSION and
    // GLIMBERRY_STORM_KEEP. The buffer is not cleared between sessions.
    recent_.push_back(head + line);
    if (recent_.size() > kRecentActions) recent_.pop_front();
    if (verbose_) std::printf("%s%s\n", head, line.c_str());
}

void Storm::Fail(const std::string &what) {
    // The first problem wins, because later ones in the same step are often its consequences.
    // Nothing stops here, so a caller must return by itself when going on makes no sense.
    if (!failure_.empty()) return;
    failure_ = what;
}

// ---------------------------------------------------------------- observation

void Storm::ArmWriteHook() {
    // The hook covers just the next call, so it arms itself again each time it has run. Once
    // active_ is false the chain ends, and StartSession has to begin a new one.
    zapisim::beforeNextCall("zapiRequestWrite", [this] {
        if (!active_) return;
        OnWrite();
        ArmWriteHook();
    });
}

void Storm::ArmUpdateHook() {
    // Arranged like the write hook, but before list updates. It runs before the call itself, so
    // OnUpdate has to work out from its own count whether the call is going to fail.
    zapisim::beforeNextCall("zapiUpdateDeviceList", [this] {
        if (!active_) return;
        OnUpdate();
        ArmUpdateHook();
    });
}

void Storm::OnWrite() {
    // The requests that arrived since the last write went out with the last write.
    Attribute();
    // This must follow Attribute. A lamp takes on the colour it was sent, so looking at it first
    // would put that colour into its history and any wrong request would justify itself.
    Observe();
    // The fields are read now, before the write, because the window can move its sliders or choose
    // another lamp before the request is checked.
    moment_ = {ChosenSerial(), Shown(), saving_};
}

void Storm::OnUpdate() {
    if (inTimer_) timerUpdated_ = true;
    // An update that is going to fail applies nothing, so the pending change stays pending. With 2
    // failures armed, the first two updates only count down and the third clears the flag.
    if (updateFailuresLeft_ > 0)
        --updateFailuresLeft_;
    else
        changePending_ = false;
}

void Storm::Observe() {
    const uint64_t now = zapiGetTickCount();
    for (const PoolDevice &d : pool_) {
        if (d.kind != DeviceKind::Lamp) continue;
        const std::optional<LampState> state = zapisim::lampState(d.serial);
        if (!state) continue;
        auto &hsl = trueHsl_[d.serial];
        // A new colour opens a new entry; an unchanged one only gets a fresh tick. The tick thus
        // tells when the lamp was last seen with that colour, which is what the trimming in
        // RunStep needs.
        if (hsl.empty() || hsl.back().second != state->led[0].hslColor)
            hsl.emplace_back(now, state->led[0].hslColor);
        else
            hsl.back().first = now;
        auto &rgb = trueRgb_[d.serial];
        if (rgb.empty() || rgb.back().second != state->led[0].rgbColor)
            rgb.emplace_back(now, state->led[0].rgbColor);
        else
            rgb.back().first = now;
    }
}

void Storm::Attribute() {
    for (const PoolDevice &d : pool_) {
        // The devices are walked in pool order, not in order of time. That is enough, because
        // everything not yet checked belongs to the one moment recorded at the last write.
        const std::vector<std::string> texts = zapisim::requests(d.serial);
        size_t &seen = seen_[d.serial];
        for (; seen < texts.size(); ++seen) {
            // A fault armed for the device's next request is used up now.
            for (auto f = faults_.begin(); f != faults_.end();) {
                if (f->type == Fault::Request && f->target == d.serial) {
                    // The record is erased just below, so FaultsArmed may be false by the end of
                    // the step. This flag still keeps the strict checks from judging the step.
                    faultThisStep_ = true;
                    // The removal comes with the next update.
                    if (f->vanish) changePending_ = true;
                    f = faults_.erase(f);
                } else {
                    ++f;
                }
            }
            CheckRequest(d.serial, texts[seen], moment_);
        }
    }
}

// A colour may go out if a user action of this step set it, if it was accepted earlier in the
// step, or if it lies on the way from a slider position seen in this step to a colour the lamp had
// or a forged answer claimed.
bool Storm::Justified(const std::string &serial, int32_t c) const {
    if (auto u = userColours_.find(serial); u != userColours_.end() && u->second.count(c))
        return true;
    if (auto j = justified_.find(serial); j != justified_.end() && j->second.count(c)) return true;
    std::vector<int32_t> truths;
    if (auto t = trueHsl_.find(serial); t != trueHsl_.end())
        for (const auto &[tick, hsl] : t->second)
            truths.push_back(hsl);
    for (const Claim &claim : claims_)
        if (claim.serial == serial) truths.insert(truths.end(), claim.hsl.begin(), claim.hsl.end());
    // A read-back moves the sliders one by one from where they were to the colour read.
    const auto h = [](int32_t x) { return (x >> 16) & 0xFF; };
    const auto s = [](int32_t x) { return (x >> 8) & 0xFF; };
    const auto l = [](int32_t x) { return x & 0xFF; };
    // The sliders move in the order hue, saturation, lightness. From 0x102030 to a lamp colour of
    // 0x405060 the colours allowed are 0x402030, 0x405030 and 0x405060. 0x105030 is not, because
    // its hue is still the old one, and the hue test below skips it.
    for (int32_t t : truths) {
        if (c == t) return true;
        if (h(c) != h(t)) continue;
        for (int32_t p : shown_) {
            if (s(c) == s(p) && l(c) == l(p)) return true;
            if (s(c) == s(t) && l(c) == l(p)) return true;
        }
    }
    return false;
}

// Accepts a small x and one to eight hex digits of either case, at most 0xFFFFFFFF, which cannot
// overflow the 64-bit result. The narrower colour range is left to the callers, so that they can
// report a colour that is too large.
std::optional<int64_t> ParseColour(const std::string &value) {
    if (value.size() < 3 || value.size() > 10 || value[0] != '0' || value[1] != 'x')
        return std::nullopt;
    int64_t v = 0;
    for (size_t i = 2; i < value.size(); ++i) {
        const char c = value[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

void Storm::CheckRequest(const std::string &serial, const std::string &text, const Moment &m) {
    // "GET [/bySerial/S]/api/F/A?A=V HTTP/1.1"
    const size_t api = text.find("/api/");
    if (api == std::string::npos) return; // a read
    // The 5 skips "/api/" itself. For "/api/colorLed1/hslColor?hslColor=0x123456 HTTP/1.1" the
    // pieces cut out below are colorLed1, hslColor and 0x123456.
    const size_t slash = text.find('/', api + 5);
    const size_t question = text.find('?', api + 5);
    // A missing question mark or equals sign is handed on as npos, so the test below needs to look
    // only at blank to catch all three. It also catches a question mark that comes before the
    // slash.
    const size_t equals = question == std::string::npos ? question : text.find('=', question);
    const size_t blank = equals == std::string::npos ? equals : text.find(' ', equals);
    if (slash == std::string::npos || question == std::string::npos || question < slash ||
        blank == std::string::npos) {
        Fail(serial + " got a malformed request: " + text.substr(0, 120));
        return;
    }
    const std::string function = text.substr(api + 5, slash - api - 5);
    const std::string attribute = text.substr(slash + 1, question - slash - 1);
    const std::string value = text.substr(equals + 1, blank - equals - 1);
    const std::string what = serial + " got " + function + "/" + attribute + "=" + value;
    const std::string context = " (chosen: \"" + m.chosen + "\", sliders " + Hex(m.shown) + ")";
    // Only well-formed requests that set something count, including those that fail a check below.
    ++stats_.sends;

    // The order of the tests picks the clearest message: first a valid colour, then the right
    // lamp, then what the sliders showed, and last where the colour came from. The cast to 32 bits
    // is good only after the range test.
    if (attribute == "hslColor" && (function == "colorLed1" || function == "colorLed2")) {
        const std::optional<int64_t> colour = ParseColour(value);
        if (!colour || *colour > 0xFFFFFF) {
            Fail(what + ": not a colour 0..0xFFFFFF" + context);
            return;
        }
        const int32_t c = static_cast<int32_t>(*colour);
        if (serial != m.chosen) {
            Fail(what + " while it was not the chosen lamp" + context);
            return;
        }
        // Even a colour on the way of a read-back has to match the sliders at the moment of the
        // write, so a send that runs ahead of or behind its slider is caught here.
        if (c != m.shown) {
            Fail(what + ", not the colour the sliders showed" + context);
            return;
        }
        if (!Justified(serial, c)) {
            Fail(what + ": neither set by the user nor on the way to a colour the lamp had" +
                 context);
            return;
        }
        // The same colour may go to the lamp again in this step, for the second LED for instance,
        // and is then accepted without a new reason. RunStep clears the set.
        justified_[serial].insert(c);
        sends_.push_back({serial, function, c});
        return;
    }
    if (function == "colorLed1" && attribute == "rgbColorAtPowerOn") {
        const std::optional<int64_t> colour = ParseColour(value);
        if (!m.saving || serial != m.chosen) {
            Fail(what + " without a save click on it" + context);
            return;
        }
        if (!colour || *colour > 0xFFFFFF) {
            Fail(what + ": not a colour 0..0xFFFFFF" + context);
            return;
        }
        // The value must be a first-LED RGB colour from the lamp's recent history or from a forged
        // answer. The history reaches back over the cache margin, so a colour the window read a
        // moment ago still counts.
        bool had = false;
        if (auto t = trueRgb_.find(serial); t != trueRgb_.end())
            for (const auto &[tick, rgb] : t->second)
                had = had || rgb == *colour;
        for (const Claim &claim : claims_)
            if (claim.serial == serial)
                had = had || std::count(claim.rgb.begin(), claim.rgb.end(), *colour) > 0;
        if (!had) Fail(what + ": a colour its first LED never had" + context);
        return;
    }
    if (function == "module" && attribute == "persistentSettings" && value == "1") {
        if (!m.saving || serial != m.chosen) {
            Fail(what + " without a save click on it" + context);
            return;
        }
        // CheckSavedColours accepts a change of saved settings only for lamps in this set, so a
        // save that happened without this request is reported at the end of the step.
        savedBy_.insert(serial);
        return;
    }
    // What is not listed above is an error, including another value for persistentSettings or a
    // power-on colour for the second LED. A new kind of request in the window needs its own case
    // here.
    Fail(what + ": a request the window never makes" + context);
}

// ---------------------------------------------------------------- sessions

void Storm::StartSession(uint64_t session, uint64_t seed) {
    session_ = session;
    step_ = 0;
    // The world is built from this generator and the actions come from Script's own, so the two do
    // not shift each other's numbers.
    rng_ = Rng{seed};
    pool_.clear();
    faults_.clear();
    claims_.clear();
    trueHsl_.clear();
    trueRgb_.clear();
    lastState_.clear();
    updateFailuresLeft_ = 0;
    changePending_ = false;
    quietUpdates_ = 0;
    choice_.reset();
    ++stats_.sessions;

    // A few lamps (some named), one or two hubs and a sensor; some plugged at the start.
    const char *const names[] = {"desk", "shelf", "hall", "lamp_2", "kitchen-1", "x"};
    const int lamps = 3 + static_cast<int>(rng_.Below(4));
    std::set<std::string> serials;
    // The set drops a serial drawn twice, so the loop runs until there are 3 to 6 different lamps.
    // A repeated serial uses no draw for a name.
    while (static_cast<int>(serials.size()) < lamps) {
        char serial[20];
        std::snprintf(serial, sizeof serial, "ZHUELMP1-%05llX",
                      static_cast<unsigned long long>(rng_.Below(0x100000)));
        if (serials.insert(serial).second)
            pool_.push_back(
                {DeviceKind::Lamp, serial, rng_.Percent(50) ? names[rng_.Below(6)] : ""});
    }
    // This hub is in every pool, though it may start unplugged, so devices can be plugged behind a
    // hub in any session.
    pool_.push_back({DeviceKind::Hub, "ZHUBHUB1-0001C", ""});
    if (rng_.Percent(50)) pool_.push_back({DeviceKind::Hub, "ZHUBHUB1-0002D", "attic"});
    // The sensor must stay last and a lamp first: MakeAnswer takes the last device as one that is
    // not a lamp, and the first as its fallback lamp.
    pool_.push_back({DeviceKind::Sensor, "ZHUTEMP1-00003", "probe"});

    std::vector<DeviceSpec> bus;
    std::vector<std::string> hubs;
    for (const PoolDevice &d : pool_)
        if (d.kind == DeviceKind::Hub && rng_.Percent(70)) {
            // The hubs go on the bus first, so that the loop below can put other devices behind
            // one that is really there.
            bus.push_back({d.kind, d.serial, d.name, ""});
            hubs.push_back(d.serial);
        }
    for (const PoolDevice &d : pool_) {
        if (d.kind == DeviceKind::Hub || !rng_.Percent(70)) continue;
        const std::string hub =
            !hubs.empty() && rng_.Percent(40) ? hubs[rng_.Below(hubs.size())] : "";
        bus.push_back({d.kind, d.serial, d.name, hub});
    }
    std::string description;
    for (const DeviceSpec &d : bus)
        description += " " + d.serial + (d.hub.empty() ? "" : "@" + d.hub);
    Log("bus:" + description);

    // Sometimes the start itself meets a failing call.
    if (without_.find("startup") == std::string::npos && rng_.Percent(30)) {
        const char *const early[] = {"zapiRegisterDeviceArrivalCallback",
                                     "zapiRegisterDeviceRemovalCallback",
                                     "zapiGetFunctionsByClass",
                                     "zapiGetDeviceInfo",
                                     "zapiRequestOpen",
                                     "zapiGetFunctionInfo"};
        const std::string function = early[rng_.Below(6)];
        const int count = 1 + static_cast<int>(rng_.Below(2));
        // Armed before the window is created, so that its first calls meet the failure. The record
        // expires at 1: it covers the start and step 0 and is withdrawn at the first step run
        // after that.
        zapisim::failNextCalls(function, count, kCodes[rng_.Below(std::size(kCodes))],
                               "injected at start");
        faults_.push_back({Fault::Calls, function, 1});
        Log("start with " + function + " failing " + std::to_string(count) + "x");
        ++stats_.faults;
    }

    // The window must know the bus before any hook looks at it.
    active_ = false;
    Start(bus);
    ArmWriteHook();
    ArmUpdateHook();
    // Set before the window is created, so that the requests of its constructor are observed as
    // well. This is why the helpers have to cope with a missing Form1.
    active_ = true;
    moment_ = {};
    seen_.clear();
    shown_ = {0}; // the sliders start at 0
    form_.reset(CreateForm1());
    Settle();
    form_->show();
    // Qt emits actionTriggered with the new position but before the value follows, sliderMoved
    // during a drag and valueChanged afterwards. Listening to all three catches the places in
    // between. The window is the context object, so the connections end with it.
    for (QSlider *bar : {form_->HTrackBar, form_->STrackBar, form_->LTrackBar}) {
        QObject::connect(bar, &QSlider::valueChanged, form_.get(), [this] { RecordShown(); });
        QObject::connect(bar, &QSlider::sliderMoved, form_.get(), [this] { RecordShown(); });
        QObject::connect(bar, &QSlider::actionTriggered, form_.get(), [this] { RecordShown(); });
    }
    // Checks the requests made while the window was created. A failure found here is reported by
    // the first RunStep, which skips its own checks but still returns false.
    Attribute();
    // The starting point for CheckSavedColours: what the lamps had stored before the first step
    // does not count as a change.
    for (const PoolDevice &d : pool_)
        if (std::optional<LampState> s = zapisim::lampState(d.serial)) lastState_[d.serial] = *s;
}

void Storm::EndSession() {
    // The hooks must be off before the window goes and the simulator is reset.
    active_ = false;
    Stop();
    zapisim::reset();
    zapisim::useManualClock(100000);
}

// ---------------------------------------------------------------- a step

bool Storm::RunStep(const Action &a) {
    faultThisStep_ = false;
    timerUpdates_ = 0;
    userColours_.clear();
    justified_.clear();
    expectedUser_.clear();
    sends_.clear();
    savedBy_.clear();
    shown_.clear();
    // The traces and seen_ are cleared together. With old counts and fresh traces, Attribute would
    // skip the first requests of the step.
    zapisim::clearTraces();
    seen_.clear();

    // Faults whose time is up are withdrawn first.
    for (auto f = faults_.begin(); f != faults_.end();) {
        // Request faults do not expire with time; they stay until Attribute sees the request that
        // uses them up. The test is "at or before this step" because some steps may be left out by
        // GLIMBERRY_STORM_KEEP.
        if (f->type != Fault::Request && f->expires <= static_cast<int>(step_)) {
            if (f->type == Fault::Calls) {
                // Arming the function with a count of 0 takes back the failures that were not
                // used.
                zapisim::failNextCalls(f->target, 0, 0, "");
                if (f->target == "zapiUpdateDeviceList") updateFailuresLeft_ = 0;
            } else {
                zapisim::clearRawAnswers(f->target);
                for (Claim &c : claims_)
                    if (c.serial == f->target && c.armed) {
                        // The claim is not erased yet, since its colours may still sit in a cache.
                        // The tick starts its margin, and a later step removes it.
                        c.armed = false;
                        c.withdrawnAt = zapiGetTickCount();
                    }
            }
            Log("withdraw fault on " + f->target);
            f = faults_.erase(f);
        } else {
            ++f;
        }
    }
    zapisim::advanceClock(a.advanceMs);
    const uint64_t now = zapiGetTickCount();
    std::erase_if(claims_, [now](const Claim &c) {
        return !c.armed && now - c.withdrawnAt > kCacheMarginMs;
    });
    // Drops colours last seen more than 10 ms ago but keeps at least one. At tick 100050 an entry
    // from 100039 goes and one from 100040 stays.
    for (auto &[serial, seenColours] : trueHsl_)
        while (seenColours.size() > 1 && seenColours.front().first + kCacheMarginMs < now)
            seenColours.pop_front();
    for (auto &[serial, seenColours] : trueRgb_)
        while (seenColours.size() > 1 && seenColours.front().first + kCacheMarginMs < now)
            seenColours.pop_front();
    Observe();
    moment_ = {ChosenSerial(), Shown(), false};
    // The position at the start of the step must be in shown_, because a read-back in this step
    // sets out from it.
    RecordShown();
    if (FaultsArmed()) faultThisStep_ = true;

    const bool userMove = a.kind == Kind::Key || a.kind == Kind::Trigger || a.kind == Kind::Drag;
    // Must be worked out before the action. A user move can be held to the strict check only if
    // the list was right, nothing was pending and a plugged lamp was chosen when the move began.
    const bool quietBefore = !FaultsArmed() && !changePending_ && ListProblem().empty() &&
                             !ChosenSerial().empty() && IsPlugged(ChosenSerial());
    Execute(a);
    // The event loop runs the rebuild that plug events asked for, right after the action.
    Settle();
    // The last write of the step has no later write to trigger its check, so its requests are
    // checked here. As in OnWrite, the lamps are looked at only afterwards.
    Attribute();
    Observe();
    if (FaultsArmed()) faultThisStep_ = true;
    if (failure_.empty()) CheckStep(userMove, quietBefore);
    ++stats_.steps;
    return failure_.empty();
}

void Storm::Execute(const Action &a) {
    switch (a.kind) {
    case Kind::Plug:
        DoPlug(a);
        break;
    case Kind::Unplug:
        DoUnplugOrCycle(a, false);
        break;
    case Kind::PowerCycle:
        DoUnplugOrCycle(a, true);
        break;
    case Kind::Key:
    case Kind::Trigger:
    case Kind::Drag:
        DoUserMove(a);
        break;
    case Kind::Choose:
        DoChoose(a);
        break;
    case Kind::Save:
        DoSave();
        break;
    case Kind::Tick:
        DoTicks(a);
        break;
    case Kind::Idle:
        Log("idle " + std::to_string(a.advanceMs) + " ms");
        break;
    case Kind::FailCalls:
        DoFailCalls(a);
        break;
    case Kind::RequestFault:
        DoRequestFault(a);
        break;
    case Kind::RawAnswer:
        DoRawAnswer(a);
        break;
    }
}

// ---------------------------------------------------------------- actions

void Storm::DoPlug(const Action &a) {
    std::vector<const PoolDevice *> out;
    const std::vector<std::string> plugged = Plugged();
    for (const PoolDevice &d : pool_)
        if (std::find(plugged.begin(), plugged.end(), d.serial) == plugged.end()) out.push_back(&d);
    if (out.empty()) {
        Log("plug: everything is plugged");
        return;
    }
    // The number is reduced over the devices now unplugged, so a replay with fewer steps may pick
    // another device here but never an impossible one.
    const PoolDevice &d = *out[a.r[0] % out.size()];
    std::vector<std::string> hubs;
    for (const std::string &s : plugged)
        if (const PoolDevice *h = Device(s); h != nullptr && h->kind == DeviceKind::Hub)
            hubs.push_back(s);
    DeviceSpec spec{d.kind, d.serial, "", ""};
    // One device in three goes behind a plugged hub if there is one. Hubs themselves go straight
    // to the bus.
    if (d.kind != DeviceKind::Hub && !hubs.empty() && a.r[1] % 3 == 0)
        spec.hub = hubs[a.r[2] % hubs.size()];
    if (d.kind == DeviceKind::Lamp && a.r[3] % 4 == 0) {
        const char *const names[] = {"desk", "porch", "hall", "reading-1", "b_2"};
        // The choice of name uses higher bits, because the lowest two are always 0 here after the
        // modulo-4 test above.
        spec.logicalName = names[(a.r[3] >> 8) % 5];
    }
    std::string error;
    const bool ok = zapisim::plug(spec, error);
    // The bus takes in the change only with the next successful update. Until then CheckStep does
    // not hold user moves to the strict check.
    if (ok) changePending_ = true;
    Log("plug " + d.serial + (spec.hub.empty() ? "" : " behind " + spec.hub) +
        (spec.logicalName.empty() ? "" : " named " + spec.logicalName) +
        (ok ? "" : ": refused, " + error));
}

void Storm::DoUnplugOrCycle(const Action &a, bool cycle) {
    std::vector<std::string> plugged;
    // Only devices from the pool are candidates.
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

void Storm::UserScroll(QSlider *bar, int predicted, const std::string &what,
                       const std::function<void()> &change) {
    // The lamp and the sliders are read before the change, since the scroll may lead the window to
    // refresh its list or its sliders.
    const std::string chosen = ChosenSerial();
    const int32_t before = Shown();
    int32_t colour = before;
    const int shift = bar == form_->HTrackBar ? 16 : bar == form_->STrackBar ? 8 : 0;
    // Replaces one byte of the packed colour: with the sliders at 0x102030, moving the saturation
    // to 0x25 gives 0x102530.
    colour = (colour & ~(0xFF << shift)) | (predicted << shift);
    // Has to be recorded before change() runs, because the window sends from inside it and a hook
    // may check the request before it returns.
    userColours_[chosen].insert(colour);
    // The thumb shows the new place before anything is told of it.
    shown_.push_back(colour);
    // Each scroll action adds one entry even if the slider is already at its end, so pressing End
    // at 255 still has to send the colour once.
    expectedUser_.emplace_back(chosen, colour);
    Log(what + " " + bar->objectName().toStdString() + " " + std::to_string(bar->sliderPosition()) +
        "->" + std::to_string(predicted) + " on \"" + chosen + "\"");
    change();
    RecordShown();
}

void Storm::DoUserMove(const Action &a) {
    QSlider *const bars[] = {form_->HTrackBar, form_->STrackBar, form_->LTrackBar};
    QSlider *bar = bars[a.r[0] % 3];
    const int position = bar->sliderPosition();
    const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    if (a.kind == Kind::Key) {
        struct KeyCase {
            Qt::Key key;
            const char *name;
            int delta; // INT_MIN: to the start, INT_MAX: to the end
        };
        // The deltas are the model of the sliders: one per arrow key and eight per page, held to
        // 0..255. If the window's step sizes change, this table and the one for clicks must
        // follow, or CheckStep reports its own model as wrong.
        const KeyCase keys[] = {{Qt::Key_Left, "Left", -1},      {Qt::Key_Right, "Right", 1},
                                {Qt::Key_Up, "Up", 1},           {Qt::Key_Down, "Down", -1},
                                {Qt::Key_PageUp, "PageUp", 8},   {Qt::Key_PageDown, "PageDown", -8},
                                {Qt::Key_Home, "Home", INT_MIN}, {Qt::Key_End, "End", INT_MAX}};
        const KeyCase &k = keys[a.r[1] % 8];
        if (!bar->isEnabled()) {
            // A disabled control takes no keys; nothing may happen.
            Log(std::string("key ") + k.name + " on a disabled slider");
            // No user colour and no expected send is recorded for this key, so nothing justifies a
            // request that it might cause.
            QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
            QApplication::sendEvent(bar, &press);
            return;
        }
        const int predicted = k.delta == INT_MIN   ? 0
                              : k.delta == INT_MAX ? 255
                                                   : clamp(position + k.delta);
        bar->setFocus();
        UserScroll(bar, predicted, std::string("key ") + k.name, [bar, &k] {
            QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
            QApplication::sendEvent(bar, &press);
            QKeyEvent release(QEvent::KeyRelease, k.key, Qt::NoModifier);
            QApplication::sendEvent(bar, &release);
        });
        return;
    }
    if (!bar->isEnabled()) {
        Log("slider disabled: no move");
        return;
    }
    if (a.kind == Kind::Trigger) {
        struct TriggerCase {
            QAbstractSlider::SliderAction action;
            const char *name;
            int delta;
        };
        const TriggerCase triggers[] = {{QAbstractSlider::SliderSingleStepAdd, "line up", 1},
                                        {QAbstractSlider::SliderSingleStepSub, "line down", -1},
                                        {QAbstractSlider::SliderPageStepAdd, "page up", 8},
                                        {QAbstractSlider::SliderPageStepSub, "page down", -8},
                                        {QAbstractSlider::SliderToMinimum, "to start", INT_MIN},
                                        {QAbstractSlider::SliderToMaximum, "to end", INT_MAX}};
        const TriggerCase &t = triggers[a.r[1] % 6];
        const int predicted = t.delta == INT_MIN   ? 0
                              : t.delta == INT_MAX ? 255
                                                   : clamp(position + t.delta);
        UserScroll(bar, predicted, std::string("click ") + t.name,
                   [bar, &t] { bar->triggerAction(t.action); });
        return;
    }
    // A drag: each step of the thumb is one scroll action.
    Rng drag{a.r[2]};
    const int steps = 1 + static_cast<int>(a.r[1] % 5);
    // Holding the thumb makes each change a drag for Qt. The loop also ends when something
    // releases the thumb, and then the remaining moves are not made.
    bar->setSliderDown(true);
    for (int i = 0; i < steps && bar->isSliderDown(); ++i) {
        // One move in ten jumps to 0 and one in ten to 255. The others go -40..+40 from the
        // present position and are held to the range.
        const uint64_t how = drag.Below(10);
        int target = how == 0 ? 0
                     : how == 1
                         ? 255
                         : clamp(bar->sliderPosition() + static_cast<int>(drag.Below(81)) - 40);
        // Qt does nothing when a slider is set to the place where it already is, so no scroll
        // would follow and the expected send would be missing. Such a target is moved by one: 255
        // becomes 254 and 0 becomes 1.
        if (target == bar->sliderPosition()) target = clamp(target + (target < 255 ? 1 : -1));
        UserScroll(bar, target, "drag", [bar, target] { bar->setSliderPosition(target); });
    }
    bar->setSliderDown(false);
}

void Storm::DoChoose(const Action &a) {
    QComboBox *list = form_->ComboBox1;
    if (!list->isEnabled() || list->count() == 0) {
        Log("choose: the list is disabled");
        return;
    }
    const int index = static_cast<int>(a.r[0] % static_cast<uint64_t>(list->count()));
    list->setCurrentIndex(index);
    // Read back from the window after the change. From here on CheckStep wants this lamp to stay
    // chosen for as long as it is plugged.
    choice_ = ChosenSerial();
    Log("choose entry " + std::to_string(index) + " \"" + *choice_ + "\"");
}

void Storm::DoSave() {
    Log("save on \"" + ChosenSerial() + "\"");
    // Set around the click because OnWrite copies it into the moment. The call to Attribute then
    // checks the last requests of the save before the flag goes down.
    saving_ = true;
    form_->saveBtn->click();
    Attribute();
    saving_ = false;
}

void Storm::DoTicks(const Action &a) {
    const int ticks = 1 + static_cast<int>(a.r[0] % 12);
    int updates = 0;
    for (int i = 0; i < ticks; ++i) {
        // The timer's handler is called directly after moving the simulated clock 250 ms, so ticks
        // cost no real waiting and come at exact places in the storm.
        zapisim::advanceClock(250);
        inTimer_ = true;
        timerUpdated_ = false;
        form_->Timer1Timer(form_->Timer1);
        Settle();
        inTimer_ = false;
        // A tick counts once even if it updates the list several times, so the two updates
        // CheckStep waits for come from two different ticks.
        if (timerUpdated_) ++updates;
    }
    timerUpdates_ += updates;
    Log(std::to_string(ticks) + " ticks, " + std::to_string(updates) + " list updates");
}

void Storm::DoFailCalls(const Action &a) {
    // In 7 of 10 cases one of the 17 busy functions is picked, otherwise any of the table. The
    // shift by 8 takes the pick from other bits than the ones that decided which.
    const std::string function = a.r[0] % 10 < 7
                                     ? kFunctions[(a.r[0] >> 8) % kBusyFunctions]
                                     : kFunctions[(a.r[0] >> 8) % std::size(kFunctions)];
    const int count = 1 + static_cast<int>(a.r[1] % 4);
    const int32_t code = kCodes[a.r[2] % std::size(kCodes)];
    zapisim::failNextCalls(function, count, code, "injected failure of " + function);
    if (function == "zapiUpdateDeviceList") updateFailuresLeft_ = count;
    // A function has at most one record. An older one left in place would expire first and
    // withdraw the new failures too early.
    std::erase_if(faults_,
                  [&](const Fault &f) { return f.type == Fault::Calls && f.target == function; });
    // Armed in step 12 with a lifetime of 3, the fault is withdrawn at the start of step 15.
    faults_.push_back({Fault::Calls, function, static_cast<int>(step_) + a.lifetime});
    faultThisStep_ = true;
    ++stats_.faults;
    Log("fail " + function + " " + std::to_string(count) + "x with " + std::to_string(code) +
        " for " + std::to_string(a.lifetime) + " steps");
}

void Storm::DoRequestFault(const Action &a) {
    // Requests already made must not use the fault up.
    Attribute();
    std::vector<std::string> plugged;
    for (const std::string &s : Plugged())
        if (Device(s) != nullptr) plugged.push_back(s);
    if (plugged.empty()) {
        Log("request fault: nothing is plugged");
        return;
    }
    const std::string serial = plugged[a.r[0] % plugged.size()];
    const zapisim::RequestFault kinds[] = {zapisim::RequestFault::Stall,
                                           zapisim::RequestFault::FailAfterBytes,
                                           zapisim::RequestFault::Vanish};
    const char *const names[] = {"stall", "fail after", "vanish after"};
    const size_t kind = a.r[1] % 3;
    // A quarter of the faults strike at once, with 0 bytes. The others let 1..699 bytes through,
    // enough to break off in the header or in the body.
    const size_t bytes = a.r[2] % 4 == 0 ? 0 : a.r[2] % 700;
    zapisim::injectRequestFault(serial, kinds[kind], bytes);
    std::erase_if(faults_,
                  [&](const Fault &f) { return f.type == Fault::Request && f.target == serial; });
    // The 0 is a filler, since request faults have no expiry. The last field tells Attribute that
    // using up this fault also removes the device.
    faults_.push_back({Fault::Request, serial, 0, kind == 2});
    faultThisStep_ = true;
    ++stats_.faults;
    Log(std::string("next request to ") + serial + ": " + names[kind] + " " +
        std::to_string(bytes) + " bytes");
}

Answer Storm::MakeAnswer(const PoolDevice &device, const Action &a) {
    Rng r{a.r[3]};
    Answer answer;
    // 1 is listed twice, so it comes up in 2 of 5 cases. The -1 survives the trip through the
    // unsigned type and is passed on as a negative count.
    const uint64_t counts[] = {1, 1, 2, 3, static_cast<uint64_t>(-1)};
    answer.count = static_cast<int>(counts[a.r[2] % 5]);
    const std::optional<LampState> lamp = zapisim::lampState(device.serial);
    std::string lampSerial = pool_.front().serial;
    for (const PoolDevice &d : pool_)
        if (d.kind == DeviceKind::Lamp && d.serial != device.serial && r.Percent(50))
            lampSerial = d.serial;
    // The device's true answer with some parts replaced.
    const auto body = [&](const std::string &serial, const std::string &name,
                          const std::string &extra, int64_t hsl1, int64_t rgb1) {
        // A device without lamp state gets an answer with only its module part, and a sensor also
        // its temperature, so no colours are claimed for it.
        if (!lamp) {
            const std::string module = ModuleJson(
                device.kind == DeviceKind::Hub ? "Mivra-Hub" : "Mivra-Temp", serial, name, extra);
            return "{\"module\":" + module +
                   (device.kind == DeviceKind::Sensor
                        ? std::string(",\"temperature\":{\"logicalName\":\"\",\"advertisedValue\":"
                                      "\"21\",\"unit\":\"C\",\"currentValue\":21}")
                        : std::string()) +
                   "}";
        }
        return LampJson(
            *lamp, {serial, name, extra, hsl1, rgb1, lamp->led[1].hslColor, lamp->led[1].rgbColor});
    };
    const std::string name = lamp ? lamp->logicalName : device.name;
    const int64_t hsl = lamp ? lamp->led[0].hslColor : 0, rgb = lamp ? lamp->led[0].rgbColor : 0;
    // Called by the variants whose answer carries the lamp's true colours, so that the checks
    // accept them if the program believes the answer despite its other faults.
    const auto truthful = [&] {
        if (lamp) {
            answer.hsl = {lamp->led[0].hslColor};
            answer.rgb = {lamp->led[0].rgbColor};
        }
    };
    uint64_t variant = a.r[1] % 14;
    // "serial": no answer contradicts the device's serial.
    if ((variant == 4 || variant == 5) && without_.find("serial") != std::string::npos) variant = 3;
    // "huge": no answer of hundreds of kilobytes; "kinds": no member of the wrong kind.
    if (variant >= 8 && variant <= 10 && without_.find("huge") != std::string::npos) variant = 3;
    // The options swap a variant for number 3 instead of drawing again, so the rest of the storm
    // stays the same.
    if (variant == 12 && without_.find("kinds") != std::string::npos) variant = 3;
    switch (variant) {
    case 0: {
        const std::string full = Ok(body(device.serial, name, "", hsl, rgb));
        // The cut lies between 0 and one less than the full size, so the answer may be empty but
        // is never whole.
        const size_t cut = r.Below(full.size());
        answer.bytes = full.substr(0, cut);
        answer.what = "cut after " + std::to_string(cut) + " bytes";
        break;
    }
    case 1:
        answer.bytes = Garbage(r, 1 + r.Below(600));
        answer.what = "garbage";
        break;
    case 2:
        answer.bytes = "HTTP/1.1 404 Not Found\r\n\r\n";
        answer.what = "404";
        break;
    case 3:
        answer.bytes =
            "HTTP/1.1 500 Internal Server Error\r\n\r\n" + body(device.serial, name, "", hsl, rgb);
        answer.what = "500 with a body";
        truthful();
        break;
    case 4: {
        // Another device's serial: a lamp's for anything but that lamp.
        const std::string other =
            device.kind == DeviceKind::Lamp && r.Percent(30) ? pool_.back().serial : lampSerial;
        answer.bytes = Ok(body(other, name, "", hsl, rgb));
        answer.what = "serial " + other;
        truthful();
        break;
    }
    case 5: {
        const std::string fakes[] = {"ZHUELMP1-FFFFF",
                                     "",
                                     "ZHUELMP1",
                                     "zhuelmp1-00001",
                                     "ZHUELMP1-" + std::string(300, 'A'),
                                     "ZHUELMP1-0 (x)",
                                     "ZHUELMP1-\"x\\"};
        const std::string &fake = fakes[r.Below(std::size(fakes))];
        answer.bytes = Ok(body(fake, name, "", hsl, rgb));
        answer.what = "serial \"" + fake.substr(0, 24) + "\"";
        truthful();
        break;
    }
    case 6: {
        // None of these lies in 0..0xFFFFFF, so none is recorded as a claim, and a program that
        // sends one on to the lamp fails in CheckRequest.
        const int64_t bad[] = {0x1000000, 0x7FFFFFFF,   -1,          -5,
                               0xFFFFFFF, 4294967295LL, 4294967296LL};
        // The last two values do not fit in a signed 32-bit number. Leaving out "kinds" keeps only
        // the first five, so the order of the table matters.
        const size_t n = without_.find("kinds") != std::string::npos ? 5 : std::size(bad);
        const int64_t h = bad[r.Below(n)];
        answer.bytes = Ok(body(device.serial, name, "", h, rgb));
        answer.what = "hslColor " + std::to_string(h);
        if (lamp) answer.rgb = {lamp->led[0].rgbColor};
        break;
    }
    case 7: {
        const int64_t bad[] = {0x7FFFFFFF, 0x1000000, -2, 4294967296LL};
        // "kinds" also leaves out numbers wider than 32 bits.
        const size_t n = without_.find("kinds") != std::string::npos ? 3 : std::size(bad);
        const int64_t c = bad[r.Below(n)];
        answer.bytes = Ok(body(device.serial, name, "", hsl, c));
        answer.what = "rgbColor " + std::to_string(c);
        if (lamp) answer.hsl = {lamp->led[0].hslColor};
        break;
    }
    case 8: {
        const size_t size = 200000 + r.Below(400000);
        answer.bytes =
            Ok(body(device.serial, name, ",\"pad\":\"" + std::string(size, 'p') + "\"", hsl, rgb));
        answer.what = std::to_string(size / 1000) + " KB of padding";
        // A large answer is given once only, whatever count was drawn above.
        answer.count = 1;
        truthful();
        break;
    }
    case 9: {
        const size_t size = (2 + r.Below(3)) << 20;
        answer.bytes = Ok(body(device.serial, std::string(size, 'n'), "", hsl, rgb));
        answer.what = std::to_string(size >> 20) + " MB logicalName";
        answer.count = 1;
        truthful();
        break;
    }
    case 10:
        answer.bytes = Ok(Garbage(r, 300000));
        answer.what = "300 KB of garbage";
        answer.count = 1;
        break;
    case 11:
        // The NUL is added as a string of length 1, because a NUL inside a literal would end the
        // text there.
        answer.bytes = Ok(body(device.serial, name + std::string(1, '\0') + "tail", "", hsl, rgb));
        answer.what = "NUL in the logicalName";
        truthful();
        break;
    case 12: {
        std::string text = body(device.serial, name, "", hsl, rgb);
        const size_t at = text.find("\"hslColor\":");
        // The 11 is the length of the key with its quotes and colon. The text becomes
        // "hslColor":"0x123456","was": followed by the old number, so the JSON stays valid and
        // only the kind of the member is wrong. The first match is the first LED's.
        if (at != std::string::npos) text.insert(at + 11, "\"0x123456\",\"was\":");
        answer.bytes = Ok(text);
        answer.what = "hslColor of the wrong kind";
        if (lamp) answer.rgb = {lamp->led[0].rgbColor};
        break;
    }
    default: {
        const std::string bodies[] = {"", "{}", "[]", "{\"module\":[]}", "null"};
        const std::string &b = bodies[r.Below(std::size(bodies))];
        answer.bytes = Ok(b);
        answer.what = "200 with body \"" + b + "\"";
        break;
    }
    }
    return answer;
}

void Storm::DoRawAnswer(const Action &a) {
    // In one case of five every device of the pool is a candidate, plugged or not, so an answer
    // can be waiting for a device before it arrives.
    std::vector<const PoolDevice *> targets;
    const std::vector<std::string> plugged = Plugged();
    for (const PoolDevice &d : pool_)
        if (a.r[0] % 5 == 0 || std::find(plugged.begin(), plugged.end(), d.serial) != plugged.end())
            targets.push_back(&d);
    if (targets.empty()) {
        Log("raw answer: nothing is plugged");
        return;
    }
    const PoolDevice &device = *targets[(a.r[0] >> 8) % targets.size()];
    const Answer answer = MakeAnswer(device, a);
    zapisim::answerRaw(device.serial, answer.bytes, answer.count);
    // Recorded even with no colours. Earlier claims for the same device stay armed, and the
    // withdrawal disarms them all together.
    claims_.push_back({device.serial, answer.hsl, answer.rgb});
    std::erase_if(
        faults_, [&](const Fault &f) { return f.type == Fault::Raw && f.target == device.serial; });
    faults_.push_back({Fault::Raw, device.serial, static_cast<int>(step_) + a.lifetime});
    faultThisStep_ = true;
    ++stats_.faults;
    Log(device.serial + " answers " + answer.what + " (" + std::to_string(answer.count) +
        "x) for " + std::to_string(a.lifetime) + " steps");
}

// ---------------------------------------------------------------- checks after a step

std::string Storm::ListProblem() const {
    // Compares the window with the bus and describes the first difference; empty text means that
    // all is right. RunStep also asks it before an action, so it must not change anything.
    std::vector<std::string> expected, actual;
    for (const std::string &serial : Plugged()) {
        if (serial.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const std::optional<LampState> s = zapisim::lampState(serial);
        const std::string name = s ? s->logicalName : "";
        expected.push_back(name.empty() ? serial : serial + " (" + name + ")");
    }
    for (int i = 0; i < form_->ComboBox1->count(); ++i) {
        std::string label = form_->ComboBox1->itemText(i).toStdString();
        // Shortened for the message only: a forged name can be megabytes long, and such a label
        // would not match the expected one anyway.
        if (label.size() > 80) label = label.substr(0, 80) + "...";
        actual.push_back(label);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sorted = actual;
    std::sort(sorted.begin(), sorted.end());
    const auto join = [](const std::vector<std::string> &items) {
        std::string text;
        for (const std::string &item : items)
            text += (text.empty() ? "" : ", ") + item;
        return "[" + text + "]";
    };
    // Both lists are sorted, so the order of the entries is left to the window, but a duplicate or
    // a missing entry shows. The message gives the window's own order.
    if (sorted != expected)
        return "the list holds " + join(actual) + " instead of " + join(expected);
    const size_t n = expected.size();
    const QString status = n == 0   ? QStringLiteral("No Mivra-Color connected")
                           : n == 1 ? QStringLiteral("One device connected")
                                    : QString::number(n) + QStringLiteral(" devices connected");
    if (form_->StatusBar1->PanelText() != status)
        return "the status reads \"" + form_->StatusBar1->PanelText().toStdString() + "\" with " +
               std::to_string(n) + " lamps";
    // The list, the sliders and the save button must be enabled together, exactly when at least
    // one lamp is plugged.
    const bool enabled = n > 0;
    for (QWidget *w :
         std::initializer_list<QWidget *>{form_->ComboBox1, form_->HTrackBar, form_->STrackBar,
                                          form_->LTrackBar, form_->saveBtn})
        if (w->isEnabled() != enabled)
            return w->objectName().toStdString() + (enabled ? " is disabled" : " is enabled") +
                   " with " + std::to_string(n) + " lamps";
    if (enabled && form_->ComboBox1->currentIndex() < 0) return "no entry is chosen";
    return "";
}

void Storm::CheckSavedColours() {
    for (const PoolDevice &d : pool_) {
        const std::optional<LampState> s = zapisim::lampState(d.serial);
        if (!s) continue;
        auto last = lastState_.find(d.serial);
        for (int led = 0; led < 2; ++led)
            if (s->savedRgbColorAtPowerOn[led] < 0 || s->savedRgbColorAtPowerOn[led] > 0xFFFFFF)
                Fail(d.serial + " keeps power-on colour " + Hex(s->savedRgbColorAtPowerOn[led]) +
                     " for LED " + std::to_string(led + 1));
        if (last != lastState_.end()) {
            const LampState &before = last->second;
            // The save counter also catches a save that stored the same colour again and so left
            // no other trace.
            const bool changed = s->saveCount != before.saveCount ||
                                 s->savedRgbColorAtPowerOn[0] != before.savedRgbColorAtPowerOn[0];
            if (changed && !savedBy_.count(d.serial))
                Fail(d.serial + "'s saved power-on colour changed from " +
                     Hex(before.savedRgbColorAtPowerOn[0]) + " to " +
                     Hex(s->savedRgbColorAtPowerOn[0]) + " without a save click on it");
            // Nothing the window does may change the second LED's stored colour, so this holds
            // even in a step with a save click.
            if (s->savedRgbColorAtPowerOn[1] != before.savedRgbColorAtPowerOn[1])
                Fail(d.serial + "'s second LED got another power-on colour " +
                     Hex(s->savedRgbColorAtPowerOn[1]));
        }
        // Updated on every step, so a change is reported in the step where it happened and the
        // replay can end there.
        lastState_[d.serial] = *s;
    }
}

void Storm::CheckStep(bool userMove, bool quietBefore) {
    // Runs on every step, faults or not: a failing bus is no excuse for writing a lamp's permanent
    // settings unasked.
    CheckSavedColours();
    if (!failure_.empty()) return;

    // The lamp chosen before stays chosen while it is plugged.
    if (choice_ && !IsPlugged(*choice_)) choice_.reset();

    // A user's move reaches the chosen lamp, once per scroll action, when nothing fails.
    if (userMove && quietBefore && !faultThisStep_ && !changePending_ && !expectedUser_.empty()) {
        ++stats_.userChecks;
        std::vector<std::pair<std::string, int32_t>> got;
        for (const Send &s : sends_) {
            if (s.function == "colorLed1") got.emplace_back(s.serial, s.colour);
        }
        std::string text;
        for (const Send &s : sends_)
            text += " " + s.serial + "." + s.function + "=" + Hex(s.colour);
        size_t led2 = 0;
        for (const Send &s : sends_)
            led2 += s.function == "colorLed2";
        // The first LED's colours must match the scrolls in number, order and value. For the
        // second LED only the number is compared here, so a drag of three moves needs three sends
        // to each. The lamp's final state is checked below.
        if (got != expectedUser_ || led2 != expectedUser_.size()) {
            std::string wanted;
            for (const auto &[serial, colour] : expectedUser_)
                wanted += " " + serial + "=" + Hex(colour);
            Fail("the user's move sent" + (text.empty() ? std::string(" nothing") : text) +
                 " instead of both LEDs at" + wanted);
            return;
        }
        const std::string chosen = expectedUser_.back().first;
        const int32_t colour = expectedUser_.back().second;
        const std::optional<LampState> s = zapisim::lampState(chosen);
        if (!s || s->led[0].hslColor != colour || s->led[1].hslColor != colour) {
            Fail(chosen + " shows " +
                 (s ? Hex(s->led[0].hslColor) + "/" + Hex(s->led[1].hslColor)
                    : std::string("nothing")) +
                 " after the user set " + Hex(colour));
            return;
        }
        // A difference here points at the prediction in DoUserMove and not at the window's
        // requests, which have already passed.
        if (Shown() != colour) {
            Fail("the test's model of the sliders is wrong: they show " + Hex(Shown()) +
                 " after a move predicted to " + Hex(colour));
            return;
        }
    }

    // Once faults are gone and two list updates have run, the list is right.
    if (faultThisStep_) {
        // The count starts again from zero after a step with a fault, and the list and the chosen
        // lamp are not judged in that step.
        quietUpdates_ = 0;
        return;
    }
    quietUpdates_ += timerUpdates_;
    if (quietUpdates_ < 2) return;
    ++stats_.listChecks;
    if (const std::string problem = ListProblem(); !problem.empty()) {
        Fail(problem + ", " + std::to_string(quietUpdates_) + " list updates after the last fault");
        return;
    }
    const std::string chosen = ChosenSerial();
    if (!choice_) {
        // After the chosen lamp is gone, whatever the window picks is taken as the new choice and
        // must then stay. An empty choice is not taken.
        if (!chosen.empty()) choice_ = chosen;
    } else if (chosen != *choice_) {
        Fail("\"" + chosen + "\" is chosen instead of " + *choice_ + ", which is still plugged");
    }
}

// ---------------------------------------------------------------- the run

void Storm::Run() {
    seed_ = EnvNumber("GLIMBERRY_STORM_SEED", kDefaultSeed);
    const uint64_t steps = EnvNumber("GLIMBERRY_STORM_STEPS", kDefaultSteps);
    const std::string onlySession = Env("GLIMBERRY_STORM_SESSION");
    const std::set<uint64_t> keep = ParseSteps(Env("GLIMBERRY_STORM_KEEP"));
    verbose_ = !Env("GLIMBERRY_STORM_VERBOSE").empty();
    without_ = Env("GLIMBERRY_STORM_WITHOUT");
    const auto started = std::chrono::steady_clock::now();

    Stop();
    for (uint64_t session = 0; globalStep_ < steps; ++session) {
        // Each session's numbers come from the seed and its own index, not from the sessions
        // before it, which is what allows GLIMBERRY_STORM_SESSION to run one alone. The seed of
        // the world, the length and the seed of the script are drawn in this fixed order.
        Rng sessionRng{seed_ ^ (session * 0xD1B54A32D192ED03ull)};
        const uint64_t sessionSeed = sessionRng.Next();
        // A session lasts 500..2999 steps, or less when the total is reached first.
        const uint64_t length = 500 + sessionRng.Below(2500);
        const bool only = !onlySession.empty();
        if (only && session != std::strtoull(onlySession.c_str(), nullptr, 10)) {
            if (session > std::strtoull(onlySession.c_str(), nullptr, 10)) break;
            continue;
        }
        StartSession(session, sessionSeed);
        Script script(sessionRng.Next(), without_);
        for (uint64_t s = 0; s < length && globalStep_ < steps; ++s) {
            // Drawn before the test for kept steps, so step s gets the same action however many
            // others are skipped. Skipped steps do not count towards the total.
            const Action action = script.Next();
            if (!keep.empty() && !keep.count(s)) continue;
            step_ = s;
            ++globalStep_;
            if (!RunStep(action)) {
                std::string recent;
                for (const std::string &line : recent_)
                    recent += "  " + line + "\n";
                // FAIL returns from Run at once, so EndSession is not reached and TearDown does
                // the cleaning up.
                FAIL() << "storm failed: seed " << seed_ << ", session " << session_ << ", step "
                       << step_ << " (step " << globalStep_ << " of the run)\n  " << failure_
                       << "\nreplay alone: GLIMBERRY_STORM_SEED=" << seed_
                       << " GLIMBERRY_STORM_SESSION=" << session_ << " GLIMBERRY_STORM_KEEP=0-"
                       << step_ << "\nlast actions:\n"
                       << recent;
            }
        }
        EndSession();
        if (only) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("storm seed %llu: %llu steps in %llu sessions, %.1f s; %llu list checks, %llu "
                "user-move checks, %llu faults, %llu requests checked\n",
                static_cast<unsigned long long>(seed_),
                static_cast<unsigned long long>(stats_.steps),
                static_cast<unsigned long long>(stats_.sessions), seconds,
                static_cast<unsigned long long>(stats_.listChecks),
                static_cast<unsigned long long>(stats_.userChecks),
                static_cast<unsigned long long>(stats_.faults),
                static_cast<unsigned long long>(stats_.sends));
    // A storm that never calms down or never moves a slider checks little.
    if (keep.empty() && stats_.steps >= 1000) {
        // Both strict checks wait for calm conditions, so a change that keeps them from ever
        // applying would otherwise let the storm pass unnoticed. Short runs and runs with chosen
        // steps are exempt, as they may rightly have none.
        EXPECT_GT(stats_.listChecks, 0u);
        EXPECT_GT(stats_.userChecks, 0u);
    }
}

TEST_F(Storm, TheWindowKeepsItsPromisesThroughPlugsMovesAndFaults) {
    Run();
}

} // namespace
