// Plug, unplug and power cycle inside zapiUpdateDeviceList; value notifications.
#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Checks when and in which order the callbacks for devices and values arrive. The four callbacks
// append to the shared list seen, which a test clears before the step it is interested in and
// compares afterwards, often through Kinds. Plugging, unplugging and power cycling are queued and
// take effect in the next zapiUpdateDeviceList, while values wait for zapiSleep or
// zapiHandleEvents. The fixture's Update sets insideUpdate around the call, so an arrival or
// removal at another time fails in the callback itself.
struct Seen {
    char kind; // 'A' arrival, 'R' removal, 'C' change, 'V' value
    int32_t descriptor;
    std::string serial; // from zapiGetDeviceInfo inside the callback
    int lockDepth;
    std::string value; // value notifications; "(none)" without a value
};
// The callbacks get no user pointer, just a descriptor, so what they record has to live outside
// the fixture.
std::vector<Seen> seen;
bool insideUpdate = false;
// Run by the arrival and removal callbacks after they have recorded their event; changes and
// values do not run it.
std::function<void()> onCallback; // extra action inside a callback

// A failed query gives "?" as the serial, so it shows up as a mismatch in Kinds instead of reading
// a block that was not filled. In a removal this also proves that the device can still be queried.
std::string SerialInCallback(int32_t device) {
    unsigned char info[ZAPI_DEVINFO_SIZE];
    char err[ZAPI_ERRMSG_SIZE] = "";
    if (zapiGetDeviceInfo(device, info, err) != 0) return "?";
    return reinterpret_cast<char *>(info + ZAPI_DEVINFO_SERIAL_OFS);
}

extern "C" void OnArrival(zapiDeviceDescriptor d) {
    EXPECT_TRUE(insideUpdate);
    // The lock depth has to be read here, inside the callback, as it is back at 0 once the update
    // has returned.
    seen.push_back({'A', d, SerialInCallback(d), zapisim::deviceCallbackLockDepth(), ""});
    if (onCallback) onCallback();
}
extern "C" void OnRemoval(zapiDeviceDescriptor d) {
    EXPECT_TRUE(insideUpdate);
    seen.push_back({'R', d, SerialInCallback(d), zapisim::deviceCallbackLockDepth(), ""});
    if (onCallback) onCallback();
}
extern "C" void OnChange(zapiDeviceDescriptor d) {
    seen.push_back({'C', d, SerialInCallback(d), zapisim::deviceCallbackLockDepth(), ""});
}
extern "C" void OnValue(zapiFunctionDescriptor f, const char *value) {
    // A value may come as a null pointer, from which no std::string can be built, so it is
    // recorded as "(none)". Values have a lock of their own, separate from the one for devices.
    seen.push_back({'V', f, "", zapisim::functionCallbackLockDepth(), value ? value : "(none)"});
}

class ZapiEvents : public ZapiTest {
protected:
    void SetUp() override {
        ZapiTest::SetUp();
        // The globals outlive a test, so whatever an earlier one recorded is dropped before the
        // callbacks are registered. Registering comes before the test calls Start, so even the
        // first arrivals are seen.
        seen.clear();
        onCallback = nullptr;
        zapiRegisterDeviceArrivalCallback(OnArrival);
        zapiRegisterDeviceRemovalCallback(OnRemoval);
        zapiRegisterDeviceChangeCallback(OnChange);
        zapiRegisterFunctionUpdateCallback(OnValue);
    }
    void TearDown() override {
        // An action set by a test may refer to that test's local variables, which are gone by now,
        // so it must not run during the cleanup.
        onCallback = nullptr;
        ZapiTest::TearDown();
    }
    // Goes through this helper so that the flag is true for exactly the length of the call. A test
    // that calls zapiUpdateDeviceList itself has to set the flag too.
    static void Update() {
        ErrBuf err;
        insideUpdate = true;
        EXPECT_EQ(zapiUpdateDeviceList(err.text), 0) << err.str();
        insideUpdate = false;
    }
    // Joins the recorded events in order, such as "A:ZHUELMP1-00A1F ". Each one ends in a space,
    // which is why the expected strings do too.
    static std::string Kinds() {
        std::string s;
        for (const Seen &e : seen)
            s += std::string(1, e.kind) + ":" + e.serial + " ";
        return s;
    }
};

TEST_F(ZapiEvents, ArrivalsOfTheInitialBusComeWithTheFirstUpdateUnderTheLock) {
    Start();
    EXPECT_TRUE(seen.empty()); // known, but not yet announced
    Update();
    EXPECT_EQ(Kinds(), "A:ZHUELMP1-00A1F A:ZHUBHUB1-0001C A:ZHUELMP1-00B2C ");
    for (const Seen &e : seen)
        EXPECT_EQ(e.lockDepth, 1);
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);
    // A second update without changes in between announces nothing, so each arrival is reported
    // once.
    seen.clear();
    Update();
    EXPECT_TRUE(seen.empty());
}

TEST_F(ZapiEvents, PlugAndUnplugTakeEffectOnlyInsideUpdate) {
    Start();
    Update();
    seen.clear();
    std::string error;
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Sensor, "ZTMPSEN1-00001", "", ""}, error))
        << error;
    // Accepted by plug, but unknown to lookups until the next update, just as the unplugged lamp
    // further down can still be found until then.
    EXPECT_RESULT(Fn("Module", "ZTMPSEN1-00001"), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_TRUE(seen.empty());
    Update();
    EXPECT_EQ(Kinds(), "A:ZTMPSEN1-00001 ");
    EXPECT_GT(Fn("Temperature", "ZTMPSEN1-00001.temperature"), 0);

    seen.clear();
    // Kept to compare with the descriptor the lamp has after it is plugged in again.
    const int32_t lamp = Fn("Module", "ZHUELMP1-00A1F");
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00A1F", error)) << error;
    EXPECT_EQ(Fn("Module", "ZHUELMP1-00A1F"), lamp); // still there until the update
    Update();
    ASSERT_EQ(Kinds(), "R:ZHUELMP1-00A1F "); // device info still answered inside the callback
    EXPECT_EQ(seen[0].lockDepth, 1);
    EXPECT_RESULT(Fn("Module", "ZHUELMP1-00A1F"), ZAPI_FUNCTION_NOT_FOUND);
    ErrBuf err;
    unsigned char info[ZAPI_DEVINFO_SIZE];
    // The descriptor from the removal callback was good inside the callback, but once the update
    // has returned it no longer names a device.
    EXPECT_RESULT(zapiGetDeviceInfo(seen[0].descriptor, info, err.text), ZAPI_DEVICE_NOT_FOUND);
    EXPECT_RESULT(zapiGetFunctionInfo(lamp, nullptr, nullptr, nullptr, nullptr, nullptr, err.text),
                  ZAPI_FUNCTION_NOT_FOUND);
    zapiRequestHandle h;
    EXPECT_RESULT(zapiRequestOpen(&h, "ZHUELMP1-00A1F", err.text), ZAPI_DEVICE_NOT_FOUND);

    // Replugged at the same place: the same descriptors come back.
    seen.clear();
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-00A1F", "", ""}, error));
    Update();
    EXPECT_EQ(Fn("Module", "ZHUELMP1-00A1F"), lamp);
    EXPECT_EQ(zapisim::lampState("ZHUELMP1-00A1F")->logicalName, "desk"); // saved on the lamp
}

TEST_F(ZapiEvents, InvalidQueuedChangesAreRefused) {
    Start();
    std::string error;
    EXPECT_FALSE(zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-00A1F", "", ""}, error));
    EXPECT_NE(error.find("already plugged"), std::string::npos);
    EXPECT_FALSE(zapisim::plug({zapisim::DeviceKind::Lamp, "bad serial", "", ""}, error));
    // The place given is a lamp and not a hub; the next case names a hub that is not plugged in.
    // Neither can hold a device.
    EXPECT_FALSE(
        zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-1", "", "ZHUELMP1-00A1F"}, error));
    EXPECT_FALSE(
        zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-1", "", "ZHUBHUB1-FFFF"}, error));
    EXPECT_FALSE(zapisim::unplug("ZHUELMP1-FFFFF", error));
    EXPECT_FALSE(zapisim::powerCycle("ZHUELMP1-FFFFF", error));
    // The lamp stays plugged until an update, so the second request is not refused for an unknown
    // device but because one is already waiting.
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00A1F", error));
    EXPECT_FALSE(zapisim::unplug("ZHUELMP1-00A1F", error)); // already queued
}

TEST_F(ZapiEvents, AnUnpluggedHubTakesItsDevicesAlong) {
    Start();
    Update();
    seen.clear();
    std::string error;
    ASSERT_TRUE(zapisim::unplug("ZHUBHUB1-0001C", error));
    Update();
    // One request removes two devices, and the lamp behind the hub is reported before the hub
    // itself.
    EXPECT_EQ(Kinds(), "R:ZHUELMP1-00B2C R:ZHUBHUB1-0001C ");
    EXPECT_EQ(zapisim::pluggedSerials(), std::vector<std::string>{"ZHUELMP1-00A1F"});
    // An unplugged lamp keeps its state in the simulator, so lampState still gives an answer, with
    // plugged turned to false.
    EXPECT_FALSE(zapisim::lampState("ZHUELMP1-00B2C")->plugged);
}

TEST_F(ZapiEvents, NullCallbackStopsThatKindOfCall) {
    Start();
    zapiRegisterDeviceArrivalCallback(nullptr);
    Update();
    EXPECT_TRUE(seen.empty());
    zapiRegisterDeviceRemovalCallback(nullptr);
    std::string error;
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00A1F", error));
    Update();
    EXPECT_TRUE(seen.empty());
    // Without a callback the removal still takes place; only the report is left out.
    EXPECT_RESULT(Fn("Module", "ZHUELMP1-00A1F"), ZAPI_FUNCTION_NOT_FOUND);
}

TEST_F(ZapiEvents, CallbacksMayCallBackInEvenIntoUpdate) {
    Start();
    std::string error;
    // Queued before the first update, so that a single update has to deliver three arrivals and
    // one removal.
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00B2C", error));
    int nested = 0;
    // Reaches back into the interface from within a callback, while the device lock is held. If
    // that lock were not recursive, the nested calls would hang here.
    onCallback = [&] {
        ++nested;
        int32_t needed = 0;
        ErrBuf err;
        EXPECT_EQ(zapiGetFunctionsByClass("Module", 0, nullptr, 0, &needed, err.text), 0);
        insideUpdate = true;
        // Called directly and not through Update, which would set insideUpdate to false while the
        // outer update is still running and make the next callback's check fail.
        EXPECT_EQ(zapiUpdateDeviceList(err.text), 0);
        insideUpdate = true;
    };
    Update();
    onCallback = nullptr;
    EXPECT_EQ(Kinds(), "A:ZHUELMP1-00A1F A:ZHUBHUB1-0001C A:ZHUELMP1-00B2C R:ZHUELMP1-00B2C ");
    // Four events, four calls: although every callback starts another update, no event is lost or
    // delivered twice.
    EXPECT_EQ(nested, 4);
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);
}

TEST_F(ZapiEvents, PowerCycleRestoresTheSavedPowerOnColourAndDropsUnsavedChanges) {
    Start();
    Update();
    std::string answer;
    // Save green as power-on colour of LED 1, then change colour, power-on colour and name.
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/colorLed1/hslColor?hslColor=0x55FF80 HTTP/1.1\r\n\r\n", answer),
              0);
    // Hue 0x55 is 85, a third of 255, which is green. The colour is read back from the lamp rather
    // than written here as 0x00FF00, because the lamp's rule does not give pure colours.
    const int32_t green = zapisim::lampState("ZHUELMP1-00A1F")->led[0].rgbColor;
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/colorLed1/rgbColorAtPowerOn?rgbColorAtPowerOn=" +
                            std::to_string(green) + " HTTP/1.1\r\n\r\n",
                        answer),
              0);
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/module/persistentSettings?persistentSettings=1 HTTP/1.1\r\n\r\n",
                        answer),
              0);
    // Moves the lamp to hue 0xAA, two thirds of the circle and so blue. The current colour now
    // differs from the saved one, and the check after the power cycle means something.
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/colorLed1/hslColor?hslColor=0xAAFF80 HTTP/1.1\r\n\r\n", answer),
              0);
    // This power-on colour and the name below come after the save, so both have to be lost in the
    // power cycle.
    ASSERT_EQ(
        RoundTrip(
            "ZHUELMP1-00A1F",
            "GET /api/colorLed1/rgbColorAtPowerOn?rgbColorAtPowerOn=0x123456 HTTP/1.1\r\n\r\n",
            answer),
        0);
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/module/logicalName?logicalName=temp HTTP/1.1\r\n\r\n", answer),
              0);
    const int32_t module = Fn("Module", "ZHUELMP1-00A1F");
    seen.clear();
    std::string error;
    ASSERT_TRUE(zapisim::powerCycle("ZHUELMP1-00A1F", error)) << error;
    Update();
    // One power cycle gives three events within a single update, in this order: change, removal,
    // arrival.
    EXPECT_EQ(Kinds(), "C:ZHUELMP1-00A1F R:ZHUELMP1-00A1F A:ZHUELMP1-00A1F ");
    auto lamp = zapisim::lampState("ZHUELMP1-00A1F");
    // The saved green comes back, neither the blue shown last nor the unsaved 0x123456.
    EXPECT_EQ(lamp->led[0].rgbColor, green);
    EXPECT_EQ(lamp->led[0].rgbColorAtPowerOn, green);
    EXPECT_EQ(lamp->led[0].hslColor, 0x55FF80); // an exact inverse exists and is found
    EXPECT_EQ(lamp->logicalName, "desk");
    // The device left and came back, but its descriptor is the same, so a caller that kept it can
    // go on using it.
    EXPECT_EQ(Fn("Module", "ZHUELMP1-00A1F"), module);
    const std::string json = Get("ZHUELMP1-00A1F", "/api.json");
    EXPECT_NE(json.find("\"rgbColor\":" + std::to_string(green)), std::string::npos);
}

TEST_F(ZapiEvents, InverseColourRuleKeepsHslAndRgbConsistent) {
    Start();
    Update();
    std::string answer;
    // Black, white and grey have no hue of their own, and the others do not all have an exact
    // match in HSL with 8 bits per part. Each channel may therefore be off by up to 3: for
    // 0x123456 the green part is 0x34, or 52, and 49 to 55 pass.
    for (int32_t rgb : {0x000000, 0xFFFFFF, 0x123456, 0xFF0000, 0x808080, 0x00FF7F}) {
        ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                            "GET /api/colorLed2/rgbColor?rgbColor=" + std::to_string(rgb) +
                                " HTTP/1.1\r\n\r\n",
                            answer),
                  0);
        auto led = zapisim::lampState("ZHUELMP1-00A1F")->led[1];
        // rgbColor is what the lamp's rule gives for hslColor, and close to what was asked.
        for (int shift : {0, 8, 16})
            EXPECT_NEAR((led.rgbColor >> shift) & 0xFF, (rgb >> shift) & 0xFF, 3)
                << std::hex << rgb;
    }
}

TEST_F(ZapiEvents, ValueNotificationsComeInsideHandleEventsAndSleepUnderTheLock) {
    Start();
    Update();
    seen.clear();
    std::string answer;
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/colorLed1/hslColor?hslColor=0x00FF80 HTTP/1.1\r\n\r\n", answer),
              0);
    EXPECT_TRUE(seen.empty()); // queued, not delivered outside the pumps
    ErrBuf err;
    // A sleep of 0 ms still delivers what is waiting, so a test needs no real time to pass.
    EXPECT_EQ(zapiSleep(0, err.text), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 'V');
    EXPECT_EQ(seen[0].descriptor, Fn("ColorLed", "ZHUELMP1-00A1F.colorLed1"));
    // The value is the lamp's advertisedValue, the RGB colour as six hex digits, and not the HSL
    // number that was sent.
    EXPECT_EQ(seen[0].value, "FF0101");
    EXPECT_EQ(seen[0].lockDepth, 1);
    seen.clear();
    std::string error;
    ASSERT_TRUE(zapisim::notifyValue("ZHUELMP1-00B2C.colorLed2", std::nullopt, error)) << error;
    // The long text has to arrive whole, as the check for 20 characters below shows.
    ASSERT_TRUE(zapisim::notifyValue("ZHUELMP1-00B2C.module", std::string(20, 'x'), error));
    // A value can be queued just for a function that exists; an unknown LED or name is refused at
    // once rather than at delivery.
    EXPECT_FALSE(zapisim::notifyValue("ZHUELMP1-00B2C.colorLed9", "1", error));
    EXPECT_FALSE(zapisim::notifyValue("nothing", "1", error));
    Update(); // does not deliver values
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(zapiHandleEvents(err.text), 0);
    // One call delivers both waiting values, in the order they were queued; the two refused ones
    // left nothing behind.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].value, "(none)");
    EXPECT_EQ(seen[1].value, std::string(20, 'x'));
    EXPECT_EQ(zapisim::functionCallbackLockDepth(), 0);
    // A NULL value callback stops them.
    seen.clear();
    zapiRegisterFunctionUpdateCallback(nullptr);
    // Queuing works without a callback as well; the value is simply not reported to anyone.
    ASSERT_TRUE(zapisim::notifyValue("ZHUELMP1-00B2C.colorLed2", "1", error));
    EXPECT_EQ(zapiSleep(0, err.text), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(ZapiEvents, LocksAreRecursiveAndUnbalancedUnlockIsRefused) {
    Start();
    ErrBuf err;
    EXPECT_EQ(zapiLockDeviceCallBack(err.text), 0);
    EXPECT_EQ(zapiLockDeviceCallBack(err.text), 0);
    // Locks are counted, so two locks by the same thread need two unlocks. A third unlock finds
    // the count at 0 and is refused, which keeps it from going negative.
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 2);
    EXPECT_EQ(zapiUnlockDeviceCallBack(err.text), 0);
    EXPECT_EQ(zapiUnlockDeviceCallBack(err.text), 0);
    EXPECT_RESULT(zapiUnlockDeviceCallBack(err.text), ZAPI_INVALID_ARGUMENT);
    // The lock for values has its own count, so it starts from 0 here whatever was done with the
    // device lock.
    EXPECT_EQ(zapiLockFunctionCallBack(err.text), 0);
    EXPECT_EQ(zapisim::functionCallbackLockDepth(), 1);
    EXPECT_EQ(zapiUnlockFunctionCallBack(err.text), 0);
    EXPECT_RESULT(zapiUnlockFunctionCallBack(err.text), ZAPI_INVALID_ARGUMENT);
}

} // namespace
