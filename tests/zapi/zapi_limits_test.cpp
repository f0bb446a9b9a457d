// Limits of a long run: at most 127 devices on the bus, outside text quoted short and
// printable, tracing only for tests, unplugged devices remembered up to a bound.
#include <cstdlib>

#include "zapi_test_util.h"

using namespace zapitest;
using zapisim::DeviceKind;
using zapisim::DeviceSpec;

namespace {

// What a program run sees: before any reset() nothing is recorded.
const size_t kTracedBeforeAnyReset = [] {
    // Runs while static data is set up, before main and so before any test could turn tracing on.
    // The count is kept for the tracing test, which expects 0 although the call was made.
    zapiGetTickCount();
    return zapisim::callCount("zapiGetTickCount");
}();

// Pads to five digits: number 7 gives "ZHUELMP1-00007". The same prefix and number give the same
// serial, which is how later steps name a device again.
std::string Serial(const char *prefix, size_t n) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%s-%05zu", prefix, n);
    return buf;
}

// Numbering starts at 0 on each call, so two lists overlap. A lamp that must differ from these
// gets another pattern, such as "ZHUELMP1-X0001".
std::vector<DeviceSpec> Lamps(size_t count, const std::string &hub = "") {
    std::vector<DeviceSpec> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back({DeviceKind::Lamp, Serial("ZHUELMP1", i), "", hub});
    return out;
}

// Accepts bytes 0x20 to 0x7E; newline, escape, DEL and bytes past ASCII fail. Empty text passes,
// so a caller that needs a message has to check that there is one.
bool Printable(const std::string &text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    return true;
}

class ZapiLimits : public ZapiTest {
protected:
    // The variable would outlive the test in this process. Clearing it here also covers a test
    // that an ASSERT ended early.
    void TearDown() override {
        unsetenv("ZAPI_SIM_DEVICES");
        ZapiTest::TearDown();
    }
    static void Update() {
        ErrBuf err;
        ASSERT_EQ(zapiUpdateDeviceList(err.text), 0) << err.str();
    }
};

TEST_F(ZapiLimits, TheBusRefusesThe128thDeviceHubsAndDevicesBehindThemIncluded) {
    // A hub and 125 lamps behind it, one lamp on the bus: 127.
    std::vector<DeviceSpec> bus = {{DeviceKind::Hub, "ZHUBHUB1-00001", "", ""}};
    for (const DeviceSpec &d : Lamps(125, "ZHUBHUB1-00001"))
        bus.push_back(d);
    bus.push_back({DeviceKind::Lamp, "ZHUELMP1-X0000", "", ""});
    ASSERT_EQ(bus.size(), zapisim::kMaxBusDevices);
    Start(bus);
    Update();
    ASSERT_EQ(zapisim::pluggedSerials().size(), 127u);

    std::string error;
    const DeviceSpec extra{DeviceKind::Lamp, "ZHUELMP1-X0001", "", ""};
    const DeviceSpec behindHub{DeviceKind::Lamp, "ZHUELMP1-X0002", "", "ZHUBHUB1-00001"};
    for (const DeviceSpec &d : {extra, behindHub}) {
        EXPECT_FALSE(zapisim::plug(d, error)) << d.serial;
        EXPECT_NE(error.find("the bus is full"), std::string::npos) << error;
        EXPECT_NE(error.find("127"), std::string::npos) << error;
    }
    // A refused plug is not queued for later.
    Update();
    EXPECT_EQ(zapisim::pluggedSerials().size(), 127u);
    // lampState is empty for a serial the simulator does not know, so the refused lamp left no
    // trace.
    EXPECT_FALSE(zapisim::lampState(extra.serial));

    // An unplug, even one still queued, frees a place; the bus counts what it will hold.
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-X0000", error)) << error;
    // No Update has run since the unplug, yet its place counts as free: 127 - 1 + 1 is 127 again,
    // so the next plug is refused.
    EXPECT_TRUE(zapisim::plug(extra, error)) << error;
    EXPECT_FALSE(zapisim::plug(behindHub, error));
    Update();
    EXPECT_EQ(zapisim::pluggedSerials().size(), 127u);
    EXPECT_TRUE(zapisim::lampState(extra.serial)->plugged);

    // Unplugging the hub frees its place and the 125 behind it.
    ASSERT_TRUE(zapisim::unplug("ZHUBHUB1-00001", error)) << error;
    Update();
    ASSERT_EQ(zapisim::pluggedSerials().size(), 1u);
    // The one lamp left plus these 126 make 127. All are queued before the next Update, so queued
    // plugs have to count towards the limit. The first 125 reuse the serials of the lamps that
    // went with the hub.
    for (const DeviceSpec &d : Lamps(126))
        ASSERT_TRUE(zapisim::plug(d, error)) << d.serial << ": " << error;
    EXPECT_FALSE(zapisim::plug({DeviceKind::Hub, "ZHUBHUB1-00002", "", ""}, error));
    EXPECT_NE(error.find("the bus is full"), std::string::npos) << error;
    Update();
    EXPECT_EQ(zapisim::pluggedSerials().size(), 127u);
}

TEST_F(ZapiLimits, ABusDescriptionOfMoreThan127DevicesIsRefused) {
    std::string error;
    EXPECT_TRUE(zapisim::setBus(Lamps(127), error)) << error;
    EXPECT_FALSE(zapisim::setBus(Lamps(128), error));
    EXPECT_NE(error.find("at most 127"), std::string::npos) << error;

    std::string text;
    for (size_t i = 0; i < 128; ++i)
        text += "lamp:" + Serial("ZHUELMP1", i) + ";";
    EXPECT_FALSE(zapisim::parseBus(text, error));
    EXPECT_NE(error.find("128 entries"), std::string::npos) << error;
    EXPECT_NE(error.find("at most 127"), std::string::npos) << error;
    // rfind gives the start of the last entry. The semicolon before it stays, so the start-up text
    // below gets back to 128 by appending one more lamp.
    text.erase(text.rfind("lamp:")); // 127 entries
    const auto parsed = zapisim::parseBus(text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->size(), 127u);

    // At start-up: refused with the reason, no fallback.
    zapisim::reset();
    setenv("ZAPI_SIM_DEVICES", (text + "lamp:ZHUELMP1-LAST").c_str(), 1);
    ErrBuf err;
    testing::internal::CaptureStderr();
    EXPECT_RESULT(zapiInitAPI(0, err.text), ZAPI_CONFIG_ERROR);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(err.str().find("at most 127"), std::string::npos) << err.str();
}

struct BadText {
    const char *label;
    // A std::string, because one row has a NUL byte in the middle, where a C string would end.
    std::string text;
    const char *reasonPart;
};

TEST_F(ZapiLimits, MessagesQuoteOutsideTextShortAndPrintable) {
    const std::string huge(130 * 1024, 'k');
    // Terminal control codes: clear the screen, switch to red, ring the bell. Printed as they are,
    // they would act on the terminal that shows the message.
    const std::string escape = "\x1b[2J\x1b[31mowned\x07";
    // In the "escape name" row \x9b and 31m are separate literals, because a hex escape would take
    // the following digits 3 and 1 as its own.
    const std::vector<BadText> table = {
        {"huge kind", huge + ":ZHUELMP1-1", "unknown kind"},
        {"escape kind", escape + ":ZHUELMP1-1", "unknown kind"},
        {"huge serial", "lamp:" + huge, "serial must have 1 to 19"},
        {"escape serial", "lamp:ZHUELMP1-1" + escape, "serial must have 1 to 19"},
        {"huge name", "lamp:ZHUELMP1-1:" + huge, "logical name must have"},
        {"escape name",
         "lamp:ZHUELMP1-1:\x9b"
         "31m",
         "logical name must have"},
        {"huge hub", "lamp:ZHUELMP1-1@" + huge, "must be a hub listed before it"},
        {"escape hub", "lamp:ZHUELMP1-1@\r\nforged line", "must be a hub listed before it"},
        {"NUL and DEL", "lamp:ZHUELMP1-1:a" + std::string(1, '\0') + "\x7f", "logical name"},
        {"huge shape", "lamp:" + huge + ":a:b:c", "expected KIND:SERIAL"},
    };
    for (const BadText &b : table) {
        std::string error;
        EXPECT_FALSE(zapisim::parseBus(b.text, error)) << b.label;
        EXPECT_LT(error.size(), 200u) << b.label;
        EXPECT_TRUE(Printable(error)) << b.label << ": " << error;
        EXPECT_NE(error.find(b.reasonPart), std::string::npos) << b.label << ": " << error;
    }
    // The quoted part shows where the text went, cut and escaped.
    std::string error;
    zapisim::parseBus("lamp:ZHUELMP1-1:" + escape, error);
    EXPECT_NE(error.find("\\x1B[2J\\x1B[31mowned\\x07"), std::string::npos) << error;
    zapisim::parseBus(huge, error);
    // 40 bytes of the text are kept, and the three dots stand inside the quotes, so 130 KiB shows
    // as 45 characters.
    EXPECT_NE(error.find("'" + std::string(40, 'k') + "...'"), std::string::npos) << error;

    // At start-up, the error box and standard error get the same bounded, printable reason.
    setenv("ZAPI_SIM_DEVICES", ("lamp:" + huge + escape).c_str(), 1);
    ErrBuf err;
    testing::internal::CaptureStderr();
    EXPECT_RESULT(zapiInitAPI(0, err.text), ZAPI_CONFIG_ERROR);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_LT(printed.size(), 200u);
    // The printed line ends in a newline, which Printable does not accept, so the last character
    // is left off.
    EXPECT_TRUE(Printable(printed.substr(0, printed.size() - 1))) << printed;
    EXPECT_TRUE(Printable(err.str())) << err.str();
    EXPECT_NE(err.str().find("serial must have"), std::string::npos) << err.str();
}

// What is shown is what is there: the quote around the text and the escapes' own backslash
// cannot be mistaken for the text's, and bytes past ASCII are escaped (an errmsg is ASCII).
TEST_F(ZapiLimits, AQuotedTextCannotCloseItsQuoteOrForgeAnEscape) {
    std::string error;
    EXPECT_FALSE(zapisim::parseBus("lamp:ZHUELMP1-1:it's\\x41\xc3\xab", error));
    // The source text holds the four characters \x41, not an A. With its backslash doubled it
    // reads \\x41, while a real byte such as 0xC3 is shown with a single backslash.
    EXPECT_NE(error.find("'lamp:ZHUELMP1-1:it\\x27s\\\\x41\\xC3\\xAB'"), std::string::npos)
        << error;
}

TEST_F(ZapiLimits, OtherMessagesQuoteOutsideTextShortAndPrintable) {
    // The j's come first and are more than a quote can hold, so each message has to show a cut run
    // of them; the loop at the end looks for "jjjj...".
    const std::string junk = std::string(5000, 'j') + "\x1b[31m\n";
    std::string error;
    std::vector<std::pair<const char *, std::string>> messages;
    EXPECT_FALSE(zapisim::setBus({{DeviceKind::Lamp, "ZHUELMP1-1", "", junk}}, error));
    messages.emplace_back("setBus junk hub", error);
    Start();
    EXPECT_FALSE(zapisim::plug({DeviceKind::Lamp, "ZHUELMP1-NEW", "", junk}, error));
    messages.emplace_back("plug behind a junk hub", error);
    EXPECT_FALSE(zapisim::plug({DeviceKind::Lamp, junk, "", ""}, error));
    messages.emplace_back("plug a junk serial", error);
    EXPECT_FALSE(zapisim::unplug(junk, error));
    messages.emplace_back("unplug", error);
    EXPECT_FALSE(zapisim::powerCycle(junk, error));
    messages.emplace_back("power-cycle", error);
    EXPECT_FALSE(zapisim::notifyValue(junk, "1", error));
    messages.emplace_back("notify junk", error);
    EXPECT_FALSE(zapisim::notifyValue("ZHUELMP1-00A1F." + junk, "1", error));
    messages.emplace_back("notify junk function", error);
    ErrBuf err;
    EXPECT_RESULT(zapiRegisterHub(junk.c_str(), err.text), ZAPI_UNSUPPORTED_HUB);
    messages.emplace_back("hub URL", err.str());
    Update();
    // "desk" has to be a known device here, so that the message is about the class. The lookup
    // after it has an unknown name as well, and has to fit two cut quotes into less than 200
    // bytes.
    EXPECT_RESULT(zapiGetFunction(junk.c_str(), "desk", err.text), ZAPI_FUNCTION_NOT_FOUND);
    messages.emplace_back("class of a known device", err.str());
    EXPECT_RESULT(zapiGetFunction(junk.c_str(), junk.c_str(), err.text), ZAPI_FUNCTION_NOT_FOUND);
    messages.emplace_back("unknown function", err.str());
    int32_t needed = 0;
    // Whatever descriptor 1 names, it is not of class junk, so the starting point is refused and
    // the message quotes the class.
    EXPECT_RESULT(zapiGetFunctionsByClass(junk.c_str(), 1, nullptr, 0, &needed, err.text),
                  ZAPI_FUNCTION_NOT_FOUND);
    messages.emplace_back("functions by class", err.str());
    zapiRequestHandle h;
    EXPECT_RESULT(zapiRequestOpen(&h, junk.c_str(), err.text), ZAPI_DEVICE_NOT_FOUND);
    messages.emplace_back("request open", err.str());
    for (const auto &[label, message] : messages) {
        EXPECT_FALSE(message.empty()) << label;
        EXPECT_LT(message.size(), 200u) << label;
        EXPECT_TRUE(Printable(message)) << label << ": " << message;
        EXPECT_NE(message.find("jjjj..."), std::string::npos) << label << ": " << message;
    }
}

TEST_F(ZapiLimits, TracingIsOffInAProgramRunAndOnForTests) {
    EXPECT_EQ(kTracedBeforeAnyReset, 0u);
    Start();
    Update();
    EXPECT_EQ(zapisim::callCount("zapiUpdateDeviceList"), 1u); // reset() turned it on
    Get("ZHUELMP1-00A1F", "/api.json");
    EXPECT_EQ(zapisim::requests("ZHUELMP1-00A1F").size(), 1u);

    // Turning tracing off keeps what was recorded so far: the count stays at 1 and the first
    // device at one request, while the second, first asked now, has none.
    zapisim::setTracing(false);
    Update();
    Get("ZHUELMP1-00A1F", "/api.json");
    Get("ZHUELMP1-00B2C", "/api.json");
    EXPECT_EQ(zapisim::callCount("zapiUpdateDeviceList"), 1u);
    EXPECT_EQ(zapisim::requests("ZHUELMP1-00A1F").size(), 1u);
    EXPECT_TRUE(zapisim::requests("ZHUELMP1-00B2C").empty());
    const size_t recorded = zapisim::calls().size();
    zapiSleep(0, nullptr);
    EXPECT_EQ(zapisim::calls().size(), recorded);

    zapisim::setTracing(true);
    Update();
    // 2 and not 3: the update made while tracing was off is not added afterwards.
    EXPECT_EQ(zapisim::callCount("zapiUpdateDeviceList"), 2u);
    EXPECT_EQ(zapisim::calls().back().function, "zapiUpdateDeviceList");
    // Test settings work untraced too.
    zapisim::setTracing(false);
    zapisim::answerRaw("ZHUELMP1-00A1F", "HTTP/1.1 200 OK\r\n\r\nraw");
    EXPECT_EQ(Get("ZHUELMP1-00A1F", "/api.json"), "HTTP/1.1 200 OK\r\n\r\nraw");
}

TEST_F(ZapiLimits, LongUnpluggedDevicesAreForgottenTheirDescriptorsNeverReused) {
    Start({});
    zapisim::setTracing(false);
    Update();
    std::string error;
    // The first lamp saves a colour, then is unplugged before the others.
    ASSERT_TRUE(zapisim::plug({DeviceKind::Lamp, Serial("ZHUELMP1", 0), "first", ""}, error));
    Update();
    const int32_t firstModule = Fn("Module", "first");
    ASSERT_GT(firstModule, 0);
    Get(Serial("ZHUELMP1", 0), "/api/module/logicalName?logicalName=saved");
    // The order matters: the name has to be set before the settings are saved, since 1 saves the
    // name held at that moment.
    Get(Serial("ZHUELMP1", 0), "/api/module/persistentSettings?persistentSettings=1");
    ASSERT_EQ(zapisim::lampState(Serial("ZHUELMP1", 0))->savedLogicalName, "saved");
    ASSERT_TRUE(zapisim::unplug(Serial("ZHUELMP1", 0), error));
    Update();
    for (size_t i = 1; i <= zapisim::kMaxRememberedUnplugged; ++i) {
        ASSERT_TRUE(zapisim::plug({DeviceKind::Lamp, Serial("ZHUELMP1", i), "", ""}, error));
        Update();
        ASSERT_TRUE(zapisim::unplug(Serial("ZHUELMP1", i), error));
        Update();
        // At i = 1023 lamps 0 to 1023 are unplugged, exactly the 1024 that are remembered, so lamp
        // 0 must still be known. The next round makes 1025 and pushes it out.
        if (i + 1 == zapisim::kMaxRememberedUnplugged) {
            EXPECT_TRUE(zapisim::lampState(Serial("ZHUELMP1", 0))) << "forgotten too early";
        }
    }
    // 1025 unplugged: the first is forgotten, the second still remembered.
    EXPECT_FALSE(zapisim::lampState(Serial("ZHUELMP1", 0)));
    EXPECT_TRUE(zapisim::lampState(Serial("ZHUELMP1", 1)));
    ErrBuf err;
    char serial[ZAPI_SERIAL_SIZE];
    EXPECT_RESULT(
        zapiGetFunctionInfo(firstModule, nullptr, serial, nullptr, nullptr, nullptr, err.text),
        ZAPI_FUNCTION_NOT_FOUND);
    // Back, it is a new device: factory settings, a new descriptor, the old one names nothing.
    ASSERT_TRUE(zapisim::plug({DeviceKind::Lamp, Serial("ZHUELMP1", 0), "", ""}, error));
    Update();
    // Saved settings went with the forgotten lamp, so the name "saved" must not come back.
    EXPECT_EQ(zapisim::lampState(Serial("ZHUELMP1", 0))->savedLogicalName, "");
    const int32_t again = Fn("Module", Serial("ZHUELMP1", 0).c_str());
    ASSERT_GT(again, 0);
    EXPECT_NE(again, firstModule);
    // The old descriptor must not lead to the lamp although the same serial is on the bus again.
    EXPECT_RESULT(
        zapiGetFunctionInfo(firstModule, nullptr, serial, nullptr, nullptr, nullptr, err.text),
        ZAPI_FUNCTION_NOT_FOUND);
    // A device remembered keeps its descriptor when it comes back.
    const std::string kept = Serial("ZHUELMP1", 5);
    ASSERT_TRUE(zapisim::plug({DeviceKind::Lamp, kept, "", ""}, error));
    Update();
    const int32_t keptModule = Fn("Module", kept.c_str());
    ASSERT_TRUE(zapisim::unplug(kept, error));
    Update();
    ASSERT_TRUE(zapisim::plug({DeviceKind::Lamp, kept, "", ""}, error));
    Update();
    EXPECT_EQ(Fn("Module", kept.c_str()), keptModule);
}

} // namespace
