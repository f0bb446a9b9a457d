// Plug and value events: what the library's callbacks queue, and how the drains inside
// UpdateDeviceList and HandleEvents hand it to the application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "mivra_internal.h"
#include "zapi_sim.h"

extern "C" {
#include "zapi.h"
}

using namespace mivra;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::StrictMock;

namespace {

const std::string kLampA = "ZHUELMP1-00001";
const std::string kLampB = "ZHUELMP1-00002";
const std::string kLampC = "ZHUELMP1-00003";
const std::string kSensor = "ZTMPSNS1-00001";

// The application's side: the procedures it would install in the slots.
class AppCallbacks {
public:
    MOCK_METHOD(void, Arrival, (TZModule *));
    MOCK_METHOD(void, Removal, (TZModule *));
    MOCK_METHOD(void, Change, (TZModule *));
    MOCK_METHOD(void, Value, (TZModule *, std::string, std::string, std::string));
    MOCK_METHOD(void, Log, (std::string));
};

AppCallbacks *app = nullptr;

void AppArrival(TZModule *m) {
    app->Arrival(m);
}
void AppRemoval(TZModule *m) {
    app->Removal(m);
}
void AppChange(TZModule *m) {
    app->Change(m);
}
void AppValue(TZModule *m, const std::string &id, const std::string &name,
              const std::string &value) {
    app->Value(m, id, name, value);
}
void AppLog(const std::string &line) {
    app->Log(line);
}

TZModule *ModuleOf(const std::string &serial) {
    return FindModule(serial + ".module");
}

DeviceDescriptor DeviceOf(const std::string &serial) {
    std::string message;
    FunctionDescriptor f = ApiGetFunction("Module", serial, message);
    EXPECT_GT(f, 0) << message;
    return ApiGetFunctionDevice(f, message);
}

EventQueue &PlugQueue() {
    return RunningApiUnit()->PlugEventQueue;
}

EventQueue &ValueQueue() {
    return RunningApiUnit()->ValueEventQueue;
}

std::vector<EventKind> PlugKinds() {
    std::vector<EventKind> kinds;
    for (const std::unique_ptr<EventRecord> &r : PlugQueue())
        kinds.push_back(r->kind);
    return kinds;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        zapisim::reset();
        zapisim::useManualClock(1000);
        app = &app_;
        api_.emplace();
        std::string error;
        ASSERT_TRUE(zapisim::setBus({{zapisim::DeviceKind::Lamp, kLampA, "desk", ""},
                                     {zapisim::DeviceKind::Lamp, kLampB, "", ""},
                                     {zapisim::DeviceKind::Sensor, kSensor, "", ""}},
                                    error))
            << error;
        std::string message;
        ASSERT_EQ(RegisterHub("usb", message), 0) << message;
        DisableExceptions();
    }
    void TearDown() override {
        api_.reset();
        app = nullptr;
    }

public:
    // For cases that act on the bus.
    void Update() {
        std::string message;
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
    }
    void Plug(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, serial, "", ""}, error)) << error;
    }
    void Unplug(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::unplug(serial, error)) << error;
    }
    void Notify(const std::string &hardwareId, std::optional<std::string> value) {
        std::string error;
        ASSERT_TRUE(zapisim::notifyValue(hardwareId, value, error)) << error;
    }

protected:
    StrictMock<AppCallbacks> app_;
    std::optional<MivraApiUnit> api_;
};

// ---------------------------------------------------------------- registration

TEST_F(EventsTest, InitRegistersTheFiveCallbacksInOrder) {
    std::vector<std::string> registered;
    for (const zapisim::CallRecord &c : zapisim::calls())
        if (c.function.rfind("zapiRegister", 0) == 0 && c.function != "zapiRegisterHub")
            registered.push_back(c.function);
    EXPECT_EQ(registered, (std::vector<std::string>{"zapiRegisterLogFunction",
                                                    "zapiRegisterDeviceArrivalCallback",
                                                    "zapiRegisterDeviceRemovalCallback",
                                                    "zapiRegisterDeviceChangeCallback",
                                                    "zapiRegisterFunctionUpdateCallback"}));
}

TEST_F(EventsTest, ArrivalRegistrationWalksTheKnownModulesFirst) {
    {
        InSequence order;
        for (const std::string &serial : zapisim::pluggedSerials())
            EXPECT_CALL(app_, Arrival(ModuleOf(serial))).WillOnce(Invoke([](TZModule *) {
                // The walk runs before the slot is set.
                EXPECT_EQ(DeviceArrivalCallback, nullptr);
            }));
    }
    ASSERT_EQ(zapisim::pluggedSerials().size(), 3u);
    RegisterDeviceArrivalCallback(AppArrival);
    ::testing::Mock::VerifyAndClearExpectations(&app_);
    EXPECT_EQ(DeviceArrivalCallback, AppArrival);
    // Another procedure replaces it without a walk.
    RegisterDeviceArrivalCallback(AppRemoval);
    EXPECT_EQ(DeviceArrivalCallback, AppRemoval);
}

// ---------------------------------------------------------------- arrivals told twice

// The devices found at hub registration are told by the registration's walk, while their
// arrivals may still be queued in the access library: each such arrival is the same news
// again. A listener that took the queued arrivals in before registering (as the window does)
// has none of them.
struct ToldTwiceCase {
    const char *label;
    bool takenIn;                              // the queued arrivals taken in before the walk
    std::function<void(EventsTest &)> between; // after the walk, before the update
    std::vector<std::string> told;             // by the update, "+SERIAL" or "-SERIAL"
};
void PrintTo(const ToldTwiceCase &c, std::ostream *os) {
    *os << c.label;
}

std::vector<std::string> *toldLog = nullptr;
std::string SerialOf(TZModule *m) {
    return m != nullptr ? m->GetSerialNumber() : "?";
}
void LogArrival(TZModule *m) {
    toldLog->push_back("+" + SerialOf(m));
}
void LogRemoval(TZModule *m) {
    toldLog->push_back("-" + SerialOf(m));
}

class ToldTwice : public EventsTest, public ::testing::WithParamInterface<ToldTwiceCase> {
protected:
    void TearDown() override {
        toldLog = nullptr;
        EventsTest::TearDown();
    }
    std::vector<std::string> log_;
};

TEST_P(ToldTwice, OnlyRealChangesAreToldAfterTheWalk) {
    toldLog = &log_;
    if (GetParam().takenIn) Update();
    RegisterDeviceArrivalCallback(LogArrival);
    RegisterDeviceRemovalCallback(LogRemoval);
    ASSERT_EQ(log_, (std::vector<std::string>{"+" + kLampA, "+" + kLampB, "+" + kSensor}));
    log_.clear();
    GetParam().between(*this);
    Update();
    EXPECT_EQ(log_, GetParam().told);
}

void PullAndPutBack(EventsTest &t, const std::string &serial) {
    t.Unplug(serial);
    t.Plug(serial);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ToldTwice,
    ::testing::Values(
        ToldTwiceCase{"nothing", false, [](EventsTest &) {}, {}},
        ToldTwiceCase{"nothingTakenIn", true, [](EventsTest &) {}, {}},
        ToldTwiceCase{
            "aNewLamp", false, [](EventsTest &test) { test.Plug(kLampC); }, {"+" + kLampC}},
        ToldTwiceCase{
            "pulled", false, [](EventsTest &test) { test.Unplug(kLampB); }, {"-" + kLampB}},
        ToldTwiceCase{"pulledAndPutBack",
                      false,
                      [](EventsTest &test) { PullAndPutBack(test, kLampB); },
                      {"-" + kLampB, "+" + kLampB}},
        ToldTwiceCase{"pulledAndPutBackTakenIn",
                      true,
                      [](EventsTest &test) { PullAndPutBack(test, kLampB); },
                      {"-" + kLampB, "+" + kLampB}},
        // Between two updates, once the queued arrivals are through.
        ToldTwiceCase{"pulledAndPutBackLater",
                      false,
                      [](EventsTest &test) {
                          test.Update();
                          PullAndPutBack(test, kLampA);
                      },
                      {"-" + kLampA, "+" + kLampA}},
        // Removals nobody hears, or one that cannot be named: every arrival after it is told.
        ToldTwiceCase{"removalsNotHeard",
                      false,
                      [](EventsTest &) { RegisterDeviceRemovalCallback(nullptr); },
                      {"+" + kLampA, "+" + kLampB, "+" + kSensor}},
        ToldTwiceCase{"removalUnnamed",
                      true,
                      [](EventsTest &test) {
                          PullAndPutBack(test, kLampB);
                          zapisim::beforeNextCall("zapiUpdateDeviceList", [] {
                              zapisim::failNextCalls("zapiGetDeviceInfo", 1, ZAPI_IO_ERROR,
                                                     "no info");
                          });
                      },
                      {"-" + kLampB, "+" + kLampB}}),
    [](const ::testing::TestParamInfo<ToldTwiceCase> &param) { return param.param.label; });

TEST_F(EventsTest, EmptyArrivalRegistrationWalksNothing) {
    RegisterDeviceArrivalCallback(nullptr); // the strict mock fails on any call
    EXPECT_EQ(DeviceArrivalCallback, nullptr);
}

TEST_F(EventsTest, EmptyRemovalRegistrationStopsTheLibraryCalls) {
    RegisterDeviceRemovalCallback(AppRemoval);
    RegisterDeviceRemovalCallback(nullptr);
    EXPECT_EQ(DeviceRemovalCallback, nullptr);
    // Filled behind the registration's back: only a library that still calls
    // OnDeviceRemoval could deliver the unplug below.
    DeviceRemovalCallback = AppRemoval;
    Unplug(kLampB);
    Update(); // the strict mock fails on any call
    EXPECT_TRUE(PlugQueue().empty());
}

TEST_F(EventsTest, QueuedRemovalsAreDroppedWhenTheSlotEmptiedMeanwhile) {
    RegisterDeviceRemovalCallback(AppRemoval);
    OnDeviceRemoval(DeviceOf(kLampA));
    OnDeviceRemoval(DeviceOf(kLampB));
    RegisterDeviceRemovalCallback(nullptr);
    Update(); // the strict mock fails on any call
    EXPECT_TRUE(PlugQueue().empty());
}

// ---------------------------------------------------------------- queueing

TEST_F(EventsTest, ArrivalWithoutListenerFillsTheModuleAndQueuesNothing) {
    Plug(kLampC);
    // The library call alone: whatever the callbacks queue stays in the queue.
    ASSERT_EQ(zapiUpdateDeviceList(nullptr), 0);
    EXPECT_TRUE(PlugQueue().empty());
    for (const std::string &serial : {kLampA, kLampB, kSensor, kLampC}) {
        SCOPED_TRACE(serial);
        TZModule *m = ModuleOf(serial);
        EXPECT_EQ(m->serialNumber, serial);
        EXPECT_NE(m->productName, "!INVALID!");
        EXPECT_NE(m->productId, -1);
        EXPECT_EQ(m->logicalName, "!INVALID!"); // not taken from the device record
        EXPECT_EQ(m->CacheExpiration, 0u);
    }
}

TEST_F(EventsTest, PlugRecordsAreQueuedOnlyWhileTheirSlotIsSet) {
    DeviceDescriptor a = DeviceOf(kLampA);
    OnDeviceRemoval(a);
    OnDeviceChange(a);
    EXPECT_TRUE(PlugQueue().empty());

    DeviceRemovalCallback = AppRemoval;
    DeviceChangeCallback = AppChange;
    OnDeviceRemoval(a);
    OnDeviceChange(a);
    ASSERT_EQ(PlugKinds(), (std::vector<EventKind>{EventKind::Removal, EventKind::Change}));
    for (const std::unique_ptr<EventRecord> &r : PlugQueue())
        EXPECT_EQ(r->module, ModuleOf(kLampA));
    // Removal and change leave the identity alone.
    EXPECT_EQ(ModuleOf(kLampA)->productId, -1);
}

// A device that cannot be described when its event comes is still an event: it is queued
// without a module, described again when handed over, and reaches the application without
// a module when it still cannot be named.
TEST_F(EventsTest, AnUndescribableDeviceIsStillAnEvent) {
    Update(); // the arrivals of the devices present at start, to nobody
    DeviceArrivalCallback = AppArrival;
    DeviceRemovalCallback = AppRemoval;
    DeviceChangeCallback = AppChange;
    size_t modules = RunningApiUnit()->ModuleCache.size();
    const DeviceDescriptor unknown = 987654;
    OnDeviceArrival(unknown);
    OnDeviceRemoval(unknown);
    OnDeviceChange(unknown);
    ASSERT_EQ(PlugKinds(),
              (std::vector<EventKind>{EventKind::Arrival, EventKind::Removal, EventKind::Change}));
    for (const std::unique_ptr<EventRecord> &r : PlugQueue()) {
        EXPECT_EQ(r->module, nullptr);
        EXPECT_EQ(r->device, unknown);
    }
    EXPECT_EQ(RunningApiUnit()->ModuleCache.size(), modules);
    {
        InSequence order;
        EXPECT_CALL(app_, Arrival(nullptr));
        EXPECT_CALL(app_, Removal(nullptr));
        EXPECT_CALL(app_, Change(nullptr));
    }
    Update();
    EXPECT_EQ(RunningApiUnit()->ModuleCache.size(), modules);
}

TEST_F(EventsTest, ADeviceDescribedLaterArrivesWithItsModuleAndIdentity) {
    Update(); // the arrivals of the devices present at start, to nobody
    DeviceArrivalCallback = AppArrival;
    const DeviceDescriptor c = [&] {
        Plug(kLampC);
        zapisim::failNextCalls("zapiGetDeviceInfo", 1, ZAPI_IO_ERROR, "passing failure");
        char message[ZAPI_ERRMSG_SIZE] = "";
        zapiUpdateDeviceList(message); // the arrival comes, its description fails
        return PlugQueue().empty() ? 0 : PlugQueue().back()->device;
    }();
    ASSERT_NE(c, 0);
    EXPECT_CALL(app_, Arrival(ModuleOf(kLampC)));
    Update();
    EXPECT_EQ(ModuleOf(kLampC)->serialNumber, kLampC);
    EXPECT_NE(ModuleOf(kLampC)->productId, -1);
}

// A registration the library refused is tried again by UpdateDeviceList; the events it
// could not deliver meanwhile are announced by one record without a module.
TEST_F(EventsTest, RefusedRegistrationsAreTriedAgainAndAnnounceMissedEvents) {
    Update(); // the arrivals of the devices present at start, to nobody
    DeviceArrivalCallback = AppArrival;
    // As a library that lost its registrations and refuses them now.
    zapiRegisterDeviceArrivalCallback(nullptr);
    zapiRegisterDeviceRemovalCallback(nullptr);
    zapisim::failNextCalls("zapiRegisterDeviceArrivalCallback", 1, ZAPI_IO_ERROR, "refused");
    zapisim::failNextCalls("zapiRegisterDeviceRemovalCallback", 2, ZAPI_IO_ERROR, "refused");
    RegisterLibraryCallbacks();
    RegisterDeviceRemovalCallback(AppRemoval);
    Plug(kLampC);
    Unplug(kLampA);
    char message[ZAPI_ERRMSG_SIZE] = "";
    zapiUpdateDeviceList(message); // delivered to nobody
    ASSERT_TRUE(PlugQueue().empty());
    {
        InSequence order;
        EXPECT_CALL(app_, Arrival(nullptr));
        EXPECT_CALL(app_, Removal(nullptr));
    }
    Update();
    // Taken now: later events come as usual, and no second announcement.
    Unplug(kLampB);
    EXPECT_CALL(app_, Removal(ModuleOf(kLampB)));
    Update();
}

// ---------------------------------------------------------------- plug-queue drain

TEST_F(EventsTest, PlugEventsReachTheAppInsideUpdateDeviceListOldestFirst) {
    DeviceArrivalCallback = AppArrival;
    RegisterDeviceRemovalCallback(AppRemoval);
    {
        InSequence order;
        for (const std::string &serial : zapisim::pluggedSerials())
            EXPECT_CALL(app_, Arrival(ModuleOf(serial))).WillOnce(Invoke([](TZModule *m) {
                // No lock is held while the application runs.
                EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);
                EXPECT_EQ(m->GetSerialNumber() + ".module", m->FunctionReference);
            }));
    }
    zapisim::clearTraces();
    Update();
    ::testing::Mock::VerifyAndClearExpectations(&app_);
    // One lock around each removal from the queue.
    EXPECT_EQ(zapisim::callCount("zapiLockDeviceCallBack"), 3u);
    EXPECT_EQ(zapisim::callCount("zapiUnlockDeviceCallBack"), 3u);
    // Device requests are not needed to name the modules.
    EXPECT_TRUE(zapisim::requests(kLampA).empty());

    {
        InSequence order;
        EXPECT_CALL(app_, Removal(ModuleOf(kLampB)));
        EXPECT_CALL(app_, Arrival(ModuleOf(kLampC)));
    }
    Unplug(kLampB);
    Plug(kLampC);
    Update();
    EXPECT_TRUE(PlugQueue().empty());
}

TEST_F(EventsTest, UpdateDeviceListWithNothingQueuedLeavesTheMessageAlone) {
    std::string message = "earlier";
    ASSERT_EQ(UpdateDeviceList(message), 0);
    EXPECT_EQ(message, "earlier");
}

TEST_F(EventsTest, RecordsWaitWhileTheRefreshFails) {
    DeviceChangeCallback = AppChange;
    OnDeviceChange(DeviceOf(kLampA));
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_IO_ERROR, "bus gone");
    std::string message;
    EXPECT_EQ(UpdateDeviceList(message), ZAPI_IO_ERROR);
    EXPECT_EQ(message, "bus gone");
    EXPECT_EQ(PlugQueue().size(), 1u);
    EXPECT_CALL(app_, Change(ModuleOf(kLampA)));
    Update();
}

TEST_F(EventsTest, HandleEventsLeavesPlugRecordsAndUpdateLeavesValueRecords) {
    DeviceChangeCallback = AppChange;
    FunctionValueCallback = AppValue;
    OnDeviceChange(DeviceOf(kLampA));
    std::string message;
    ASSERT_EQ(HandleEvents(message), 0);
    EXPECT_EQ(PlugQueue().size(), 1u);

    EXPECT_CALL(app_, Change(_));
    OnFunctionUpdate(1, "x");
    Update();
    EXPECT_EQ(ValueQueue().size(), 1u);
    EXPECT_TRUE(PlugQueue().empty());
}

// The control window rebuilds its list from inside UpdateDeviceList, and may refresh again.
TEST_F(EventsTest, ACallbackMayReenterAndDrainTheSameQueue) {
    DeviceArrivalCallback = AppArrival;
    std::vector<std::string> rebuilt;
    {
        InSequence order;
        EXPECT_CALL(app_, Arrival(ModuleOf(kLampA))).WillOnce(Invoke([&](TZModule *) {
            for (TZModule *m = FirstModule(); m != nullptr; m = m->NextModule())
                rebuilt.push_back(m->FunctionReference);
            // Queues one more arrival behind the two still waiting, then drains all three.
            Plug(kLampC);
            Update();
            EXPECT_TRUE(PlugQueue().empty());
        }));
        EXPECT_CALL(app_, Arrival(ModuleOf(kLampB)));
        EXPECT_CALL(app_, Arrival(ModuleOf(kSensor)));
        EXPECT_CALL(app_, Arrival(ModuleOf(kLampC)));
    }
    Update();
    EXPECT_EQ(rebuilt.size(), 3u);
    EXPECT_TRUE(PlugQueue().empty());
}

// ---------------------------------------------------------------- value events

TEST_F(EventsTest, ValueNotificationsAreCutAndNamedByTheBareSerial) {
    FunctionValueCallback = AppValue;
    Notify(kLampA + ".colorLed1", std::string("12345678901234567890"));
    Notify(kLampA + ".colorLed2", std::nullopt);
    TZModule *bare = nullptr;
    {
        InSequence order;
        EXPECT_CALL(app_, Value(_, "colorLed1", _, "1234567890123456"))
            .WillOnce(Invoke([&](TZModule *m, auto, auto, auto) {
                bare = m;
                EXPECT_EQ(zapisim::functionCallbackLockDepth(), 0);
            }));
        EXPECT_CALL(app_, Value(_, "colorLed2", _, "!INVALID!"));
    }
    std::string message;
    EXPECT_EQ(HandleEvents(message), 0);
    ::testing::Mock::VerifyAndClearExpectations(&app_);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->FunctionReference, kLampA);
    EXPECT_NE(bare, ModuleOf(kLampA)); // a separate entry
    EXPECT_TRUE(ValueQueue().empty());
}

TEST_F(EventsTest, ValueRecordKeepsAtMost16Characters) {
    FunctionValueCallback = AppValue;
    struct Case {
        const char *value;
        const char *kept;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"0123456789abcdef", "0123456789abcdef"},
        {"0123456789abcdefg", "0123456789abcdef"},
        {"0123456789abcdefghij", "0123456789abcdef"},
    };
    for (const Case &c : cases)
        OnFunctionUpdate(7, c.value);
    OnFunctionUpdate(8, nullptr);
    ASSERT_EQ(ValueQueue().size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].value);
        const EventRecord *r = ValueQueue()[i].get();
        EXPECT_EQ(r->kind, EventKind::UpdateWithValue);
        EXPECT_EQ(r->function, 7);
        EXPECT_STREQ(r->value, cases[i].kept);
    }
    EXPECT_EQ(ValueQueue().back()->kind, EventKind::UpdateNoValue);
    EXPECT_EQ(ValueQueue().back()->function, 8);
}

TEST_F(EventsTest, WithoutAValueCallbackNothingIsQueued) {
    OnFunctionUpdate(7, "x");
    OnFunctionUpdate(7, nullptr);
    Notify(kLampA + ".colorLed1", std::string("1"));
    std::string message;
    EXPECT_EQ(HandleEvents(message), 0);
    EXPECT_TRUE(ValueQueue().empty());
}

TEST_F(EventsTest, AnUndescribableFunctionIsDroppedWithItsMessage) {
    FunctionValueCallback = AppValue;
    Notify(kLampA + ".colorLed1", std::string("first"));
    Notify(kLampA + ".colorLed2", std::string("second"));
    zapisim::failNextCalls("zapiGetFunctionInfo", 1, ZAPI_FUNCTION_NOT_FOUND, "no function");
    EXPECT_CALL(app_, Value(_, "colorLed2", _, "second"));
    std::string message;
    EXPECT_EQ(HandleEvents(message), 0);
    // The later record's successful description empties the message again.
    EXPECT_EQ(message, "");
    ::testing::Mock::VerifyAndClearExpectations(&app_);

    Notify(kLampA + ".colorLed1", std::string("third"));
    zapisim::failNextCalls("zapiGetFunctionInfo", 1, ZAPI_FUNCTION_NOT_FOUND, "no function");
    EXPECT_EQ(HandleEvents(message), 0);
    EXPECT_EQ(message, "no function");
}

// ---------------------------------------------------------------- log

TEST_F(EventsTest, LogLinesReachTheHookOnlyWhenOneIsInstalled) {
    OnLibraryLog("dropped");
    LogHook = AppLog;
    EXPECT_CALL(app_, Log("hello"));
    OnLibraryLog("hello");
    OnLibraryLog(nullptr);
}

TEST_F(EventsTest, AFailingHookDoesNotEscapeIntoTheLibrary) {
    LogHook = [](const std::string &) { throw std::runtime_error("hook failed"); };
    EXPECT_NO_THROW(OnLibraryLog("line"));
}

// ---------------------------------------------------------------- unit end

TEST_F(EventsTest, RecordsLeftAtTheEndAreFreedWithoutACall) {
    DeviceArrivalCallback = AppArrival;
    DeviceRemovalCallback = AppRemoval;
    FunctionValueCallback = AppValue;
    Unplug(kLampB);
    ASSERT_EQ(zapiUpdateDeviceList(nullptr), 0); // queues, nothing drains
    Notify(kLampA + ".colorLed1", std::string("v"));
    Notify(kLampA + ".colorLed2", std::nullopt);
    ASSERT_EQ(zapiHandleEvents(nullptr), 0);
    EXPECT_FALSE(PlugQueue().empty());
    EXPECT_EQ(ValueQueue().size(), 2u);
    api_.reset(); // the strict mock fails on any call; LeakSanitizer on any record kept
    EXPECT_EQ(RunningApiUnit(), nullptr);
    // Callbacks after the end find no queue and do nothing.
    OnDeviceChange(1);
    OnFunctionUpdate(1, "x");
}

} // namespace
