// Initialisation, pumping, the library wrappers, the cache name order and the unit's
// start and end, on the simulated bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "sim_fixture.h"

using namespace mivra;
using namespace simtest;

namespace {

// Exercises the layer that starts the library, pumps its events and wraps its calls, while a
// simulator records the library calls by name. Registering a hub initialises the library if that
// has not happened yet. A device list update then refreshes the list, which queues plug records in
// the running unit, and pumps events before the records go to the callbacks. Queues, module cache
// and device registry belong to that unit and go with it. Tests clear the traces where only later
// calls matter; the initialisation test compares the names below in order.
const std::vector<std::string> kCallbackRegistrations = {
    "zapiRegisterLogFunction",
    "zapiRegisterDeviceArrivalCallback",
    "zapiRegisterDeviceRemovalCallback",
    "zapiRegisterDeviceChangeCallback",
    "zapiRegisterFunctionUpdateCallback",
};

// Takes the list by value, so the recorded trace stays intact. Tests use it to drop clock reads,
// whose number is not part of what they check.
std::vector<std::string> Without(std::vector<std::string> names, const std::string &drop) {
    names.erase(std::remove(names.begin(), names.end(), drop), names.end());
    return names;
}

TEST(CoreIsError, OnlyNegativeCodesAreErrors) {
    // The values sit on both sides of zero and at the ends of the range. Positive results such as
    // 1 are successes, so callers must not test for "not zero".
    const struct {
        ResultCode code;
        bool error;
    } cases[] = {{-1, true}, {INT32_MIN, true}, {kUnexpectedJson, true},
                 {0, false}, {1, false},        {INT32_MAX, false}};
    for (const auto &c : cases)
        EXPECT_EQ(IsError(c.code), c.error) << c.code;
}

// ---------------------------------------------------------------- initialisation

class CoreInit : public SimFixture {
protected:
    // Without the hub registration the fixture leaves the library uninitialised, so a test sees
    // the first initialisation itself.
    CoreInit() : SimFixture(Options{.registerHub = false}) {}
};

TEST_F(CoreInit, InitialisesOnceAndRegistersTheFiveCallbacksInOrder) {
    // A first successful initialisation clears old text from the message.
    std::string message = "stale";
    ASSERT_EQ(InitApi(0, message), 0);
    EXPECT_EQ(message, "");
    EXPECT_TRUE(ApiInitialized);
    std::vector<std::string> expected = {"zapiInitAPI"};
    expected.insert(expected.end(), kCallbackRegistrations.begin(), kCallbackRegistrations.end());
    EXPECT_EQ(Without(CallNames(), "zapiGetTickCount"), expected);

    // From here on the trace holds just what the repeated call does.
    zapisim::clearTraces();
    // The repeated call returns before touching anything: the message keeps its text and not even
    // a clock read is recorded. This differs from the first call, which cleared the message.
    message = "untouched";
    EXPECT_EQ(InitApi(0, message), 0);
    EXPECT_EQ(message, "untouched");
    EXPECT_TRUE(CallNames().empty());

    // The library is already running, so hub registration goes straight to its own call.
    EXPECT_EQ(RegisterHub("usb", message), 0) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(Without(CallNames(), "zapiGetTickCount"),
              std::vector<std::string>{"zapiRegisterHub"});
}

TEST_F(CoreInit, FailedInitialisationRegistersNothingAndIsRetried) {
    // The failure strikes the initialisation that hub registration starts by itself. The sequence
    // has to end there, with no callbacks and no hub registered, and with the flag still false so
    // the next attempt begins anew.
    zapisim::failNextCalls("zapiInitAPI", 1, ZAPI_CONFIG_ERROR, "bus description is broken");
    std::string message;
    EXPECT_EQ(RegisterHub("usb", message), ZAPI_CONFIG_ERROR);
    EXPECT_EQ(message, "bus description is broken");
    EXPECT_FALSE(ApiInitialized);
    EXPECT_EQ(Without(CallNames(), "zapiGetTickCount"), std::vector<std::string>{"zapiInitAPI"});

    // Clearing the failed attempt makes the counts of one below belong to the retry alone.
    zapisim::clearTraces();
    EXPECT_EQ(RegisterHub("usb", message), 0) << message;
    EXPECT_EQ(message, "");
    EXPECT_TRUE(ApiInitialized);
    EXPECT_EQ(zapisim::callCount("zapiInitAPI"), 1u);
    EXPECT_EQ(zapisim::callCount("zapiRegisterFunctionUpdateCallback"), 1u);
    EXPECT_EQ(zapisim::callCount("zapiRegisterHub"), 1u);
}

TEST_F(CoreInit, FailedHubRegistrationKeepsTheInitialisation) {
    std::string message;
    // Initialisation succeeds and only the hub type is refused. The flag must stay true, or a
    // later attempt would register the callbacks a second time.
    EXPECT_EQ(RegisterHub("serial", message), ZAPI_UNSUPPORTED_HUB);
    EXPECT_NE(message, "");
    EXPECT_TRUE(ApiInitialized);

    zapisim::failNextCalls("zapiRegisterHub", 1, ZAPI_INVALID_ARGUMENT, "hub refused");
    EXPECT_EQ(RegisterHub("usb", message), ZAPI_INVALID_ARGUMENT);
    EXPECT_EQ(message, "hub refused");
    EXPECT_EQ(RegisterHub("usb", message), 0) << message;
    // Three registrations, two of them failed, share one initialisation.
    EXPECT_EQ(zapisim::callCount("zapiInitAPI"), 1u);
}

// ---------------------------------------------------------------- pumping

class CorePump : public SimFixture {};

// Shared by tests of two fixtures and not reset by either, so a test that reads it has to set it
// to zero first.
int arrivals = 0;
void CountArrival(TZModule *) {
    ++arrivals;
}

TEST_F(CorePump, UpdateDeviceListStopsAtAFailingRefresh) {
    // The list refresh comes first, and its failure ends the update before events are pumped.
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_NOT_INITIALIZED, "not yet");
    std::string message;
    EXPECT_EQ(UpdateDeviceList(message), ZAPI_NOT_INITIALIZED);
    EXPECT_EQ(message, "not yet");
    EXPECT_EQ(zapisim::callCount("zapiHandleEvents"), 0u);
}

TEST_F(CorePump, UpdateDeviceListStopsAtFailingEventsAndKeepsTheQueuedRecords) {
    arrivals = 0;
    RegisterDeviceArrivalCallback(CountArrival);
    std::string message;
    // The devices already on the bus are announced here. Without this first round their arrivals
    // would mix with that of the lamp plugged below.
    ASSERT_EQ(UpdateDeviceList(message), 0) << message; // arrivals of the bus's devices
    arrivals = 0;

    std::string error;
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-00077", "", ""}, error))
        << error;
    // The refresh still succeeds and queues the new lamp; the step after it fails. The record must
    // stay queued, since the library has already reported the arrival.
    zapisim::failNextCalls("zapiHandleEvents", 1, ZAPI_NOT_INITIALIZED, "events failed");
    EXPECT_EQ(UpdateDeviceList(message), ZAPI_NOT_INITIALIZED);
    EXPECT_EQ(message, "events failed");
    EXPECT_EQ(arrivals, 0);
    EXPECT_EQ(RunningApiUnit()->PlugEventQueue.size(), 1u);

    // The retry delivers the kept record exactly once and empties the queue.
    EXPECT_EQ(UpdateDeviceList(message), 0) << message;
    EXPECT_EQ(arrivals, 1);
    EXPECT_TRUE(RunningApiUnit()->PlugEventQueue.empty());
}

TEST_F(CorePump, SuccessfulUpdateWithNothingQueuedLeavesTheMessage) {
    std::string message;
    // With no arrival callback registered, the queued records are discarded, which leaves the
    // second update with nothing to deliver.
    ASSERT_EQ(UpdateDeviceList(message), 0); // drops the bus's own arrivals
    // An update with no records to process does not clear the message, unlike SleepWithEvents, so
    // callers must go by the code and not by an empty text.
    message = "as it was";
    EXPECT_EQ(UpdateDeviceList(message), 0);
    EXPECT_EQ(message, "as it was");
    EXPECT_EQ(zapisim::callCount("zapiHandleEvents"), 2u);
}

TEST_F(CorePump, HandleEventsPassesTheLibraryFailureOn) {
    zapisim::failNextCalls("zapiHandleEvents", 1, ZAPI_NOT_INITIALIZED, "pump failed");
    std::string message;
    EXPECT_EQ(HandleEvents(message), ZAPI_NOT_INITIALIZED);
    EXPECT_EQ(message, "pump failed");
    EXPECT_EQ(HandleEvents(message), 0);
    // Handling events on its own never refreshes the device list, so plugged devices are not
    // looked for here.
    EXPECT_EQ(zapisim::callCount("zapiUpdateDeviceList"), 0u);
}

TEST_F(CorePump, SleepWithNoTimePumpsOnceAndDoesNotSleep) {
    // The most negative count must not wrap into a far deadline on a young clock. A sleep
    // would fail at once instead of running on.
    zapisim::failNextCalls("zapiSleep", 1, ZAPI_INVALID_ARGUMENT, "must not sleep");
    // Zero and negative times still pump once, so a caller polling with 0 keeps receiving events.
    for (int32_t ms : {0, -1, -5, INT32_MIN}) {
        zapisim::clearTraces();
        std::string message = "old";
        EXPECT_EQ(SleepWithEvents(ms, message), 0) << ms;
        EXPECT_EQ(message, "") << ms;
        EXPECT_EQ(zapisim::callCount("zapiHandleEvents"), 1u) << ms;
        EXPECT_EQ(zapisim::callCount("zapiSleep"), 0u) << ms;
        EXPECT_EQ(ApiTickCount(), kStartTick) << ms;
    }
}

TEST_F(CorePump, SleepPumpsAndSleepsOneMillisecondAtATimeUntilTheDeadline) {
    std::string message;
    EXPECT_EQ(SleepWithEvents(5, message), 0) << message;
    EXPECT_EQ(message, "");
    // Five rounds of pump then sleep move the clock from start to start + 5. The deadline is then
    // reached, so there is no sixth pump.
    EXPECT_EQ(ApiTickCount(), kStartTick + 5);
    EXPECT_EQ(zapisim::callCount("zapiSleep"), 5u);
    EXPECT_EQ(zapisim::callCount("zapiHandleEvents"), 5u);
    // The recorded detail is the sleep's argument. Sleeping in steps of 1 keeps events flowing
    // during a long wait.
    for (const zapisim::CallRecord &call : zapisim::calls()) {
        if (call.function == "zapiSleep") {
            EXPECT_EQ(call.detail, "1");
        }
    }
}

TEST_F(CorePump, SleepEndsEarlyWhenPumpingOrSleepingFails) {
    std::string message;
    // The first pump works and the first sleep fails, so the clock has not moved when the call
    // returns.
    zapisim::failNextCalls("zapiSleep", 1, ZAPI_INVALID_ARGUMENT, "cannot sleep");
    EXPECT_EQ(SleepWithEvents(5, message), ZAPI_INVALID_ARGUMENT);
    EXPECT_EQ(message, "cannot sleep");
    EXPECT_EQ(ApiTickCount(), kStartTick);

    // Set from inside the first sleep, so the first pump succeeds and the second one fails. Armed
    // directly, it would strike before any sleep.
    zapisim::beforeNextCall("zapiSleep", [] {
        zapisim::failNextCalls("zapiHandleEvents", 1, ZAPI_NOT_INITIALIZED, "pump failed");
    });
    EXPECT_EQ(SleepWithEvents(5, message), ZAPI_NOT_INITIALIZED);
    EXPECT_EQ(message, "pump failed");
    EXPECT_LT(ApiTickCount(), kStartTick + 5);
}

TEST_F(CorePump, TickCountKeepsAllSixtyFourBits) {
    // Just above the 32-bit range: a tick count cut to 32 bits would read 7 here.
    const uint64_t far = (uint64_t{1} << 32) + 7;
    zapisim::useManualClock(far);
    EXPECT_EQ(ApiTickCount(), far);
    zapisim::advanceClock(3);
    EXPECT_EQ(ApiTickCount(), far + 3);
}

TEST(CoreTicks, TicksAfterSaturatesInsteadOfWrapping) {
    const uint64_t max = UINT64_MAX;
    // Sums are clipped to the unsigned range: 3 - 5 gives 0, and max - 2 plus 5 gives max.
    // INT64_MIN needs care because its magnitude, 2^63, does not fit in int64_t, so it cannot
    // simply be negated. The last case carries from 2^32 - 1 to 2^32.
    const struct {
        uint64_t now;
        int64_t ms;
        uint64_t expected;
    } cases[] = {
        {1000, 5, 1005},
        {1000, -5, 995},
        {1000, 0, 1000},
        {3, -5, 0},
        {0, INT64_MIN, 0},
        {max - 2, 5, max},
        {max, INT64_MAX, max},
        {max, INT64_MIN, max - (uint64_t{1} << 63)},
        {(uint64_t{1} << 32) - 1, 1, uint64_t{1} << 32},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TicksAfter(c.now, c.ms), c.expected) << c.now << " + " << c.ms;
}

// ---------------------------------------------------------------- wrappers

class CoreWrappers : public SimFixture {};

TEST_F(CoreWrappers, FunctionLookupAndDescription) {
    std::string message = "stale";
    FunctionDescriptor led = ApiGetFunction("ColorLed", kHubLamp + ".colorLed2", message);
    ASSERT_GT(led, 0);
    EXPECT_EQ(message, "");

    // The outputs start with values that the checks below would reject, so a result that was never
    // written shows up.
    DeviceDescriptor device = -1;
    std::string serial = "x", id = "x", name = "x", value = "x";
    ASSERT_EQ(ApiGetFunctionInfo(led, device, serial, id, name, value, message), 0) << message;
    EXPECT_EQ(serial, kHubLamp);
    EXPECT_EQ(id, "colorLed2");
    EXPECT_GT(device, 0);
    EXPECT_EQ(ApiGetFunctionDevice(led, message), device);
    EXPECT_EQ(message, "");

    // The module of the device answers for the same device.
    FunctionDescriptor module = ApiGetFunction("Module", kHubLamp, message);
    ASSERT_GT(module, 0);
    // A device is known by one descriptor whichever of its functions is asked, which lets
    // functions be grouped by device.
    EXPECT_EQ(ApiGetFunctionDevice(module, message), device);
}

TEST_F(CoreWrappers, LookupFailuresCarryTheLibraryCodeAndMessage) {
    std::string message;
    EXPECT_EQ(ApiGetFunction("ColorLed", "ZHUELMP1-99999.colorLed1", message),
              ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(message, "");

    DeviceDescriptor device = 0;
    std::string serial, id, name, value;
    // Cleared before each call, so a non-empty message has to come from the call being checked.
    message.clear();
    // An arbitrary number that stands for no function or device on the bus. Function calls answer
    // it with the function code, the device call below with the device code.
    EXPECT_EQ(ApiGetFunctionInfo(987654, device, serial, id, name, value, message),
              ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(message, "");
    message.clear();
    EXPECT_EQ(ApiGetFunctionDevice(987654, message), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(message, "");

    DeviceInfo info;
    message.clear();
    EXPECT_EQ(ApiGetDeviceInfo(987654, info, message), ZAPI_DEVICE_NOT_FOUND);
    EXPECT_NE(message, "");
}

TEST_F(CoreWrappers, DeviceInfoOfALamp) {
    std::string message;
    DeviceDescriptor device =
        ApiGetFunctionDevice(ApiGetFunction("Module", kLamp, message), message);
    ASSERT_GT(device, 0) << message;
    DeviceInfo info;
    ASSERT_EQ(ApiGetDeviceInfo(device, info, message), 0) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(info.serialNumber(), kLamp);
    EXPECT_NE(info.productName(), "");
    EXPECT_NE(info.productId(), 0);
}

TEST(CoreDeviceInfo, FieldsAreReadWithinTheirBytesOnly) {
    DeviceInfo info;
    // Filling the whole record with a non-zero byte leaves no field with a terminator. Reading a
    // field as a C string would then run on into the bytes behind it.
    std::memset(info.raw, 'A', sizeof info.raw);
    // The product id is stored low byte first: 0x34 followed by 0x12 reads as 0x1234.
    info.raw[ZAPI_DEVINFO_PRODUCTID_OFS] = 0x34;
    info.raw[ZAPI_DEVINFO_PRODUCTID_OFS + 1] = 0x12;
    EXPECT_EQ(info.productId(), 0x1234);
    EXPECT_EQ(info.productName(), std::string(ZAPI_DEVINFO_PRODUCTNAME_SIZE, 'A'));
    EXPECT_EQ(info.serialNumber(), std::string(ZAPI_DEVINFO_SERIAL_SIZE, 'A'));

    // Copies five bytes including the NUL in the middle. The text ends at that NUL, so neither
    // "CD" nor the remaining fill may appear.
    std::memcpy(info.raw + ZAPI_DEVINFO_SERIAL_OFS, "AB\0CD", 5);
    EXPECT_EQ(info.serialNumber(), "AB");
}

TEST_F(CoreWrappers, FunctionsByClassListsTheFollowingDescriptors) {
    std::string message;
    FunctionDescriptor all[16] = {};
    int32_t needed = -1;
    // A previous descriptor of 0 starts at the beginning of the class. Sizes are in bytes, so four
    // colour LEDs, two on each lamp, need four times the descriptor size.
    ASSERT_EQ(ApiGetFunctionsByClass("ColorLed", 0, all, sizeof all, needed, message), 0)
        << message;
    EXPECT_EQ(needed, 4 * static_cast<int32_t>(sizeof(FunctionDescriptor)));

    FunctionDescriptor one = 0;
    // The needed size covers what follows the given descriptor: one entry after the third LED and
    // 0 after the last. That 0 is how a walk recognises its end.
    ASSERT_EQ(ApiGetFunctionsByClass("ColorLed", all[2], &one, sizeof one, needed, message), 0);
    EXPECT_EQ(one, all[3]);
    EXPECT_EQ(needed, static_cast<int32_t>(sizeof one));
    ASSERT_EQ(ApiGetFunctionsByClass("ColorLed", all[3], &one, sizeof one, needed, message), 0);
    EXPECT_EQ(needed, 0);

    // An unknown predecessor is an error and does not restart the list, so a walk cannot silently
    // begin again when its current function has gone.
    EXPECT_EQ(ApiGetFunctionsByClass("ColorLed", 987654, &one, sizeof one, needed, message),
              ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(message, "");
}

TEST_F(CoreWrappers, LockWrappersTakeAndReleaseTheLibraryLocks) {
    std::string message = "stale";
    EXPECT_EQ(ApiLockDeviceCallback(message), 0);
    EXPECT_EQ(message, "");
    // The depth counts locks held, so each lock needs its own unlock. The device and function
    // locks are separate: taking the second leaves the first at 0.
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 1);
    EXPECT_EQ(ApiUnlockDeviceCallback(message), 0);
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);

    EXPECT_EQ(ApiLockFunctionCallback(message), 0);
    EXPECT_EQ(zapisim::functionCallbackLockDepth(), 1);
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);
    EXPECT_EQ(ApiUnlockFunctionCallback(message), 0);
    EXPECT_EQ(zapisim::functionCallbackLockDepth(), 0);
}

// ---------------------------------------------------------------- names and the unit

TEST(CoreNames, CaseIsIgnoredAndEveryOtherDifferenceCounts) {
    EXPECT_EQ(CompareNames("ZHUELMP1-00001.module", "zhuelmp1-00001.MODULE"), 0);
    EXPECT_EQ(CompareNames("", ""), 0);
    // Each pair is compared in both directions, since a sorted search needs a consistent order.
    // "a" before "B" is the telling case: by raw ASCII, 'B' (66) would come before 'a' (97). A
    // name also sorts before its own extensions.
    const std::pair<std::string, std::string> ordered[] = {
        {"a", "b"},
        {"A", "b"},
        {"a", "B"},
        {"", "a"},
        {"ZHUELMP1-00001.colorLed1", "ZHUELMP1-00001.colorLed2"},
        {"ZHUELMP1-00001", "ZHUELMP1-00001.module"},
    };
    for (const auto &[low, high] : ordered) {
        EXPECT_LT(CompareNames(low, high), 0) << low << " < " << high;
        EXPECT_GT(CompareNames(high, low), 0) << high << " > " << low;
    }
    // Texts that differ only after a NUL byte are still different names.
    EXPECT_NE(CompareNames(std::string("a\0b", 3), std::string("a\0c", 3)), 0);
}

// Smallest possible cache entry: just the name, as passed to the factory and read by the order
// check.
struct Named {
    std::string name;
};

TEST(CoreNames, SortedCacheFindsEveryNameInAnyCase) {
    SortedCache<Named> cache;
    // Deliberately unsorted, with one lowercase name and one that is a prefix of another, so both
    // insertion place and comparison are put to the test.
    const std::vector<std::string> names = {"ZHUELMP1-00003.module", "ZHUELMP1-00001.module",
                                            "ZTMPSNS1-00001.module", "ZHUELMP1-00002",
                                            "ZHUELMP1-00001",        "zhubusb1-00001.module"};
    for (const std::string &name : names)
        cache.FindOrCreate(name,
                           [](const std::string &n) { return std::make_unique<Named>(Named{n}); });
    ASSERT_EQ(cache.size(), names.size());
    // A strict order between neighbours also rules out duplicates that differ in case alone.
    for (size_t i = 1; i < cache.size(); ++i)
        EXPECT_LT(CompareNames(cache[i - 1].name, cache[i].name), 0);
    for (const std::string &name : names) {
        std::string upper = name;
        // The cast to unsigned char is required because toupper has undefined behaviour for
        // negative values other than EOF.
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const Named *found = cache.Find(upper);
        ASSERT_NE(found, nullptr) << upper;
        // The lookup ignores case, but the entry keeps the spelling it was created with.
        EXPECT_EQ(found->name, name);
    }
    EXPECT_EQ(cache.Find("ZHUELMP1-00004.module"), nullptr);
    cache.Clear();
}

class CoreUnit : public SimFixture {};

TEST_F(CoreUnit, StartClearsTheFlagsAndCreatesEmptyMembers) {
    // The exception flag, the initialised flag and a looked-up module are set up first, so the
    // cleared state below has to come from starting a new unit.
    DisableExceptions();
    EXPECT_TRUE(ApiInitialized);
    ASSERT_NE(FindModule("ZHUELMP1-00001.module"), nullptr);
    StopApiUnit();
    EXPECT_EQ(RunningApiUnit(), nullptr);
    // Without a unit there is nothing to find or make.
    EXPECT_EQ(FindModule("ZHUELMP1-00001.module"), nullptr);
    EXPECT_EQ(GetDeviceObject(1), nullptr);

    // Constructing the unit makes it the running one. Keeping it in the fixture's own pointer
    // means it is released with the fixture, like the one it replaces.
    unit_ = std::make_unique<MivraApiUnit>();
    EXPECT_FALSE(ApiInitialized);
    EXPECT_FALSE(ExceptionsDisabled);
    MivraApiUnit::State *state = RunningApiUnit();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->DeviceRegistry.empty());
    EXPECT_EQ(state->ModuleCache.size(), 0u);
    EXPECT_TRUE(state->PlugEventQueue.empty());
    EXPECT_TRUE(state->ValueEventQueue.empty());
}

TEST_F(CoreUnit, EndFreesDevicesWithSnapshotsModulesAndQueuedRecords) {
    RegisterDeviceArrivalCallback(CountArrival);
    std::string message;
    TZDevice *device = DeviceOf(kLamp);
    TJsonParser *snapshot = nullptr;
    // The snapshot hangs on the device object, so ending the unit has to free both together.
    ASSERT_EQ(FetchApiSnapshot(device, snapshot, message), 0) << message;
    std::string error;
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-00077", "", ""}, error))
        << error;
    ASSERT_EQ(zapiUpdateDeviceList(nullptr), 0); // queues its arrival without draining it
    EXPECT_FALSE(RunningApiUnit()->PlugEventQueue.empty());
    EXPECT_GT(RunningApiUnit()->ModuleCache.size(), 0u);
    // After this the device and snapshot pointers above dangle and must not be used.
    StopApiUnit(); // LeakSanitizer checks that all of it went
    EXPECT_EQ(RunningApiUnit(), nullptr);
}

} // namespace
