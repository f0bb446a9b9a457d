// Memory of the stand-in access library over a long plug storm: each cycle plugs a lamp, lets
// the program see it (device list update, a lookup, one /api.json request), unplugs it and
// updates again. The heap in use (malloc's own count) is read after a warm-up and after the
// storm; growth per cycle is the point, time per cycle comes with it.
//
//   tracing:   0 as in a program run, 1 as in a test (reset() turns it on)
//   distinct:  0 the same lamp every cycle, 1 a new serial every cycle
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include "zapi.h"
#include "zapi_sim.h"

namespace {

constexpr int kWarmUp = 3000; // past the bound on remembered unplugged devices

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

std::string Serial(long n) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "ZHUELMP1-%010ld", n);
    return buf;
}

void Cycle(const std::string &serial) {
    std::string error;
    char err[ZAPI_ERRMSG_SIZE];
    if (!zapisim::plug({zapisim::DeviceKind::Lamp, serial, "", ""}, error)) std::abort();
    zapiUpdateDeviceList(err);
    benchmark::DoNotOptimize(zapiGetFunction("ColorLed", (serial + ".colorLed1").c_str(), err));
    zapiRequestHandle h;
    if (zapiRequestOpen(&h, serial.c_str(), err) != 0) std::abort();
    const std::string request = "GET /api.json HTTP/1.1\r\n\r\n";
    zapiRequestWrite(&h, request.data(), int32_t(request.size()), err);
    char buf[ZAPI_READ_MAX];
    while (zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err) > 0) {
    }
    zapiRequestClose(&h);
    if (!zapisim::unplug(serial, error)) std::abort();
    zapiUpdateDeviceList(err);
}

void PlugStorm(benchmark::State &state) {
    const bool tracing = state.range(0) != 0, distinct = state.range(1) != 0;
    const long cycles = long(state.range(2));
    zapisim::reset();
    zapisim::setTracing(tracing);
    std::string error;
    char err[ZAPI_ERRMSG_SIZE];
    if (!zapisim::setBus({}, error) || zapiInitAPI(0, err) != 0 || zapiRegisterHub("usb", err) != 0)
        std::abort();
    long n = 0;
    auto next = [&] { return distinct ? Serial(n++) : Serial(0); };
    for (int i = 0; i < kWarmUp; ++i)
        Cycle(next());
    malloc_trim(0);
    const size_t before = HeapInUse();
    for (auto _ : state)
        for (long i = 0; i < cycles; ++i)
            Cycle(next());
    malloc_trim(0);
    const size_t after = HeapInUse();
    state.counters["heap_before_kB"] = double(before) / 1024;
    state.counters["heap_after_kB"] = double(after) / 1024;
    state.counters["growth_B_per_cycle"] =
        (double(after) - double(before)) / double(cycles * long(state.iterations()));
    state.SetItemsProcessed(int64_t(cycles) * state.iterations());
    zapisim::reset();
}

BENCHMARK(PlugStorm)
    ->ArgNames({"tracing", "distinct", "cycles"})
    ->Args({0, 0, 100000})
    ->Args({0, 1, 100000})
    ->Args({1, 0, 10000})
    ->Args({1, 1, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
