// Reading the name of every lamp on a bus: one lamp after another (each getter waits for its
// lamp's /api.json, as readers of many lamps do today) against one TZSnapshotRead first (every
// request under way together), with the bus model off and on, each against the bound the
// model gives for those answers (zapisim::apiJsonBoundMs).
//
//   BM_ReadLamps/lamps:N/overlapped:0|1/bus:0|1   on the stand-in's manual clock: the time
//       counted is the library's and the stand-in's CPU; bus_ms is the bus's time per read of
//       all N, x_bound that over the bound
//   BM_ReadLampsRealClock/...                     the same for 12 lamps on the real clock:
//       wall time, which the waits are part of
//
// Every lamp answers after 2 ms; 122 lamps sit behind 4 hubs, one plug short of a full bus.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivra_internal.h"
#include "zapi_sim.h"

using namespace mivra;

namespace {

constexpr uint32_t kAnswerMs = 2;

std::string LampSerial(int i) {
    return "ZHUELMP1-" + std::to_string(10000 + i);
}

class Bus {
public:
    Bus(int lamps, bool model, bool manualClock) {
        zapisim::reset();
        std::vector<zapisim::DeviceSpec> bus;
        const bool hubs = lamps > 12;
        for (int h = 0; hubs && h < 4; ++h)
            bus.push_back({zapisim::DeviceKind::Hub, "ZHUBHUB1-0000" + std::to_string(h), "", ""});
        for (int i = 0; i < lamps; ++i) {
            serials_.push_back(LampSerial(i));
            bus.push_back({zapisim::DeviceKind::Lamp, serials_.back(), "lamp" + std::to_string(i),
                           hubs ? "ZHUBHUB1-0000" + std::to_string(i % 4) : ""});
        }
        std::string error;
        if (!zapisim::setBus(bus, error)) std::abort();
        zapisim::setStateFile("");
        zapisim::setTracing(false);
        if (manualClock) zapisim::useManualClock(1000);
        zapisim::setBusModel(model ? zapisim::BusModel::UsbFullSpeed : zapisim::BusModel::Off);
        for (const std::string &serial : serials_)
            zapisim::setLatency(serial, kAnswerMs, 0);
        unit_ = std::make_unique<MivraApiUnit>();
        std::string message;
        if (RegisterHub("usb", message) != 0) std::abort();
        DisableExceptions();
        for (const std::string &serial : serials_) {
            modules_.push_back(FindModule(MakeHardwareId(serial, kModuleFunctionId)));
            TZDevice *device = nullptr;
            FunctionDescriptor f =
                ApiGetFunction("Module", modules_.back()->FunctionReference, message);
            if (f < 0) std::abort();
            device = GetDeviceObject(ApiGetFunctionDevice(f, message));
            if (device == nullptr) std::abort();
            devices_.push_back(device);
        }
        bound_ = zapisim::apiJsonBoundMs(serials_);
    }
    ~Bus() {
        unit_.reset();
        zapisim::reset();
    }

    // As long after the last read as any rebuild: nothing is fresh.
    void Forget() {
        for (TZDevice *device : devices_)
            device->SnapshotExpiry = 0;
        for (TZModule *module : modules_)
            module->CacheExpiration = 0;
    }

    bool ReadNames(bool overlapped) {
        std::optional<TZSnapshotRead> read; // holds until every name is read
        if (overlapped) read.emplace().Read(modules_);
        bool ok = true;
        for (TZModule *module : modules_)
            ok &= module->GetLogicalName() != kInvalidText;
        return ok;
    }

    uint64_t Bound() const { return bound_; }

private:
    std::vector<std::string> serials_;
    std::vector<TZModule *> modules_;
    std::vector<TZDevice *> devices_;
    std::unique_ptr<MivraApiUnit> unit_;
    uint64_t bound_ = 0;
};

void Report(benchmark::State &state, uint64_t busMs, uint64_t bound) {
    const double perRead = double(busMs) / double(state.iterations());
    state.counters["bus_ms"] = perRead;
    state.counters["bound_ms"] = double(bound);
    state.counters["x_bound"] = bound > 0 ? perRead / double(bound) : 0;
}

// One read of all the lamps per iteration, each after the snapshots' lifetime; on the manual
// clock the next read comes later on the bus's clock, as a rebuild does.
void ReadLamps(benchmark::State &state, bool manualClock) {
    const int lamps = int(state.range(0));
    const bool overlapped = state.range(1) != 0;
    Bus bus(lamps, state.range(2) != 0, manualClock);
    uint64_t busMs = 0;
    for (auto _ : state) {
        bus.Forget();
        const TickCount before = ApiTickCount();
        if (!bus.ReadNames(overlapped)) state.SkipWithError("a lamp could not be read");
        busMs += ApiTickCount() - before;
        if (manualClock) zapisim::advanceClock(50);
    }
    Report(state, busMs, bus.Bound());
}

void BM_ReadLamps(benchmark::State &state) {
    ReadLamps(state, true);
}
BENCHMARK(BM_ReadLamps)
    ->ArgNames({"lamps", "overlapped", "bus"})
    ->ArgsProduct({{1, 12, 122}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_ReadLampsRealClock(benchmark::State &state) {
    ReadLamps(state, false);
}
BENCHMARK(BM_ReadLampsRealClock)
    ->ArgNames({"lamps", "overlapped", "bus"})
    ->ArgsProduct({{12}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
