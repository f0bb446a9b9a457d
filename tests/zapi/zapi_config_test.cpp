// The bus description: parseBus, ZAPI_SIM_DEVICES, setBus; ZAPI_SIM_LATENCY_MS.
#include <cstdlib>

#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Checks how the simulated bus gets its devices and its answer delay, and that bad settings stop
// the start with a reason. Some tests hand a text straight to parseBus, while others set an
// environment variable first, then call zapiInitAPI and zapiRegisterHub, and look at
// pluggedSerials or at real requests. The environment belongs to the whole process, so TearDown
// unsets both variables before the base class cleans up, or one test's setting would reach the
// next.
class ZapiConfig : public ZapiTest {
protected:
    void TearDown() override {
        unsetenv("ZAPI_SIM_DEVICES");
        unsetenv("ZAPI_SIM_LATENCY_MS");
        ZapiTest::TearDown();
    }
};

// reasonPart is searched for inside the error and need not be the whole message, so the wording
// around it may change.
struct Malformed {
    const char *text;
    const char *reasonPart;
};

TEST_F(ZapiConfig, MalformedDescriptionsAreRefusedWithAClearReason) {
    // Most rows break a single rule. "ZHUELMP1-0123456789A" has 9 + 11 = 20 characters, one over
    // the limit of 19. In the "@" rows the target is first not listed at all, then listed earlier
    // but as a lamp, and both give the same reason. The row with ";;" shows that a gap between two
    // entries is an error.
    const Malformed table[] = {
        {"lamp", "expected KIND:SERIAL"},
        {"lamp:A:b:c", "expected KIND:SERIAL"},
        {"bulb:ZHUELMP1-1", "unknown kind 'bulb'"},
        {"lamp:", "serial must have 1 to 19"},
        {"lamp:ZHUELMP1-0123456789A", "serial must have 1 to 19"},
        {"lamp:ZHUELMP1 1", "serial must have"},
        {"lamp:ZHUELMP1-1:bad name", "logical name must have"},
        {"lamp:ZHUELMP1-1:a.b", "logical name must have"},
        {"lamp:ZHUELMP1-1;lamp:ZHUELMP1-1", "appears twice"},
        {"lamp:ZHUELMP1-1@ZHUBHUB1-1", "must be a hub listed before it"},
        {"lamp:ZHUELMP1-2;lamp:ZHUELMP1-1@ZHUELMP1-2", "must be a hub listed before it"},
        {"hub:H1;hub:H2@H1", "cannot sit behind another hub"},
        {"lamp:ZHUELMP1-1@", "nothing after '@'"},
        {"lamp:ZHUELMP1-1;;lamp:ZHUELMP1-2", "empty entry"},
    };
    for (const Malformed &m : table) {
        std::string error;
        EXPECT_FALSE(zapisim::parseBus(m.text, error)) << m.text;
        EXPECT_NE(error.find(m.reasonPart), std::string::npos) << m.text << " -> " << error;
    }
}

TEST_F(ZapiConfig, WellFormedDescriptions) {
    std::string error;
    auto bus = zapisim::parseBus(
        "lamp:ZHUELMP1-00001:kitchen;hub:ZHUBHUB1-00001;lamp:ZHUELMP1-00002@ZHUBHUB1-00001;"
        "sensor:ZTMPSEN1-00001;",
        error);
    ASSERT_TRUE(bus) << error;
    // The text ends in ';' and still gives four entries, so a closing separator is accepted while
    // an empty entry in the middle is not.
    ASSERT_EQ(bus->size(), 4u);
    EXPECT_EQ((*bus)[0].logicalName, "kitchen");
    EXPECT_EQ((*bus)[1].kind, zapisim::DeviceKind::Hub);
    // The part after '@' is stored as the hub's serial. The hub has to stand earlier in the text,
    // as it does here.
    EXPECT_EQ((*bus)[2].hub, "ZHUBHUB1-00001");
    EXPECT_EQ((*bus)[3].kind, zapisim::DeviceKind::Sensor);
    auto empty = zapisim::parseBus("", error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The one table of kinds every part goes by: a kind is found by its name as written and by its
// serials' prefix, and the reasons offer exactly the names it holds.
TEST_F(ZapiConfig, EachKindIsFoundByItsNameAndItsSerialsAndOfferedInReasons) {
    for (const zapisim::DeviceKindInfo &info : zapisim::kDeviceKinds) {
        EXPECT_EQ(zapisim::kindNamed(info.name), info.kind) << info.name;
        EXPECT_EQ(zapisim::kindOfSerial(std::string(info.serialPrefix) + "-0001"), info.kind)
            << info.serialPrefix;
        // Compares addresses, not contents: kindInfo has to return a reference to the table's own
        // entry, and a copy would fail here.
        EXPECT_EQ(&zapisim::kindInfo(info.kind), &info) << info.name;
        std::string error;
        // "X-1" starts with no kind's prefix, and going by the serial would give a lamp. The kind
        // in the bus can therefore only come from the name before the colon.
        const auto bus = zapisim::parseBus(std::string(info.name) + ":X-1", error);
        ASSERT_TRUE(bus) << error;
        EXPECT_EQ(bus->at(0).kind, info.kind) << info.name;
    }
    EXPECT_EQ(zapisim::kindNamed("Lamp"), std::nullopt);
    EXPECT_EQ(zapisim::kindNamed(""), std::nullopt);
    // A serial of no kind's prefix becomes a lamp, as a prefix only at its start counts.
    EXPECT_EQ(zapisim::kindOfSerial("X-1"), zapisim::DeviceKind::Lamp);
    EXPECT_EQ(zapisim::kindOfSerial("X-ZHUBHUB1"), zapisim::DeviceKind::Lamp);
    std::string error;
    EXPECT_FALSE(zapisim::parseBus("bulb:X-1", error));
    EXPECT_NE(error.find("(expected lamp, hub or sensor)"), std::string::npos) << error;
}

TEST_F(ZapiConfig, MalformedEnvironmentVariableFailsInitLoudly) {
    setenv("ZAPI_SIM_DEVICES", "lamp:ZHUELMP1-1;toaster:X", 1);
    ErrBuf err;
    // Capturing has to begin before zapiInitAPI, because the message is printed during that call.
    testing::internal::CaptureStderr();
    EXPECT_RESULT(zapiInitAPI(0, err.text), ZAPI_CONFIG_ERROR);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.str().find("ZAPI_SIM_DEVICES"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("toaster"), std::string::npos) << err.str();
    // The same reason goes to both places: the caller's buffer and, as a part of what is printed,
    // stderr.
    EXPECT_NE(printed.find(err.str()), std::string::npos) << printed;
    // No silent fallback: still not initialised, and no default devices.
    EXPECT_RESULT(zapiRegisterHub("usb", err.text), ZAPI_NOT_INITIALIZED);
    EXPECT_TRUE(zapisim::pluggedSerials().empty());
}

TEST_F(ZapiConfig, EnvironmentVariableSetsTheBus) {
    setenv("ZAPI_SIM_DEVICES", "sensor:ZTMPSEN1-00007:garden", 1);
    ErrBuf err;
    ASSERT_EQ(zapiInitAPI(0, err.text), 0) << err.str();
    ASSERT_EQ(zapiRegisterHub("usb", err.text), 0);
    EXPECT_EQ(zapisim::pluggedSerials(), std::vector<std::string>{"ZTMPSEN1-00007"});
    // A function can be reached through its device's logical name, here "garden", followed by a
    // dot and the function's own id.
    EXPECT_GT(Fn("Temperature", "garden.temperature"), 0);
    // The device is found, but a sensor has no colour LED, so the lookup fails for the class and
    // not for the name.
    EXPECT_RESULT(Fn("ColorLed", "garden"), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(Get("ZTMPSEN1-00007", "/api.json").find("\"temperature\":{"), std::string::npos);
}

TEST_F(ZapiConfig, EmptyEnvironmentVariableIsABusWithoutDevices) {
    setenv("ZAPI_SIM_DEVICES", "", 1);
    ErrBuf err;
    ASSERT_EQ(zapiInitAPI(0, err.text), 0);
    ASSERT_EQ(zapiRegisterHub("usb", err.text), 0);
    EXPECT_TRUE(zapisim::pluggedSerials().empty());
}

TEST_F(ZapiConfig, SetBusWinsOverTheEnvironmentAndOnlyBeforeTheHub) {
    // This text is no KIND:SERIAL entry. The start can succeed only if the bus passed to Start is
    // used in its place.
    setenv("ZAPI_SIM_DEVICES", "garbage", 1);
    Start({{zapisim::DeviceKind::Lamp, "ZHUELMP1-00009", "", ""}});
    EXPECT_EQ(zapisim::pluggedSerials(), std::vector<std::string>{"ZHUELMP1-00009"});
    std::string error;
    // Start has already registered the hub, and from then on the bus as a whole can no longer be
    // replaced, not even by a valid one.
    EXPECT_FALSE(zapisim::setBus(zapisim::defaultBus(), error));
    EXPECT_NE(error.find("before zapiRegisterHub"), std::string::npos);
    EXPECT_FALSE(zapisim::setBus({{zapisim::DeviceKind::Lamp, "x y", "", ""}}, error));
}

TEST_F(ZapiConfig, TheLatencyVariableDelaysEveryDevicesAnswers) {
    // Only plain decimal digits from 0 to 60000 pass. A sign, a fraction, a space or a unit is
    // refused even where a lenient number parser would read a leading part. 60001 is one over the
    // limit, and 99999999999 does not fit in 32 bits, so it must be caught rather than wrap into
    // the range.
    for (const char *bad : {"", "fast", "-1", "+2", "1.5", " 2", "2ms", "60001", "99999999999"}) {
        setenv("ZAPI_SIM_LATENCY_MS", bad, 1);
        ErrBuf err;
        testing::internal::CaptureStderr();
        EXPECT_RESULT(zapiInitAPI(0, err.text), ZAPI_CONFIG_ERROR) << "'" << bad << "'";
        const std::string printed = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the text.
        EXPECT_EQ(err.str().rfind("ZAPI_SIM_LATENCY_MS is malformed: '", 0), 0u) << err.str();
        EXPECT_NE(err.str().find("from 0 to 60000"), std::string::npos) << err.str();
        EXPECT_NE(printed.find(err.str()), std::string::npos) << printed;
        // Clears what the refused start left behind, so the next value meets a fresh simulator.
        zapisim::reset();
    }

    setenv("ZAPI_SIM_LATENCY_MS", "30", 1);
    // With the manual clock the measured times are exact and do not depend on how busy the host
    // is, which is why the checks below can ask for equality.
    zapisim::useManualClock(1000);
    ErrBuf err;
    ASSERT_EQ(zapiInitAPI(0, err.text), 0) << err.str();
    ASSERT_EQ(zapiRegisterHub("usb", err.text), 0) << err.str();
    // Each poll that finds nothing sleeps 1 ms of the manual clock.
    const auto answerTakes = [](const std::string &serial) {
        const uint64_t before = zapiGetTickCount();
        std::string answer;
        EXPECT_EQ(RoundTrip(serial, "GET /api.json HTTP/1.1\r\n\r\n", answer), 0) << serial;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << serial;
        return zapiGetTickCount() - before;
    };
    EXPECT_EQ(answerTakes("ZHUELMP1-00A1F"), 30u);
    EXPECT_EQ(answerTakes("ZHUELMP1-00B2C"), 30u); // behind the hub too
    EXPECT_EQ(answerTakes("ZHUBHUB1-0001C"), 30u);
    zapisim::setLatency("ZHUELMP1-00A1F", 0, 0); // a device's own setting wins
    EXPECT_EQ(answerTakes("ZHUELMP1-00A1F"), 0u);
    // The override for the first lamp leaves the other devices at the delay from the variable.
    EXPECT_EQ(answerTakes("ZHUELMP1-00B2C"), 30u);
}

TEST_F(ZapiConfig, DefaultBus) {
    const auto bus = zapisim::defaultBus();
    ASSERT_EQ(bus.size(), 3u);
    EXPECT_EQ(bus[0].serial, "ZHUELMP1-00A1F");
    EXPECT_EQ(bus[0].logicalName, "desk");
    EXPECT_EQ(bus[1].kind, zapisim::DeviceKind::Hub);
    // The second lamp sits behind the hub, and the hub is listed before it, the same order
    // parseBus asks of a text.
    EXPECT_EQ(bus[2].hub, bus[1].serial);
    EXPECT_TRUE(bus[2].logicalName.empty());
}

} // namespace
