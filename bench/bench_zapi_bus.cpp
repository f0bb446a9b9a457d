// Cost of the simulated bus's own lookups as the bus fills: a full walk of the functions by
// class, one step at a time as the API library takes it, and a lookup of every lamp by each
// kind of name. With lookups that do not walk the bus, the cost per device stays flat from a
// dozen devices to a full bus (127), and the cost of the whole pass grows about tenfold.
//
//   devices: lamps on the bus, every fourth behind one of a few hubs (hubs counted)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zapi.h"
#include "zapi_sim.h"

namespace {

struct Bus {
    std::vector<std::string> lamps;
};

Bus Start(size_t devices) {
    std::vector<zapisim::DeviceSpec> specs;
    Bus bus;
    const size_t hubs = devices / 16;
    for (size_t h = 0; h < hubs; ++h)
        specs.push_back({zapisim::DeviceKind::Hub, "ZHUBHUB1-" + std::to_string(h), "", ""});
    for (size_t i = 0; specs.size() < devices; ++i) {
        const std::string serial = "ZHUELMP1-" + std::to_string(i);
        const std::string hub = hubs > 0 && i % 4 == 3 ? specs[i % hubs].serial : "";
        specs.push_back({zapisim::DeviceKind::Lamp, serial, "lamp" + std::to_string(i), hub});
        bus.lamps.push_back(serial);
    }
    zapisim::reset();
    zapisim::setTracing(false); // as in a program run
    std::string error;
    char err[ZAPI_ERRMSG_SIZE];
    if (!zapisim::setBus(specs, error) || zapiInitAPI(0, err) != 0 ||
        zapiRegisterHub("usb", err) != 0 || zapiUpdateDeviceList(err) != 0)
        std::abort();
    return bus;
}

// Every function of a class, one descriptor per call.
size_t Walk(const char *cls) {
    char err[ZAPI_ERRMSG_SIZE];
    int32_t previous = 0, one = 0, needed = 0;
    size_t n = 0;
    for (;;) {
        if (zapiGetFunctionsByClass(cls, previous, &one, 4, &needed, err) != 0) std::abort();
        if (needed == 0) return n;
        previous = one;
        ++n;
    }
}

void Enumerate(benchmark::State &state) {
    const size_t devices = size_t(state.range(0));
    Start(devices);
    size_t functions = 0;
    for (auto _ : state)
        functions = Walk("Module") + Walk("ColorLed");
    state.counters["functions"] = double(functions);
    state.counters["per_function"] = benchmark::Counter(
        double(functions) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    zapisim::reset();
}

void Lookup(benchmark::State &state) {
    const size_t devices = size_t(state.range(0));
    const Bus bus = Start(devices);
    std::vector<std::string> byId, byName;
    for (size_t i = 0; i < bus.lamps.size(); ++i) {
        byId.push_back(bus.lamps[i] + ".colorLed2");
        byName.push_back("lamp" + std::to_string(i));
    }
    char err[ZAPI_ERRMSG_SIZE];
    for (auto _ : state)
        for (size_t i = 0; i < bus.lamps.size(); ++i) {
            benchmark::DoNotOptimize(zapiGetFunction("Module", bus.lamps[i].c_str(), err));
            benchmark::DoNotOptimize(zapiGetFunction("ColorLed", byId[i].c_str(), err));
            benchmark::DoNotOptimize(zapiGetFunction("ColorLed", byName[i].c_str(), err));
        }
    state.counters["lookups"] = double(bus.lamps.size() * 3);
    state.counters["per_lookup"] = benchmark::Counter(
        double(bus.lamps.size() * 3) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    zapisim::reset();
}

BENCHMARK(Enumerate)->ArgName("devices")->Arg(12)->Arg(127)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup)->ArgName("devices")->Arg(12)->Arg(127)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
