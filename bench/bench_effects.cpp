// What an effect's step costs the thread that drives it, per lamp, beside one plain
// SetHslColor: the same lamps, the same 2 ms answer time, a pause between steps long enough
// for every answer to be in (as the 20 ms between steps leaves it), so that no step waits.
//
//   SetHslColor/N        one unawaited SetHslColor to LED 1 of each of N lamps
//   SetRgbColorAwaited/N the write a step makes, alone: SetRgbColor, its answer read later
//   EffectStep/N/leds:1  one engine Step of a pulse on LED 1 of each of N lamps
//   EffectStep/N/leds:2  the same on both LEDs (each call sends one LED of each lamp)
//
// Counters, per LED write: cpu_ns (the thread's CPU time), standin_ns (inside the stand-in's
// calls, which a real access library replaces) and own_ns (the rest: the engine and the API
// library). EffectStep/N/leds:1 over SetHslColor/N is the effect's cost against a plain
// write; over SetRgbColorAwaited/N, the engine's own share.
//
// And the timing of one effect on one lamp as an owner with one timer drives it:
//   Fade1s     a 1 s fade: steps, the 95th percentile of the gaps between them, the last
//              step exact (1 or 0)
//   Blink3x300 blink --times 3 --ms 300: the phases' largest error against 300 ms
//   PulseFullBus  pulse --all on 123 lamps: the fewest steps per second any lamp got
// with the longest Start or Step call of each: what the owner's event loop is held by.
//   Runner...  the same three as the program runs them (EffectRunner, one Qt timer), with
//              loop_held_ms: the longest the event loop went without a 1 ms heartbeat
// Pin it to one core: taskset -c 2 bench_effects.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "effect_runner.h"
#include "effects.h"
#include "lamp_session.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

namespace {

constexpr uint32_t kLatencyMs = 2;

int64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t NowMs() {
    return int64_t(mivra::ApiTickCount());
}

std::string SerialOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "ZHUELMP1-%05d", i + 1);
    return text;
}

// N lamps on the bus, each answering after 2 ms, on the real clock.
class Bus {
public:
    explicit Bus(int lamps) {
        zapisim::reset();
        zapisim::setTracing(false);
        std::vector<zapisim::DeviceSpec> bus;
        for (int i = 0; i < lamps; ++i) {
            serials.push_back(SerialOf(i));
            bus.push_back({zapisim::DeviceKind::Lamp, serials.back(), "", ""});
        }
        std::string error;
        if (!zapisim::setBus(bus, error)) std::abort();
        api_ = std::make_unique<mivra::MivraApiUnit>();
        leds_ = std::make_unique<mivra::ColorLedUnit>();
        std::string message;
        if (mivra::RegisterHub("usb", message) != 0) std::abort();
        mivra::DisableExceptions();
        mivra::UpdateDeviceList(message);
        for (const std::string &serial : serials)
            zapisim::setLatency(serial, kLatencyMs, 0);
    }
    ~Bus() {
        leds_.reset();
        api_.reset();
        zapisim::reset();
    }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    std::vector<std::string> serials;

private:
    std::unique_ptr<mivra::MivraApiUnit> api_;
    std::unique_ptr<mivra::ColorLedUnit> leds_;
};

// Leaves time for every answer to come in, untimed.
void LetAnswersIn(benchmark::State &state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyMs + 1));
    state.ResumeTiming();
}

struct Measured {
    int64_t cpuNs = 0;
    uint64_t standinNs = 0;
    int64_t writes = 0;
    void Report(benchmark::State &state) const {
        const double n = double(std::max<int64_t>(1, writes));
        state.counters["cpu_ns"] = double(cpuNs) / n;
        state.counters["standin_ns"] = double(standinNs) / n;
        state.counters["own_ns"] = (double(cpuNs) - double(standinNs)) / n;
    }
};

void SetHslColor(benchmark::State &state) {
    Bus bus(int(state.range(0)));
    std::vector<mivra::TZColorLed *> leds;
    for (const std::string &serial : bus.serials)
        leds.push_back(mivra::FindColorLed(mivra::LampLedName(serial, 1)));
    Measured m;
    int32_t value = 0;
    zapisim::timeCalls(true);
    for (auto _ : state) {
        LetAnswersIn(state);
        value = (value + 1) & 0xFF;
        const uint64_t standin = zapisim::nanosecondsInCalls();
        const int64_t cpu = ThreadCpuNs();
        for (mivra::TZColorLed *led : leds)
            benchmark::DoNotOptimize(led->SetHslColor(0x00FF00 | value));
        m.cpuNs += ThreadCpuNs() - cpu;
        m.standinNs += zapisim::nanosecondsInCalls() - standin;
        m.writes += int64_t(leds.size());
    }
    zapisim::timeCalls(false);
    m.Report(state);
}

// The write the engine makes, alone: an RGB colour whose answer is looked at later.
void SetRgbColorAwaited(benchmark::State &state) {
    Bus bus(int(state.range(0)));
    std::vector<mivra::TZColorLed *> leds;
    for (const std::string &serial : bus.serials)
        leds.push_back(mivra::FindColorLed(mivra::LampLedName(serial, 1)));
    // Two records per LED: the one of the write before last was read when the last one went.
    std::vector<mivra::TZWriteAnswer> answers(2 * leds.size());
    Measured m;
    int32_t value = 0;
    size_t turn = 0;
    zapisim::timeCalls(true);
    for (auto _ : state) {
        LetAnswersIn(state);
        value = (value + 1) & 0xFF;
        turn ^= 1;
        const uint64_t standin = zapisim::nanosecondsInCalls();
        const int64_t cpu = ThreadCpuNs();
        for (size_t i = 0; i < leds.size(); ++i)
            benchmark::DoNotOptimize(leds[i]->SetRgbColor(0xFF0000 | value, answers[2 * i + turn]));
        m.cpuNs += ThreadCpuNs() - cpu;
        m.standinNs += zapisim::nanosecondsInCalls() - standin;
        m.writes += int64_t(leds.size());
    }
    zapisim::timeCalls(false);
    m.Report(state);
}

struct Counting : lamps::EffectListener {
    void Stepped(const std::string &, int, const lamps::LedWrite &) override { ++writes; }
    void Started(const lamps::EffectStart &s) override { started = s; }
    int64_t writes = 0;
    std::optional<lamps::EffectStart> started;
};

void EffectStep(benchmark::State &state) {
    Bus bus(int(state.range(0)));
    const int ledsPerLamp = int(state.range(1));
    Counting counting;
    lamps::EffectEngine engine(&counting);
    int64_t now = NowMs();
    engine.Start(bus.serials, ledsPerLamp == 2 ? 0 : 1, lamps::EffectPlan::Pulse(0),
                 {lamps::Colour::Form::Rgb, 0xFF0000}, now);
    while (!counting.started)
        engine.Step(now); // the lamps' colours before, a few a call
    if (counting.started->started.size() != bus.serials.size() * size_t(ledsPerLamp)) std::abort();
    Measured m;
    zapisim::timeCalls(true);
    // Each call as the owner's timer makes it: a step's LED 1 writes, half a step later its
    // LED 2 writes.
    const int64_t every = ledsPerLamp == 2 ? lamps::kSecondWriteLagMs : lamps::kEffectStepMs;
    now = *engine.NextDue() - every;
    counting.writes = 0;
    for (auto _ : state) {
        LetAnswersIn(state);
        now += every;
        const uint64_t standin = zapisim::nanosecondsInCalls();
        const int64_t cpu = ThreadCpuNs();
        benchmark::DoNotOptimize(engine.Step(now));
        m.cpuNs += ThreadCpuNs() - cpu;
        m.standinNs += zapisim::nanosecondsInCalls() - standin;
    }
    m.writes = counting.writes;
    zapisim::timeCalls(false);
    m.Report(state);
    engine.StopAll(now);
    engine.Flush();
}

// The owner's loop: sleep (pumping events) until the next step is due, step.
struct Timings {
    std::vector<int64_t>
        stepAt; // the owner's clock when each LED 1 write of the first lamp went out
    std::vector<lamps::LedWrite> writes;
    std::vector<int64_t> writesPerLamp;
    double longestCallMs = 0; // the longest Start or Step: what an event loop is held by
};

struct FirstLed : lamps::EffectListener {
    explicit FirstLed(const std::vector<std::string> &s) : serials(s) {
        timings.writesPerLamp.resize(serials.size());
    }
    void Stepped(const std::string &serial, int led, const lamps::LedWrite &write) override {
        for (size_t i = 0; i < serials.size(); ++i)
            if (serials[i] == serial) ++timings.writesPerLamp[i];
        if (led != 1 || serial != serials[0]) return;
        timings.stepAt.push_back(NowMs());
        timings.writes.push_back(write);
    }
    const std::vector<std::string> &serials;
    Timings timings;
};

double Held(const std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

Timings Drive(lamps::EffectEngine &engine, FirstLed &heard, const lamps::EffectPlan &plan,
              const lamps::Colour &target) {
    auto t = std::chrono::steady_clock::now();
    engine.Start(heard.serials, 0, plan, target, NowMs());
    heard.timings.longestCallMs = Held(t);
    std::string message;
    while (std::optional<int64_t> next = engine.NextDue()) {
        const int64_t wait = *next - NowMs();
        if (wait > 0) mivra::SleepWithEvents(int32_t(wait), message);
        t = std::chrono::steady_clock::now();
        engine.Step(NowMs());
        heard.timings.longestCallMs = std::max(heard.timings.longestCallMs, Held(t));
    }
    engine.Flush();
    return heard.timings;
}

void Fade1s(benchmark::State &state) {
    Bus bus(1);
    double steps = 0, p95 = 0, exact = 1, held = 0;
    for (auto _ : state) {
        FirstLed heard(bus.serials);
        lamps::EffectEngine engine(&heard);
        const lamps::Colour target{lamps::Colour::Form::Rgb, 0x3366FF};
        const Timings t = Drive(engine, heard, lamps::EffectPlan::Set(1000), target);
        held = std::max(held, t.longestCallMs);
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < t.stepAt.size(); ++i)
            gaps.push_back(t.stepAt[i] - t.stepAt[i - 1]);
        std::sort(gaps.begin(), gaps.end());
        steps = double(t.stepAt.size());
        p95 = gaps.empty() ? 0 : double(gaps[gaps.size() * 95 / 100]);
        const auto lamp = zapisim::lampState(bus.serials[0]);
        if (t.writes.empty() || !(t.writes.back() == lamps::PlainWrite(target)) ||
            lamp->led[0].rgbColor != lamp->led[1].rgbColor)
            exact = 0;
    }
    state.counters["steps"] = steps;
    state.counters["gap_p95_ms"] = p95;
    state.counters["last_exact"] = exact;
    state.counters["longest_call_ms"] = held;
}

void Blink3x300(benchmark::State &state) {
    Bus bus(1);
    double worst = 0;
    for (auto _ : state) {
        FirstLed heard(bus.serials);
        lamps::EffectEngine engine(&heard);
        const Timings t = Drive(engine, heard, lamps::EffectPlan::Blink(3, 300),
                                {lamps::Colour::Form::Rgb, 0xFF0000});
        for (size_t i = 1; i < t.stepAt.size(); ++i)
            worst = std::max(worst, double(std::abs(t.stepAt[i] - t.stepAt[i - 1] - 300)));
    }
    state.counters["phase_error_max_ms"] = worst;
}

// pulse --all on a full bus: the fewest steps any lamp got per second, and the longest call.
void PulseFullBus(benchmark::State &state) {
    Bus bus(123);
    double fewest = 0, held = 0;
    for (auto _ : state) {
        FirstLed heard(bus.serials);
        lamps::EffectEngine engine(&heard);
        const Timings t = Drive(engine, heard, lamps::EffectPlan::Pulse(2, 1000),
                                {lamps::Colour::Form::Rgb, 0xFF0000});
        // Two LEDs a step; the effect lasts 2 s.
        fewest =
            double(*std::min_element(t.writesPerLamp.begin(), t.writesPerLamp.end())) / 2.0 / 2.0;
        held = std::max(held, t.longestCallMs);
    }
    state.counters["steps_per_s_fewest"] = fewest;
    state.counters["longest_call_ms"] = held;
}

// The same effects as the program runs them: an EffectRunner on a lamp session, its one timer
// in a Qt event loop, and a 1 ms heartbeat timer beside it whose longest gap is how long the
// loop was held (loop_held_ms, the heartbeat's own millisecond included).
struct RunnerRun {
    std::vector<int64_t> stepAt; // LED 1 of the first lamp
    std::vector<lamps::LedWrite> writes;
    std::vector<int64_t> writesPerLamp;
    double loopHeldMs = 0;
};

RunnerRun RunThroughRunner(int lamps, const lamps::EffectPlan &plan, const lamps::Colour &target) {
    static int argc = 1;
    static char name[] = "bench_effects";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    zapisim::reset();
    zapisim::setTracing(false);
    std::vector<std::string> serials;
    std::vector<zapisim::DeviceSpec> devices;
    for (int i = 0; i < lamps; ++i) {
        serials.push_back(SerialOf(i));
        devices.push_back({zapisim::DeviceKind::Lamp, serials.back(), "", ""});
    }
    std::string error;
    if (!zapisim::setBus(devices, error)) std::abort();
    RunnerRun run;
    run.writesPerLamp.resize(serials.size());
    {
        lamps::LampSession session;
        if (session.Open(error) != 0) std::abort();
        mivra::UpdateDeviceList(error);
        for (const std::string &serial : serials)
            zapisim::setLatency(serial, kLatencyMs, 0);
        lamps::EffectRunner runner(session);
        const lamps::EffectRunner::Subscription heard = runner.Subscribe(
            {.stepped =
                 [&](const std::string &serial, int led, const lamps::LedWrite &write) {
                     for (size_t i = 0; i < serials.size(); ++i)
                         if (serials[i] == serial) ++run.writesPerLamp[i];
                     if (led != 1 || serial != serials[0]) return;
                     run.stepAt.push_back(NowMs());
                     run.writes.push_back(write);
                 },
             .started = {},
             .ledEnded = {},
             .over = [](const lamps::EffectOver &) { QCoreApplication::quit(); }});
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        auto last = std::chrono::steady_clock::now();
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            run.loopHeldMs = std::max(run.loopHeldMs, Held(last));
            last = std::chrono::steady_clock::now();
        });
        heartbeat.start(1);
        QTimer::singleShot(0, [&] {
            last = std::chrono::steady_clock::now();
            runner.Start(serials, 0, plan, target);
        });
        app->exec();
        runner.StopAll();
    }
    zapisim::reset();
    return run;
}

void RunnerFade1s(benchmark::State &state) {
    double steps = 0, p95 = 0, exact = 1, held = 0;
    for (auto _ : state) {
        const lamps::Colour target{lamps::Colour::Form::Rgb, 0x3366FF};
        const RunnerRun t = RunThroughRunner(1, lamps::EffectPlan::Set(1000), target);
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < t.stepAt.size(); ++i)
            gaps.push_back(t.stepAt[i] - t.stepAt[i - 1]);
        std::sort(gaps.begin(), gaps.end());
        steps = double(t.stepAt.size());
        p95 = std::max(p95, gaps.empty() ? 0 : double(gaps[gaps.size() * 95 / 100]));
        if (t.writes.empty() || !(t.writes.back() == lamps::PlainWrite(target))) exact = 0;
        held = std::max(held, t.loopHeldMs);
    }
    state.counters["steps"] = steps;
    state.counters["gap_p95_ms"] = p95;
    state.counters["last_exact"] = exact;
    state.counters["loop_held_ms"] = held;
}

void RunnerBlink3x300(benchmark::State &state) {
    double worst = 0, held = 0;
    for (auto _ : state) {
        const RunnerRun t = RunThroughRunner(1, lamps::EffectPlan::Blink(3, 300),
                                             {lamps::Colour::Form::Rgb, 0xFF0000});
        for (size_t i = 1; i < t.stepAt.size(); ++i)
            worst = std::max(worst, double(std::abs(t.stepAt[i] - t.stepAt[i - 1] - 300)));
        held = std::max(held, t.loopHeldMs);
    }
    state.counters["phase_error_max_ms"] = worst;
    state.counters["loop_held_ms"] = held;
}

void RunnerPulseFullBus(benchmark::State &state) {
    double fewest = 0, held = 0;
    for (auto _ : state) {
        const RunnerRun t = RunThroughRunner(123, lamps::EffectPlan::Pulse(2, 1000),
                                             {lamps::Colour::Form::Rgb, 0xFF0000});
        fewest =
            double(*std::min_element(t.writesPerLamp.begin(), t.writesPerLamp.end())) / 2.0 / 2.0;
        held = std::max(held, t.loopHeldMs);
    }
    state.counters["steps_per_s_fewest"] = fewest;
    state.counters["loop_held_ms"] = held;
}

} // namespace

BENCHMARK(SetHslColor)->Arg(1)->Arg(123)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(SetRgbColorAwaited)->Arg(1)->Arg(123)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(EffectStep)
    ->ArgsProduct({{1, 123}, {1, 2}})
    ->ArgNames({"", "leds"})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Fade1s)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Blink3x300)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(PulseFullBus)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RunnerFade1s)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RunnerBlink3x300)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(RunnerPulseFullBus)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
