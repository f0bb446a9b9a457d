// Reads of many devices at once (TZSnapshotRead): the time of the slowest answer rather than
// their sum, each device's outcome its own, faults among healthy devices, and the hold that
// serves the reads after it until a request starts or the read ends.
#include <algorithm>

#include "mivra_colorled.h"
#include "sim_fixture.h"

namespace {

using namespace mivra;
using simtest::kStartTick;

constexpr int kLamps = 7;
const std::string kReadHub = "ZHUBUSB1-00009";

std::string Lamp(int i) {
    return "ZHUELMP1-0010" + std::to_string(i);
}

std::vector<zapisim::DeviceSpec> LampBus() {
    std::vector<zapisim::DeviceSpec> bus{{zapisim::DeviceKind::Hub, kReadHub, "", ""}};
    for (int i = 0; i < kLamps; ++i) // every other lamp behind the hub
        bus.push_back({zapisim::DeviceKind::Lamp, Lamp(i), "lamp" + std::to_string(i),
                       i % 2 == 1 ? kReadHub : ""});
    return bus;
}

class SnapshotRead : public simtest::SimFixture {
protected:
    SnapshotRead() : SimFixture(Options{LampBus(), true, true}) {}

    static std::vector<TZModule *> Modules() {
        std::vector<TZModule *> modules;
        for (int i = 0; i < kLamps; ++i)
            modules.push_back(FindModule(MakeHardwareId(Lamp(i), kModuleFunctionId)));
        return modules;
    }
    static size_t ApiReads(const std::string &serial) {
        const std::vector<std::string> all = zapisim::requests(serial);
        return size_t(std::count_if(all.begin(), all.end(), [](const std::string &r) {
            return r.find("api.json") != std::string::npos;
        }));
    }
};

TEST_F(SnapshotRead, TakesTheSlowestAnswerNotTheirSum) {
    uint32_t slowest = 0, sum = 0;
    for (int i = 0; i < kLamps; ++i) {
        const uint32_t ms = 10 * uint32_t(1 + (i * 3) % kLamps); // not in list order
        zapisim::setLatency(Lamp(i), ms, 0);
        slowest = std::max(slowest, ms);
        sum += ms;
    }
    TZSnapshotRead read;
    const TickCount before = ApiTickCount();
    EXPECT_EQ(read.Read(Modules()), 0);
    const TickCount took = ApiTickCount() - before;
    EXPECT_EQ(took, slowest) << "one after another they take " << sum << " ms";
    for (int i = 0; i < kLamps; ++i) {
        EXPECT_EQ(ApiReads(Lamp(i)), 1u) << Lamp(i);
        std::string message;
        EXPECT_EQ(read.ResultOf(Modules()[size_t(i)], message), 0) << message;
    }
}

// On the modelled bus the read ends at the bound the model gives for those answers.
TEST_F(SnapshotRead, EndsAtTheModelledBusBound) {
    zapisim::setBusModel(zapisim::BusModel::UsbFullSpeed);
    std::vector<std::string> serials;
    for (int i = 0; i < kLamps; ++i) {
        serials.push_back(Lamp(i));
        zapisim::setLatency(Lamp(i), uint32_t(2 * i), 0);
    }
    const uint64_t bound = zapisim::apiJsonBoundMs(serials);
    TZSnapshotRead read;
    const TickCount before = ApiTickCount();
    EXPECT_EQ(read.ReadSerials(serials), 0);
    EXPECT_EQ(ApiTickCount() - before, bound);
}

TEST_F(SnapshotRead, ServesItsFunctionsPastTheSnapshotsLifetimeUntilARequestStarts) {
    ColorLedUnit leds;
    DisableExceptions();
    zapisim::setLatency(Lamp(0), 3, 0);
    const std::vector<TZModule *> modules = Modules();
    {
        TZSnapshotRead read;
        std::vector<TZFunction *> functions(modules.begin(), modules.end());
        TZColorLed *led = FindColorLed(LampLedName(Lamp(2), 1));
        functions.push_back(led); // the same device as modules[2]: no second request
        ASSERT_EQ(read.Read(functions), 0);
        zapisim::advanceClock(100);
        for (int i = 0; i < kLamps; ++i)
            EXPECT_EQ(modules[size_t(i)]->GetLogicalName(), "lamp" + std::to_string(i));
        EXPECT_NE(led->GetHslColor(), kInvalidInt);
        for (int i = 0; i < kLamps; ++i)
            EXPECT_EQ(ApiReads(Lamp(i)), 1u) << Lamp(i);

        // A write to lamp 1 ends its hold alone.
        ASSERT_EQ(FindColorLed(LampLedName(Lamp(1), 1))->SetHslColor(0x102030), 0);
        zapisim::advanceClock(10);
        EXPECT_EQ(modules[1]->GetLogicalName(), "lamp1");
        EXPECT_EQ(ApiReads(Lamp(1)), 2u);
        EXPECT_EQ(modules[3]->GetLogicalName(), "lamp3");
        EXPECT_EQ(ApiReads(Lamp(3)), 1u);

        read.End();
        zapisim::advanceClock(10);
        EXPECT_EQ(modules[3]->GetLogicalName(), "lamp3");
        EXPECT_EQ(ApiReads(Lamp(3)), 2u) << "the hold outlived End";
        std::string message;
        EXPECT_EQ(read.ResultOf(modules[3], message), kNotRead);
    }
    zapisim::advanceClock(10);
    EXPECT_EQ(modules[4]->GetLogicalName(), "lamp4");
    EXPECT_EQ(ApiReads(Lamp(4)), 2u) << "the hold outlived the read";
}

// A failing, a stalled, a vanishing and a lying lamp among healthy ones: each keeps its own
// error, the healthy ones their snapshots, and the proxies' reads get both without a request.
TEST_F(SnapshotRead, KeepsEachDevicesFailureForThatDevice) {
    enum : int { kFailing = 1, kStalled = 2, kLying = 3, kVanishing = 4 };
    // The faults hold for the second try as well (after the device list refresh).
    const auto inject = [] {
        zapisim::injectRequestFault(Lamp(kFailing), zapisim::RequestFault::FailAfterBytes, 40);
        zapisim::injectRequestFault(Lamp(kStalled), zapisim::RequestFault::Stall);
    };
    inject();
    zapisim::beforeNextCall("zapiUpdateDeviceList", inject);
    zapisim::injectRequestFault(Lamp(kVanishing), zapisim::RequestFault::Vanish, 100);
    zapisim::answerRaw(Lamp(kLying),
                       "HTTP/1.1 200 OK\r\n\r\n{\"module\":{\"serialNumber\":\"" + Lamp(0) +
                           "\",\"logicalName\":\"lamp0\"}}",
                       -1);
    zapisim::setLatency(Lamp(5), 20, 0);

    const std::vector<TZModule *> modules = Modules();
    TZSnapshotRead read; // exceptions are on: Read raises none of it
    const TickCount before = ApiTickCount();
    EXPECT_EQ(read.Read(modules), 4);
    // The stall ends each try: nothing else waits longer than that.
    EXPECT_LE(ApiTickCount() - before, 2 * 5000u + 2);

    struct Expected {
        int lamp;
        ResultCode code;
        const char *messagePart;
        ResultCode proxyCode; // what the proxy's next read gets
    };
    const Expected expected[] = {
        {0, 0, "", 0},
        {kFailing, ZAPI_IO_ERROR, "failed after 40 bytes", ZAPI_IO_ERROR},
        {kStalled, ZAPI_TIMEOUT, "no answer", ZAPI_TIMEOUT},
        {kLying, kUnexpectedJson, "names serial", kUnexpectedJson},
        // Gone from the bus: its proxy's own lookup fails before any snapshot.
        {kVanishing, ZAPI_DEVICE_NOT_FOUND, "no plugged device", ZAPI_FUNCTION_NOT_FOUND},
        {5, 0, "", 0},
        {6, 0, "", 0},
    };
    zapisim::clearTraces();
    DisableExceptions();
    zapisim::advanceClock(50);
    for (const Expected &e : expected) {
        SCOPED_TRACE(Lamp(e.lamp));
        TZModule *module = modules[size_t(e.lamp)];
        std::string message;
        EXPECT_EQ(read.ResultOf(module, message), e.code) << message;
        EXPECT_NE(message.find(e.messagePart), std::string::npos) << message;
        if (e.proxyCode == 0) {
            EXPECT_EQ(module->GetLogicalName(), "lamp" + std::to_string(e.lamp));
        } else {
            EXPECT_EQ(module->GetLogicalName(), kInvalidText);
            EXPECT_EQ(module->LastErrorType, e.proxyCode);
            if (e.proxyCode == e.code) {
                EXPECT_EQ(module->LastErrorMessage, message);
            }
        }
        EXPECT_EQ(ApiReads(Lamp(e.lamp)), 0u) << "read again, not served from the hold";
    }
}

TEST_F(SnapshotRead, AFunctionThatCannotBeFoundIsItsOwnFailure) {
    TZSnapshotRead read;
    const std::string gone = "ZHUELMP1-NOSUCH";
    EXPECT_EQ(read.ReadSerials({Lamp(0), gone, Lamp(1)}), 1);
    std::string message;
    TZModule *missing = FindModule(MakeHardwareId(gone, kModuleFunctionId));
    EXPECT_EQ(read.ResultOf(missing, message), ZAPI_FUNCTION_NOT_FOUND) << message;
    EXPECT_EQ(read.ResultOf(FindModule(MakeHardwareId(Lamp(1), kModuleFunctionId)), message), 0);
    EXPECT_EQ(read.ResultOf(FindModule(MakeHardwareId(Lamp(2), kModuleFunctionId)), message),
              kNotRead);
    EXPECT_EQ(message, "not read by this read");
}

// Another read's hold stands: a nested read asks no device again and ends none of its holds.
TEST_F(SnapshotRead, ANestedReadLeavesTheOuterHoldAlone) {
    DisableExceptions();
    const std::vector<TZModule *> modules = Modules();
    TZSnapshotRead outer;
    ASSERT_EQ(outer.Read(modules), 0);
    {
        TZSnapshotRead inner;
        zapisim::advanceClock(20);
        ASSERT_EQ(inner.Read(modules), 0);
    }
    zapisim::advanceClock(20);
    for (int i = 0; i < kLamps; ++i) {
        EXPECT_EQ(modules[size_t(i)]->GetLogicalName(), "lamp" + std::to_string(i));
        EXPECT_EQ(ApiReads(Lamp(i)), 1u) << Lamp(i);
    }
}

// A callback that writes to a lamp while the read still waits for another: the lamp's answer
// still counts for the read, but its hold does not outlast the write.
TEST_F(SnapshotRead, AWriteInsideTheWaitEndsThatDevicesHold) {
    ColorLedUnit leds;
    DisableExceptions();
    zapisim::setLatency(Lamp(6), 10, 0);
    static bool wrote;
    wrote = false;
    FunctionValueCallback = [](TZModule *, const std::string &, const std::string &,
                               const std::string &) {
        if (wrote) return;
        wrote = true;
        FindColorLed(LampLedName(Lamp(0), 1))->SetHslColor(0x405060);
    };
    std::string error;
    ASSERT_TRUE(zapisim::notifyValue(Lamp(6) + ".colorLed1", "x", error)) << error;
    const std::vector<TZModule *> modules = Modules();
    TZSnapshotRead read;
    ASSERT_EQ(read.Read(modules), 0);
    ASSERT_TRUE(wrote);
    zapisim::advanceClock(20);
    EXPECT_EQ(modules[0]->GetLogicalName(), "lamp0");
    EXPECT_EQ(ApiReads(Lamp(0)), 2u);
    EXPECT_EQ(modules[6]->GetLogicalName(), "lamp6");
    EXPECT_EQ(ApiReads(Lamp(6)), 1u);
    FunctionValueCallback = nullptr;
}

} // namespace
