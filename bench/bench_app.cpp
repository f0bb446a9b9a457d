// What a user of the control window meets, first: a slider drag, opening the window, the
// first device-list update, a lamp plugged and one pulled, with a lamp's real answer time
// (2 ms) on the real clock, for one lamp, 12 lamps and a full USB bus (127 devices: lamps,
// some behind hubs). Then the parts: the colour conversion against a floating-point one, the
// preview, and a rebuild of the list.
//
// Our own share of a slider step is the time outside the stand-in's functions (the window
// and the API library); the stand-in clocks its own.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QPaintEvent>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

namespace {

constexpr int kFullBus = 127; // devices on a full USB bus
constexpr int kFullBusHubs = 7;
constexpr uint32_t kAnswerMs = 2;

void IgnoreStartupError(const QString &text) {
    std::fprintf(stderr, "bench_app: %s\n", text.toLocal8Bit().constData());
}

// A bus of `devices` devices: lamps, and near a full bus hubs with every fourth lamp behind one.
struct BusPlan {
    std::vector<zapisim::DeviceSpec> devices;
    std::vector<std::string> lamps;
};

std::string LampSerial(int n) {
    char serial[20];
    std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", n);
    return serial;
}

// `hubs` < 0: a full bus, or one short of full for a plug to fill it, has kFullBusHubs, with
// every fourth lamp behind one; else that many hubs with every lamp behind one.
BusPlan MakeBus(int devices, int hubsWanted = -1) {
    BusPlan plan;
    const int hubs = hubsWanted >= 0 ? hubsWanted : devices >= kFullBus - 1 ? kFullBusHubs : 0;
    const int every = hubsWanted >= 0 ? 1 : 4;
    std::vector<std::string> hubSerials;
    for (int h = 0; h < hubs; ++h) {
        char serial[20];
        std::snprintf(serial, sizeof serial, "ZHUBHUB1-%05X", h + 1);
        hubSerials.push_back(serial);
        plan.devices.push_back({zapisim::DeviceKind::Hub, serial, "", ""});
    }
    for (int i = 0; i < devices - hubs; ++i) {
        const std::string serial = LampSerial(i + 1);
        const std::string hub = hubs > 0 && i % every == every - 1
                                    ? hubSerials[static_cast<size_t>((i / every) % hubs)]
                                    : "";
        plan.devices.push_back({zapisim::DeviceKind::Lamp, serial, i % 2 ? "" : "lamp", hub});
        plan.lamps.push_back(serial);
    }
    return plan;
}

// The units and the window as the program has them, on a simulated bus. With `answerMs`
// 0 the clock is manual and frozen, so that only CPU counts; otherwise it is the real clock
// and every device answers after `answerMs`.
class Rig {
public:
    Rig(int devices, uint32_t answerMs, bool open = true, int hubs = -1)
        : plan_(MakeBus(devices, hubs)) {
        zapisim::reset();
        if (answerMs == 0) zapisim::useManualClock(1000000);
        std::string error;
        if (!zapisim::setBus(plan_.devices, error))
            std::fprintf(stderr, "bench_app: %s\n", error.c_str());
        for (const zapisim::DeviceSpec &d : plan_.devices)
            zapisim::setLatency(d.serial, answerMs, 0);
        mivra::DeviceArrivalCallback = nullptr;
        mivra::DeviceRemovalCallback = nullptr;
        ShowStartupErrorBox = IgnoreStartupError;
        session_.emplace();
        main_.emplace(*session_);
        if (open) Open();
    }
    ~Rig() {
        form.reset();
        main_.reset();
        session_.reset();
        mivra::DeviceArrivalCallback = nullptr;
        mivra::DeviceRemovalCallback = nullptr;
        zapisim::reset();
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Creates the window and lets the loop run what its creation queued and what its first
    // painted frame brings (the colour read goes back to the lamp).
    void Open() {
        form.reset(CreateForm1());
        form->Timer1->stop(); // the benchmark decides when the timer ticks
        Settle();
        QPaintEvent paint(form->rect());
        QCoreApplication::sendEvent(form.get(), &paint);
        QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall);
    }
    void Settle() {
        for (int pass = 0; pass < 8 && form->RefreshQueued(); ++pass)
            QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall);
    }
    // The timer's ticks up to its device-list update, then what the update queued.
    void TickToUpdate() {
        for (int tick = 0; tick < 11; ++tick)
            form->Timer1Timer(form->Timer1);
        Settle();
    }

    // Colour writes a function of a device received.
    static size_t SetRequests(const std::string &serial, const std::string &function) {
        size_t count = 0;
        for (const std::string &text : zapisim::requests(serial))
            if (text.find("/api/" + function + "/hslColor?") != std::string::npos) ++count;
        return count;
    }

    size_t ApiJsonRequests() const {
        size_t count = 0;
        for (const zapisim::DeviceSpec &d : plan_.devices)
            for (const std::string &text : zapisim::requests(d.serial))
                if (text.find("api.json HTTP/1.1") != std::string::npos) ++count;
        return count;
    }
    int Lamps() const { return static_cast<int>(plan_.lamps.size()); }
    const BusPlan &Plan() const { return plan_; }

    std::unique_ptr<TForm1> form;

private:
    BusPlan plan_;
    std::optional<lamps::LampSession> session_;
    std::optional<MainUnit> main_;
};

// Figures every user-facing row reports: wall time per operation, /api.json requests per
// operation, and the goal for both.
void ReportGoal(benchmark::State &state, double requests, double requestLimit, double msLimit) {
    const double n = static_cast<double>(state.iterations());
    state.counters["apiJson"] = requests / n;
    state.counters["apiJsonLimit"] = requestLimit;
    state.counters["msLimit"] = msLimit;
}

void DeviceArgs(benchmark::internal::Benchmark *b, int answerMs) {
    b->ArgNames({"devices", "answerMs"});
    for (int devices : {1, 12, kFullBus})
        b->Args({devices, answerMs});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}
void AtOnce(benchmark::internal::Benchmark *b) {
    DeviceArgs(b, 0);
}
void WithLatency(benchmark::internal::Benchmark *b) {
    DeviceArgs(b, static_cast<int>(kAnswerMs));
}
// Rows that build a bus and a window before each timed operation, off the clock: a fixed
// count, or the set-up would take over the run.
void OpenFresh(benchmark::internal::Benchmark *b) {
    AtOnce(b);
    b->Iterations(20);
}
void OpenFreshWithLatency(benchmark::internal::Benchmark *b) {
    WithLatency(b);
    b->Iterations(3);
}

// ---------------------------------------------------------------- slider drag

// One user step of the hue slider as the user drags: notifications 16 ms apart, so the
// online test fetches /api.json; 0 ms apart (keys in a burst) the module's attributes are
// still fresh. The clock is manual and the lamp answers at once, so the time is all CPU.
void BM_SliderDrag(benchmark::State &state) {
    Rig rig(1, 0);
    const auto msPerStep = static_cast<uint64_t>(state.range(0));
    QSlider *hue = rig.form->HTrackBar;
    int value = 0;
    const auto step = [&] {
        zapisim::advanceClock(msPerStep);
        value = value == 200 ? 201 : 200;
        hue->setValue(value);
    };
    // A few traced steps say what a step asks of the lamp; the timed ones are not traced.
    zapisim::clearTraces();
    for (int i = 0; i < 8; ++i)
        step();
    const double requestsPerStep = static_cast<double>(rig.ApiJsonRequests()) / 8;
    zapisim::setTracing(false);

    zapisim::timeCalls(true);
    const uint64_t insideBefore = zapisim::nanosecondsInCalls();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        step();
    const double wallNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const auto inside = static_cast<double>(zapisim::nanosecondsInCalls() - insideBefore);
    zapisim::timeCalls(false);

    const double n = static_cast<double>(state.iterations());
    state.counters["ownUs"] = (wallNs - inside) / n / 1000;
    state.counters["standInUs"] = inside / n / 1000;
    state.counters["ownUsLimit"] = 10;
    state.counters["apiJsonPerStep"] = requestsPerStep;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliderDrag)->Arg(16)->Arg(0)->ArgName("msPerStep")->Unit(benchmark::kMicrosecond);

// A slider step on the real clock with 2 ms answers, the user's notifications 16 ms apart:
// how long the GUI thread is blocked, and where the time goes. The step does what
// HTrackBarChange does, part by part: the online test (its module's attributes are older
// than 5 ms, so a fresh /api.json, after the answer of the LED 2 write still pending), LED 1's
// write, LED 2's write (which first reads LED 1's answer), and the preview.
void BM_SliderStepBlocked(benchmark::State &state) {
    Rig rig(1, kAnswerMs);
    TForm1 &form = *rig.form;
    mivra::TZModule *module = form.ChosenModule();
    const std::string &lamp = rig.Plan().lamps.front();
    mivra::TZColorLed *led1 = mivra::FindColorLed(lamp + ".colorLed1");
    mivra::TZColorLed *led2 = mivra::FindColorLed(lamp + ".colorLed2");
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    double online = 0, first = 0, second = 0, preview = 0, whole = 0;
    int32_t color = 0x102030;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        color ^= 1;
        // The parts, one step; then the whole step as the user makes it, the next time round.
        const auto t0 = Clock::now();
        module->IsOnline();
        const auto t1 = Clock::now();
        led1->SetHslColor(color);
        const auto t2 = Clock::now();
        led2->SetHslColor(color);
        const auto t3 = Clock::now();
        form.DrawColor(static_cast<uint32_t>(color));
        const auto t4 = Clock::now();
        online += ms(t1 - t0);
        first += ms(t2 - t1);
        second += ms(t3 - t2);
        preview += ms(t4 - t3);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        state.ResumeTiming();
        const auto s0 = Clock::now();
        form.HTrackBar->setValue(form.HTrackBar->value() == 200 ? 201 : 200);
        whole += ms(Clock::now() - s0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["blockedMs"] = whole / n;
    state.counters["onlineTestMs"] = online / n;
    state.counters["led1WriteMs"] = first / n;
    state.counters["led2WriteMs"] = second / n;
    state.counters["previewMs"] = preview / n;
}
BENCHMARK(BM_SliderStepBlocked)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- opening the window

// The units are ready; creating the window lists the lamps, reads the chosen one, and runs
// what its creation queued.
void BM_OpenWindow(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    const auto answerMs = static_cast<uint32_t>(state.range(1));
    double requests = 0;
    int lamps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto rig = std::make_unique<Rig>(devices, answerMs, false);
            lamps = rig->Lamps();
            state.ResumeTiming();
            rig->Open();
            state.PauseTiming();
            requests += static_cast<double>(rig->ApiJsonRequests());
        }
        state.ResumeTiming();
    }
    ReportGoal(state, requests, 3.0 * (lamps + 1), 1000);
    state.counters["lamps"] = lamps;
}
BENCHMARK(BM_OpenWindow)->Apply(OpenFresh);
BENCHMARK(BM_OpenWindow)->Apply(OpenFreshWithLatency);

// One plug short of a full bus: 122 lamps, all behind 4 hubs, 2 ms per answer. From window
// creation until the list is complete and the loop idle. Every lamp is asked at once, so the
// goal is a few answers' time, not the lamps' sum; with the full-speed bus model on, the goal
// is near the model's bound for one /api.json of each lamp. At most one request per lamp, and
// none to a hub.
void BM_OpenBehindHubs(benchmark::State &state) {
    constexpr int kHubs = 4, kDevices = 126;
    const bool model = state.range(0) != 0;
    double requests = 0, hubRequests = 0, boundMs = 0;
    int lamps = 0, listed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto rig = std::make_unique<Rig>(kDevices, kAnswerMs, false, kHubs);
            if (model) zapisim::setBusModel(zapisim::BusModel::UsbFullSpeed);
            lamps = rig->Lamps();
            boundMs = static_cast<double>(zapisim::apiJsonBoundMs(rig->Plan().lamps));
            state.ResumeTiming();
            rig->Open();
            state.PauseTiming();
            listed = rig->form->ComboBox1->count();
            requests += static_cast<double>(rig->ApiJsonRequests());
            for (const zapisim::DeviceSpec &d : rig->Plan().devices)
                if (d.kind == zapisim::DeviceKind::Hub)
                    for (const std::string &text : zapisim::requests(d.serial))
                        hubRequests += text.find("api.json") != std::string::npos;
        }
        state.ResumeTiming();
    }
    ReportGoal(state, requests, lamps, model ? 1.25 * boundMs : 25);
    state.counters["lamps"] = lamps;
    state.counters["listed"] = listed;
    state.counters["hubApiJson"] = hubRequests / static_cast<double>(state.iterations());
    state.counters["boundMs"] = boundMs;
}
BENCHMARK(BM_OpenBehindHubs)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("busModel")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The writes each LED gets while the window opens: LED 1's colour differs from the sliders
// (at 0 then), or equals them.
void BM_WritesAtStart(benchmark::State &state) {
    const bool differs = state.range(0) != 0;
    double led1 = 0, led2 = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Rig rig(1, 0, false);
            const std::string &lamp = rig.Plan().lamps.front();
            // LED 2 holds another colour, so that an equal LED 1 sends nothing to either.
            mivra::FindColorLed(lamp + ".colorLed1")->SetHslColor(differs ? 0x406080 : 0);
            mivra::FindColorLed(lamp + ".colorLed2")->SetHslColor(0x102030);
            zapisim::advanceClock(10);
            zapisim::clearTraces();
            state.ResumeTiming();
            rig.Open();
            state.PauseTiming();
            led1 += static_cast<double>(Rig::SetRequests(lamp, "colorLed1"));
            led2 += static_cast<double>(Rig::SetRequests(lamp, "colorLed2"));
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["led1Writes"] = led1 / n;
    state.counters["led2Writes"] = led2 / n;
    state.counters["expected"] = differs ? 1 : 0;
}
BENCHMARK(BM_WritesAtStart)->Arg(1)->Arg(0)->ArgName("differs")->Iterations(20);

// ---------------------------------------------------------------- plug events

enum class Event { FirstUpdate, PlugOne, UnplugOne };

// One device-list update and the rebuild it brings: the first after start (arrival events
// for every device), or after one lamp was plugged or pulled.
template <Event kEvent> void BM_Update(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    const auto answerMs = static_cast<uint32_t>(state.range(1));
    double requests = 0;
    int lamps = 0;
    const std::string extra = LampSerial(0xFFFFF);
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Plug and unplug need a bus with room for one more, or one fewer.
            auto rig = std::make_unique<Rig>(
                kEvent == Event::PlugOne && devices >= kFullBus ? devices - 1 : devices, answerMs);
            lamps = rig->Lamps();
            std::string error;
            if (kEvent != Event::FirstUpdate) rig->TickToUpdate();
            if (kEvent == Event::PlugOne &&
                !zapisim::plug({zapisim::DeviceKind::Lamp, extra, "", ""}, error))
                state.SkipWithError(error.c_str());
            if (kEvent == Event::UnplugOne && !zapisim::unplug(rig->Plan().lamps.back(), error))
                state.SkipWithError(error.c_str());
            if (kEvent == Event::PlugOne) zapisim::setLatency(extra, answerMs, 0);
            // On the real clock the event comes long after the last rebuild, as a user's plug
            // does: no lamp's attributes are still cached.
            if (answerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            zapisim::clearTraces();
            state.ResumeTiming();
            rig->TickToUpdate();
            state.PauseTiming();
            requests += static_cast<double>(rig->ApiJsonRequests());
            // The extra lamp is not in the plan; its requests count too.
            for (const std::string &text : zapisim::requests(extra))
                if (text.find("api.json HTTP/1.1") != std::string::npos) ++requests;
        }
        state.ResumeTiming();
    }
    // A plug that fills the bus, or a pull from a full one, with real answers: every lamp is
    // read at once, one request each.
    const bool fullWithLatency = devices >= kFullBus && answerMs > 0;
    if (kEvent != Event::FirstUpdate && fullWithLatency)
        ReportGoal(state, requests, lamps + 1, 25);
    else
        ReportGoal(state, requests, 2.0 * (lamps + 1), 500);
    state.counters["lamps"] = lamps;
}
BENCHMARK_TEMPLATE(BM_Update, Event::FirstUpdate)->Name("BM_FirstUpdate")->Apply(OpenFresh);
BENCHMARK_TEMPLATE(BM_Update, Event::FirstUpdate)
    ->Name("BM_FirstUpdate")
    ->Apply(OpenFreshWithLatency);
BENCHMARK_TEMPLATE(BM_Update, Event::PlugOne)->Name("BM_PlugOneLamp")->Apply(OpenFresh);
BENCHMARK_TEMPLATE(BM_Update, Event::PlugOne)->Name("BM_PlugOneLamp")->Apply(OpenFreshWithLatency);
BENCHMARK_TEMPLATE(BM_Update, Event::UnplugOne)->Name("BM_UnplugOneLamp")->Apply(OpenFresh);
BENCHMARK_TEMPLATE(BM_Update, Event::UnplugOne)
    ->Name("BM_UnplugOneLamp")
    ->Apply(OpenFreshWithLatency);

// ---------------------------------------------------------------- a lamp that keeps failing

// One lamp of 20 answers badly for a minute (22 device-list updates): the requests the 19
// others get after opening, and how often the failing one is tried; the time is a minute's
// worth of the window's work with the clock standing still.
void BM_OneLampFailingAMinute(benchmark::State &state) {
    const std::string answer = state.range(0) == 0
                                   ? std::string("HTTP/1.1 200 OK\r\n\r\n{\"module\":]")
                                   : std::string("HTTP/1.1 500 Internal Server Error\r\n\r\n");
    double others = 0, most = 0, tries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Rig rig(20, 0, false);
            const std::string failing = rig.Plan().lamps[6];
            zapisim::answerRaw(failing, answer, -1);
            rig.Open();
            zapisim::clearTraces();
            state.ResumeTiming();
            for (int update = 0; update < 22; ++update) {
                zapisim::advanceClock(10);
                const size_t before = zapisim::requests(failing).size();
                rig.TickToUpdate();
                tries += zapisim::requests(failing).size() > before;
            }
            state.PauseTiming();
            for (const std::string &lamp : rig.Plan().lamps) {
                if (lamp == failing) continue;
                const auto n = static_cast<double>(zapisim::requests(lamp).size());
                others += n;
                most = std::max(most, n);
            }
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["othersRequestsEach"] = others / n / 19;
    state.counters["othersMostRequests"] = most;
    state.counters["othersLimit"] = 3;
    state.counters["failingTries"] = tries / n;
    state.SetLabel(state.range(0) == 0 ? "malformed answers" : "HTTP 500");
}
BENCHMARK(BM_OneLampFailingAMinute)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("http500")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- conversion

// The textbook conversion in floating point, for comparison.
double HueToUnit(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

uint32_t FloatHslToRgb(uint32_t hsl) {
    const double h = ((hsl >> 16) & 0xFF) / 255.0;
    const double s = ((hsl >> 8) & 0xFF) / 255.0;
    const double l = (hsl & 0xFF) / 255.0;
    double r = l, g = l, b = l;
    if (s > 0) {
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        r = HueToUnit(p, q, h + 1.0 / 3);
        g = HueToUnit(p, q, h);
        b = HueToUnit(p, q, h - 1.0 / 3);
    }
    const auto byte = [](double x) { return static_cast<uint32_t>(std::lround(x * 255)); };
    return byte(r) | byte(g) << 8 | byte(b) << 16;
}

const std::vector<uint32_t> &Inputs() {
    static const std::vector<uint32_t> inputs = [] {
        std::mt19937 random(12345);
        std::vector<uint32_t> v(4096);
        for (uint32_t &x : v)
            x = random() & 0xFFFFFF;
        return v;
    }();
    return inputs;
}

template <uint32_t (*Convert)(uint32_t)> void BM_Convert(benchmark::State &state) {
    const std::vector<uint32_t> &inputs = Inputs();
    for (auto _ : state)
        for (uint32_t hsl : inputs)
            benchmark::DoNotOptimize(Convert(hsl));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}
BENCHMARK_TEMPLATE(BM_Convert, HslToRgb)->Name("BM_HslToRgb/integer");
BENCHMARK_TEMPLATE(BM_Convert, FloatHslToRgb)->Name("BM_HslToRgb/floatingPoint");

// ---------------------------------------------------------------- preview and list

// The window's own part of a slider step: pack the positions, convert, paint the preview.
void BM_SliderStepOwnPart(benchmark::State &state) {
    Rig rig(0, 0);
    TForm1 &form = *rig.form;
    int hue = 0;
    for (auto _ : state) {
        hue = (hue + 1) & 0xFF;
        const int32_t packed =
            hue * 65536 + form.STrackBar->value() * 256 + form.LTrackBar->value();
        form.DrawColor(static_cast<uint32_t>(packed));
        benchmark::DoNotOptimize(form.Image1->Picture().constBits());
    }
}
BENCHMARK(BM_SliderStepOwnPart);

// A rebuild once every cache has run out, as on a plug event long after the last one. The
// least possible requests: one per listed lamp for its name, and the chosen lamp's colour
// comes from the same answer while the clock stands still (N); on the real clock that
// answer has expired by then (N + 1).
void BM_RefreshDeviceList(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    const auto answerMs = static_cast<uint32_t>(state.range(1));
    Rig rig(devices, answerMs);
    zapisim::clearTraces();
    double requests = 0;
    for (auto _ : state) {
        if (answerMs == 0) zapisim::advanceClock(10);
        rig.form->RefreshDeviceList();
        state.PauseTiming();
        requests += static_cast<double>(rig.ApiJsonRequests());
        zapisim::clearTraces();
        if (answerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["apiJsonPerRefresh"] = requests / n;
    state.counters["leastPossible"] = answerMs == 0 ? rig.Lamps() : rig.Lamps() + 1;
    state.counters["listed"] = rig.form->ComboBox1->count();
}
BENCHMARK(BM_RefreshDeviceList)->Apply(AtOnce);
BENCHMARK(BM_RefreshDeviceList)->Apply(WithLatency);

// ---------------------------------------------------------------- the verdict

// After the table: each user-facing figure against its goal, and how start-up CPU grows.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) runs_.push_back(run);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nGoals (wall time and /api.json requests per operation)\n");
        std::printf("%-48s %10s %8s %9s %8s  %s\n", "operation", "ms", "limit", "requests", "limit",
                    "verdict");
        for (const Run &run : runs_) {
            const auto limit = run.counters.find("msLimit");
            if (limit == run.counters.end()) continue;
            const double ms = run.GetAdjustedRealTime() * Scale(run.time_unit) * 1000;
            const double requests = run.counters.at("apiJson");
            const double requestLimit = run.counters.at("apiJsonLimit");
            const bool held = ms < limit->second.value && requests <= requestLimit;
            std::printf("%-48s %10.2f %8.0f %9.1f %8.0f  %s\n", run.benchmark_name().c_str(), ms,
                        limit->second.value, requests, requestLimit, held ? "held" : "MISSED");
        }
        for (const Run &run : runs_) {
            const auto own = run.counters.find("ownUs");
            if (own == run.counters.end()) continue;
            std::printf("%-48s own %.2f us (limit %.0f), stand-in %.2f us, %.1f /api.json per "
                        "step  %s\n",
                        run.benchmark_name().c_str(), own->second.value,
                        run.counters.at("ownUsLimit").value, run.counters.at("standInUs").value,
                        run.counters.at("apiJsonPerStep").value,
                        own->second.value < run.counters.at("ownUsLimit").value ? "held"
                                                                                : "MISSED");
        }
        // Opening at zero latency is all CPU: a full bus may cost at most 15 x 12 lamps.
        const double twelve = OpenMs(12), full = OpenMs(kFullBus);
        if (twelve > 0 && full > 0)
            std::printf("opening CPU, full bus / 12 lamps: %.1f (limit 15)  %s\n", full / twelve,
                        full / twelve <= 15 ? "held" : "MISSED");
    }

private:
    static double Scale(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1e-9;
        case benchmark::kMicrosecond:
            return 1e-6;
        case benchmark::kMillisecond:
            return 1e-3;
        default:
            return 1;
        }
    }
    double OpenMs(int devices) const {
        const std::string name = "BM_OpenWindow/devices:" + std::to_string(devices) +
                                 "/answerMs:0/iterations:20/real_time";
        for (const Run &run : runs_)
            if (run.benchmark_name() == name)
                return run.GetAdjustedCPUTime() * Scale(run.time_unit) * 1000;
        return 0;
    }
    std::vector<Run> runs_;
};

} // namespace

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
