// Cost of the device API library itself on a zero-latency simulated lamp, beside the cost of
// the stand-in calls it makes. Each library operation has a peer that makes the same calls
// into the access library with the same arguments and nothing else; the peer's time over the
// operation's time is the share spent in the stand-in.
//
//   WriteAttribute: compose, resolve, write (the previous set request's answer is read and
//                   dropped, as in the program's steady state)
//   LoadCached:     LoadAttributes served from the cached /api.json snapshot
//   LoadFresh:      LoadAttributes with a fresh /api.json request and parse; ParseOnly is
//                   the reader's part of it
//
// And what keeping the lamps' colours and saves in the stand-in's state file costs:
//   SetColour/stateFile:0|1  a colour set without a state file and with one (the colour is
//                            noted for the next write, nothing is written)
//   KeepColours              a colour set and the write of the file it leads to, which a
//                            program does at most every 5 s
//   Save                     SavePersistentSettings, which waits for the lamp's answer, and
//                            the lamp's write of the file under its lock (with fsync)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mivra_internal.h"
#include "zapi_sim.h"

using namespace mivra;

namespace {

const std::string kLamp = "ZHUELMP1-00001";
const std::string kLed = kLamp + ".colorLed1";
const std::string kApiJson = "GET /api.json HTTP/1.1\r\n\r\n";

class BenchProxy : public TZFunction {
public:
    BenchProxy() : TZFunction("ColorLed", kLed) {}
    using TZFunction::LoadAttributes;
    using TZFunction::ResolveDevice;
    using TZFunction::WriteAttribute;
    ResultCode ParseAttributes(const JsonNode *node) override {
        benchmark::DoNotOptimize(node);
        return 0;
    }
};

// One lamp on the bus, the unit started, the hub registered; the clock stands still so
// that the snapshot stays fresh unless a benchmark makes it stale.
class Session {
public:
    explicit Session(const std::string &stateFile = "") {
        zapisim::reset();
        std::string error;
        if (!zapisim::setBus({{zapisim::DeviceKind::Lamp, kLamp, "", ""}}, error)) std::abort();
        zapisim::setStateFile(stateFile);
        zapisim::useManualClock(1000);
        unit_ = std::make_unique<MivraApiUnit>();
        std::string message;
        if (RegisterHub("usb", message) != 0) std::abort();
        DisableExceptions();
    }
    ~Session() {
        unit_.reset();
        zapisim::reset();
    }

private:
    std::unique_ptr<MivraApiUnit> unit_;
};

// The same calls the library makes, without the library.
struct RawLamp {
    char err[kErrorBufferSize] = {};
    zapiRequestHandle handle{};
    bool pending = false;

    int32_t Lookup() {
        err[0] = '\0';
        return zapiGetFunction("ColorLed", kLed.c_str(), err);
    }
    void Describe(int32_t f, bool texts) {
        char serial[ZAPI_SERIAL_SIZE], id[ZAPI_FUNCID_SIZE], name[ZAPI_FUNCNAME_SIZE],
            value[ZAPI_FUNCVAL_SIZE];
        zapiDeviceDescriptor device = 0;
        err[0] = '\0';
        if (texts)
            zapiGetFunctionInfo(f, &device, serial, id, name, value, err);
        else
            zapiGetFunctionInfo(f, &device, nullptr, nullptr, nullptr, nullptr, err);
    }
    void Drain() {
        char buffer[ZAPI_READ_MAX + 1];
        while (zapiRequestEOF(&handle, err) == 0)
            if (zapiRequestReadNonBlock(&handle, buffer, ZAPI_READ_MAX, err) <= 0) break;
        zapiRequestClose(&handle);
        pending = false;
    }
    void Send(const std::string &text) {
        if (pending) Drain();
        zapiGetTickCount();
        err[0] = '\0';
        zapiRequestOpen(&handle, kLamp.c_str(), err);
        zapiRequestWrite(&handle, text.data(), static_cast<int32_t>(text.size()), err);
        pending = true;
    }
};

// ---------------------------------------------------------------- WriteAttribute

void BM_WriteAttribute(benchmark::State &state) {
    Session session;
    BenchProxy led;
    for (auto _ : state) {
        if (led.WriteAttribute("hslColor", "0x102030") != 0) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteAttribute);

void BM_WriteAttribute_StandIn(benchmark::State &state) {
    Session session;
    RawLamp raw;
    const std::string request = "GET /api/colorLed1/hslColor?hslColor=0x102030 HTTP/1.1\r\n\r\n";
    for (auto _ : state) {
        raw.Describe(raw.Lookup(), false); // compose: id
        raw.Describe(raw.Lookup(), false); // resolve the device
        raw.Send(request);
    }
}
BENCHMARK(BM_WriteAttribute_StandIn);

// ---------------------------------------------------------------- LoadAttributes

void BM_LoadCached(benchmark::State &state) {
    Session session;
    BenchProxy led;
    if (led.LoadAttributes(5) != 0) std::abort();
    for (auto _ : state) {
        if (led.LoadAttributes(5) != 0) state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_LoadCached);

void BM_LoadCached_StandIn(benchmark::State &state) {
    Session session;
    RawLamp raw;
    for (auto _ : state) {
        raw.Describe(raw.Lookup(), false); // resolve the device
        zapiGetTickCount();                // snapshot still fresh
        raw.Describe(raw.Lookup(), true);  // the function id
        zapiGetTickCount();                // the new lifetime
    }
}
BENCHMARK(BM_LoadCached_StandIn);

void BM_LoadFresh(benchmark::State &state) {
    Session session;
    BenchProxy led;
    std::string message;
    TZDevice *device = nullptr;
    if (led.ResolveDevice(device, message) != 0) std::abort();
    for (auto _ : state) {
        device->SnapshotExpiry = 0; // as after any request, without sending one
        if (led.LoadAttributes(5) != 0) state.SkipWithError("load failed");
    }
    state.counters["answer_bytes"] = static_cast<double>(device->Response.size());
}
BENCHMARK(BM_LoadFresh);

void BM_LoadFresh_StandIn(benchmark::State &state) {
    Session session;
    RawLamp raw;
    for (auto _ : state) {
        raw.Describe(raw.Lookup(), false);
        zapiGetTickCount();
        raw.Send(kApiJson);
        raw.Drain();
        zapiGetTickCount();
        raw.Describe(raw.Lookup(), true);
        zapiGetTickCount();
    }
}
BENCHMARK(BM_LoadFresh_StandIn);

// The reader's part of a fresh load: parsing the same answer alone.
void BM_LoadFresh_ParseOnly(benchmark::State &state) {
    std::string answer;
    {
        Session session;
        BenchProxy led;
        std::string message;
        TZDevice *device = nullptr;
        if (led.ResolveDevice(device, message) != 0) std::abort();
        if (HttpRequest(device, kApiJson, answer, message) != 0) std::abort();
    }
    for (auto _ : state) {
        TJsonParser parser(answer);
        benchmark::DoNotOptimize(parser.root);
    }
}
BENCHMARK(BM_LoadFresh_ParseOnly);

// ---------------------------------------------------------------- the state file

// A private directory for a state file, removed with what is in it.
class StateDir {
public:
    StateDir() {
        char name[] = "/tmp/bench-mivra-XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir_ = name;
    }
    ~StateDir() {
        for (const char *file : {"/lamps", "/lamps.lock"})
            unlink((dir_ + file).c_str());
        rmdir(dir_.c_str());
    }
    std::string File() const { return dir_ + "/lamps"; }

private:
    std::string dir_;
};

void BM_SetColour(benchmark::State &state) {
    StateDir dir;
    Session session(state.range(0) != 0 ? dir.File() : "");
    BenchProxy led;
    int32_t hsl = 0;
    for (auto _ : state) {
        if (led.WriteAttribute("hslColor", std::to_string(++hsl & 0xFFFFFF)) != 0)
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_SetColour)->ArgName("stateFile")->Arg(0)->Arg(1);

void BM_KeepColours(benchmark::State &state) {
    StateDir dir;
    Session session(dir.File());
    BenchProxy led;
    int32_t hsl = 0;
    for (auto _ : state) {
        if (led.WriteAttribute("hslColor", std::to_string(++hsl & 0xFFFFFF)) != 0)
            state.SkipWithError("write failed");
        zapisim::advanceClock(zapisim::kKeptColoursEveryMs);
        zapiHandleEvents(nullptr); // the write is due
    }
}
BENCHMARK(BM_KeepColours)->Unit(benchmark::kMicrosecond);

void BM_Save(benchmark::State &state) {
    StateDir dir;
    Session session(dir.File());
    TZModule *module = FindModule(kLamp + ".module");
    for (auto _ : state) {
        if (module->SavePersistentSettings() != 0) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
