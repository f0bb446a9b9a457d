// Costs of the control window: a slider notification end to end, the colour conversion
// against a plain floating-point HSL conversion, and rebuilding the lamp list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QSlider>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

namespace {

void IgnoreStartupError(const QString &text) {
    std::fprintf(stderr, "bench_app: %s\n", text.toLocal8Bit().constData());
}

// A simulated bus of lamps with zero latency, the units and the window, as the program
// has them; the clock is manual so that each iteration decides what has expired.
class Rig {
public:
    explicit Rig(int lamps) {
        zapisim::reset();
        zapisim::useManualClock(1000000);
        std::vector<zapisim::DeviceSpec> bus;
        for (int i = 0; i < lamps; ++i) {
            char serial[20];
            std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", i + 1);
            bus.push_back({zapisim::DeviceKind::Lamp, serial, i % 2 ? "" : "lamp", ""});
            serials.push_back(serial);
        }
        std::string error;
        if (!zapisim::setBus(bus, error)) std::fprintf(stderr, "bench_app: %s\n", error.c_str());
        mivra::DeviceArrivalCallback = nullptr;
        mivra::DeviceRemovalCallback = nullptr;
        ShowStartupErrorBox = IgnoreStartupError;
        api_.emplace();
        colorLed_.emplace();
        main_.emplace();
        form.reset(CreateForm1());
        form->Timer1->stop(); // the benchmark decides when the list is rebuilt
    }
    ~Rig() {
        form.reset();
        main_.reset();
        colorLed_.reset();
        api_.reset();
        mivra::DeviceArrivalCallback = nullptr;
        mivra::DeviceRemovalCallback = nullptr;
        zapisim::reset();
    }

    size_t ApiJsonRequests() const {
        size_t count = 0;
        for (const std::string &serial : serials)
            for (const std::string &text : zapisim::requests(serial))
                if (text.find("api.json HTTP/1.1") != std::string::npos) ++count;
        return count;
    }

    std::vector<std::string> serials;
    std::unique_ptr<TForm1> form;

private:
    [[maybe_unused]] mivra::ZJsonUnit zjson_;
    std::optional<mivra::MivraApiUnit> api_;
    std::optional<mivra::ColorLedUnit> colorLed_;
    std::optional<MainUnit> main_;
};

// Traces of the stand-in grow with every call; drop them now and then, off the clock.
void TrimTraces(benchmark::State &state, int64_t iteration) {
    if ((iteration & 1023) != 1023) return;
    state.PauseTiming();
    zapisim::clearTraces();
    state.ResumeTiming();
}

// ---------------------------------------------------------------- slider notification

// One user step of the hue slider: pack, convert, paint 97 x 75, two set requests. With
// `msPerStep` 0 the module's attributes stay current, so the online test costs no
// request; 16 is a drag at 60 steps a second, where every online test fetches /api.json.
void BM_SliderNotification(benchmark::State &state) {
    Rig rig(1);
    const auto msPerStep = static_cast<uint64_t>(state.range(0));
    QSlider *hue = rig.form->HTrackBar;
    int value = 0;
    int64_t i = 0;
    zapisim::clearTraces();
    for (auto _ : state) {
        zapisim::advanceClock(msPerStep);
        value = value == 200 ? 201 : 200;
        hue->setValue(value);
        TrimTraces(state, i++);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliderNotification)->Arg(0)->Arg(16)->ArgName("msPerStep");

// Our share of a notification without the library and the stand-in: pack the positions,
// convert, paint. The hue moves each time so that every paint has a new colour.
void BM_SliderNotificationOwnPart(benchmark::State &state) {
    Rig rig(0);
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
BENCHMARK(BM_SliderNotificationOwnPart);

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

// ---------------------------------------------------------------- lamp list

// A rebuild after every cache has run out (the worst case, as on a plug event seconds
// after the last one). Reports the /api.json requests per rebuild against the least
// possible: one per listed lamp for its logical name, plus the chosen lamp's colour read.
void BM_RefreshDeviceList(benchmark::State &state) {
    const int lamps = static_cast<int>(state.range(0));
    Rig rig(lamps);
    zapisim::clearTraces();
    size_t requests = 0;
    int64_t i = 0;
    for (auto _ : state) {
        zapisim::advanceClock(10);
        rig.form->RefreshDeviceList();
        if ((i++ & 63) == 63) {
            state.PauseTiming();
            requests += rig.ApiJsonRequests();
            zapisim::clearTraces();
            state.ResumeTiming();
        }
    }
    requests += rig.ApiJsonRequests();
    const double n = static_cast<double>(state.iterations());
    state.counters["apiJsonPerRefresh"] = static_cast<double>(requests) / n;
    state.counters["leastPossible"] = lamps + 1;
    state.counters["listed"] = rig.form->ComboBox1->count();
}
BENCHMARK(BM_RefreshDeviceList)->Arg(1)->Arg(10)->Arg(100)->ArgName("lamps");

} // namespace

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
