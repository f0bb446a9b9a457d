// Answers a device should never give: another device's /api.json, texts and answers beyond
// the library's bounds. Each is a failure that leaves what was loaded before.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core_proxy.h"
#include "mivra_colorled.h"
#include "sim_fixture.h"

using namespace mivra;
using namespace simtest;

namespace {

const std::string kApiJson = "GET /api.json HTTP/1.1\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";

// Replaces the first occurrence, which must exist.
std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class AnswerTrust : public SimFixture {
protected:
    void StartMoreUnits() override { leds_.emplace(); }
    void SetUp() override {
        SimFixture::SetUp();
        DisableExceptions();
    }
    void TearDown() override { leds_.reset(); }

    // The device's own /api.json answer, as it gives it now.
    std::string AnswerOf(const std::string &serial) {
        std::string response, message;
        EXPECT_EQ(HttpRequest(DeviceOf(serial), kApiJson, response, message), 0) << message;
        return response;
    }

    // Arrivals delivered: each module knows its identity from the access library.
    void DeliverArrivals() {
        std::string message;
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
    }

    std::optional<ColorLedUnit> leds_;
};

// What a module holds, to show that a refused load changed none of it.
struct ModuleView {
    std::string productName, serialNumber, logicalName, firmwareRelease;
    int32_t productId, upTime, usbCurrent;
    TickCount cacheExpiration;

    static ModuleView Of(const TZModule &m) {
        return {m.productName, m.serialNumber, m.logicalName, m.firmwareRelease,
                m.productId,   m.upTime,       m.usbCurrent,  m.CacheExpiration};
    }
    bool operator==(const ModuleView &) const = default;
};

void PrintTo(const ModuleView &v, std::ostream *os) {
    *os << "{" << v.productName << "," << v.serialNumber << "," << v.logicalName << ","
        << v.firmwareRelease << "," << v.productId << "," << v.upTime << "," << v.usbCurrent << ","
        << v.cacheExpiration << "}";
}

// ---------------------------------------------------------------- another device's answer

struct IdentityCase {
    const char *what;
    std::string answering; // the device whose request gets the answer
    std::string claimed;   // the serial the answer's module names
    // The answer, made from the devices' own answers.
    std::function<std::string()> answer;
};

TEST_F(AnswerTrust, AnswerNamingAnotherSerialIsRefusedWhole) {
    const std::vector<IdentityCase> cases = {
        {"a lamp answers with another lamp's answer", kLamp, kHubLamp,
         [this] { return AnswerOf(kHubLamp); }},
        {"a lamp behind the hub answers with a lamp's answer", kHubLamp, kLamp,
         [this] { return AnswerOf(kLamp); }},
        {"a lamp behind the hub answers with its hub's answer", kHubLamp, kHub,
         [this] { return AnswerOf(kHub); }},
        {"a sensor answers with a lamp's answer", kSensor, kLamp,
         [this] { return AnswerOf(kLamp); }},
        {"a sensor names a lamp's serial in its own answer", kSensor, "ZHUELMP1-00077",
         [this] {
             return Replaced(AnswerOf(kSensor), "\"serialNumber\":\"" + kSensor + "\"",
                             "\"serialNumber\":\"ZHUELMP1-00077\"");
         }},
        {"a second serialNumber after the right one", kLamp, kHubLamp,
         [this] {
             return Replaced(AnswerOf(kLamp), "\"logicalName\"",
                             "\"serialNumber\":\"" + kHubLamp + "\",\"logicalName\"");
         }},
        {"a second module member", kLamp, kHubLamp,
         [this] {
             std::string own = AnswerOf(kLamp);
             return Replaced(own, "{\"module\"",
                             "{\"module\":{\"serialNumber\":\"" + kHubLamp + "\"},\"module\"");
         }},
    };
    DeliverArrivals();
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.what);
        TZModule *module = FindModule(c.answering + ".module");
        ASSERT_NE(module, nullptr);
        ASSERT_NE(module->GetLogicalName(), kInvalidText);
        TZDevice *device = DeviceOf(c.answering);
        TJsonParser *before = device->Snapshot.get();
        ASSERT_NE(before, nullptr);
        const std::string lie = c.answer();
        zapisim::advanceClock(5);
        const ModuleView held = ModuleView::Of(*module);

        zapisim::answerRaw(c.answering, lie, 1);
        EXPECT_EQ(module->GetLogicalName(), kInvalidText);
        EXPECT_EQ(module->LastErrorType, kUnexpectedJson);
        EXPECT_EQ(module->LastErrorMessage, "unexpected JSON structure: the module member names "
                                            "serial " +
                                                c.claimed + ", not the device's " + c.answering);
        EXPECT_EQ(ModuleView::Of(*module), held);
        EXPECT_EQ(module->GetSerialNumber(), c.answering);
        EXPECT_EQ(device->Snapshot.get(), before);

        // The rest of that answer is not this device's either: no function of it loads.
        zapisim::answerRaw(c.answering, lie, 1);
        const bool sensor = c.answering == kSensor;
        TestProxy other{sensor ? "Temperature" : "ColorLed",
                        c.answering + (sensor ? ".temperature" : ".colorLed1")};
        EXPECT_EQ(other.LoadAttributes(5), kUnexpectedJson);
        EXPECT_EQ(other.parseCalls, 0);
        zapisim::answerRaw(c.answering, lie, 1);
        EXPECT_FALSE(module->IsOnline());

        // Honest again: it loads as before.
        zapisim::advanceClock(5);
        EXPECT_EQ(module->GetLogicalName(), zapisim::lampState(c.answering)
                                                ? zapisim::lampState(c.answering)->logicalName
                                                : "");
        EXPECT_EQ(module->serialNumber, c.answering);
        EXPECT_NE(device->Snapshot.get(), before);
    }
}

// The window builds the LED names from the serial, and sends the colour to them.
TEST_F(AnswerTrust, SerialFromAnAnswerNeverRedirectsTheLampsCalls) {
    DeliverArrivals();
    TZModule *lampA = FindModule(kLamp + ".module");
    zapisim::advanceClock(5);
    zapisim::answerRaw(kLamp, AnswerOf(kHubLamp), 1);
    EXPECT_EQ(lampA->GetLogicalName(), kInvalidText);
    TZColorLed *led = FindColorLed(lampA->GetSerialNumber() + ".colorLed1");
    ASSERT_NE(led, nullptr);
    zapisim::clearTraces();
    ASSERT_EQ(led->SetHslColor(0x112233), 0) << led->LastErrorMessage;
    EXPECT_EQ(zapisim::requests(kLamp).size(), 1u);
    EXPECT_TRUE(zapisim::requests(kHubLamp).empty());
}

TEST_F(AnswerTrust, ModuleMetBeforeItsArrivalNeverTakesAnotherSerial) {
    TZModule *module = FirstModule();
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(module->FunctionReference, kLamp + ".module");
    ASSERT_EQ(module->productId, kInvalidInt);
    zapisim::answerRaw(kLamp, AnswerOf(kHubLamp), 1);
    EXPECT_EQ(module->GetSerialNumber(), kInvalidText);
    EXPECT_EQ(module->serialNumber, kInvalidText);
    EXPECT_EQ(module->productId, kInvalidInt);
    // The next call loads again, from the lamp's own answer.
    EXPECT_EQ(module->GetSerialNumber(), kLamp);
}

// The device's serial is asked of the access library once, and its failure is the load's.
TEST_F(AnswerTrust, DeviceSerialComesFromTheAccessLibraryOnce) {
    TZModule *module = FindModule(kLamp + ".module");
    zapisim::failNextCalls("zapiGetDeviceInfo", 1, ZAPI_DEVICE_NOT_FOUND, "no info");
    EXPECT_EQ(module->GetLogicalName(), kInvalidText);
    EXPECT_EQ(module->LastErrorType, ZAPI_DEVICE_NOT_FOUND);
    EXPECT_EQ(module->LastErrorMessage, "no info");
    EXPECT_EQ(module->logicalName, kInvalidText);

    zapisim::advanceClock(5);
    EXPECT_EQ(module->GetLogicalName(), "desk");
    zapisim::advanceClock(5);
    EXPECT_EQ(module->GetLogicalName(), "desk");
    EXPECT_EQ(zapisim::callCount("zapiGetDeviceInfo"), 2u);
    EXPECT_EQ(DeviceOf(kLamp)->Serial, kLamp);
}

// ---------------------------------------------------------------- texts beyond the bound

struct TextCase {
    const char *what;
    std::string from, to; // the change to the lamp's own answer
    // What the module then holds: the logical name and product name, and the failure
    // recorded (0: none).
    std::string logicalName, productName;
    ResultCode recorded;
    std::string message;
};

// A kept text beyond the bound is refused for its attribute alone; a text the library does
// not keep is not looked at, however long.
TEST_F(AnswerTrust, ModuleTextBeyondTheBoundFailsThatAttributeAlone) {
    const std::string atBound(kMaxTextBytes, 'n');
    const std::string beyond(kMaxTextBytes + 1, 'n');
    const std::string huge(60000, 'n'); // within the answer bound with the rest
    const std::string product = "Mivra-Color";
    const std::vector<TextCase> cases = {
        {"a logical name of 64 bytes", "\"logicalName\":\"desk\"",
         "\"logicalName\":\"" + atBound + "\"", atBound, product, 0, ""},
        {"a logical name of 65 bytes", "\"logicalName\":\"desk\"",
         "\"logicalName\":\"" + beyond + "\"", kInvalidText, product, kTextTooLong,
         "text attribute logicalName of module longer than 64 bytes: 65 bytes"},
        {"a long product name", "\"productName\":\"", "\"productName\":\"" + beyond, "desk",
         kInvalidText, kTextTooLong,
         "text attribute productName of module longer than 64 bytes: 76 bytes"},
        {"a long text the module does not keep", "\"hardwareId\":\"", "\"hardwareId\":\"" + huge,
         "desk", product, 0, ""},
    };
    DeliverArrivals();
    TZModule *module = FindModule(kLamp + ".module");
    ASSERT_EQ(module->GetLogicalName(), "desk");
    ASSERT_EQ(module->productName, product);
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        zapisim::advanceClock(50); // the answer's upTime differs from the one held
        const std::string answer = Replaced(AnswerOf(kLamp), c.from, c.to);
        zapisim::advanceClock(5);
        const int32_t upTime = module->upTime;
        module->LastErrorType = 0;
        module->LastErrorMessage.clear();
        zapisim::answerRaw(kLamp, answer, 1);

        EXPECT_EQ(module->GetLogicalName(), c.logicalName);
        EXPECT_EQ(module->logicalName, c.logicalName);
        EXPECT_EQ(module->productName, c.productName);
        EXPECT_EQ(module->LastErrorType, c.recorded);
        EXPECT_EQ(module->LastErrorMessage, c.message);
        // The rest of the answer was taken, and counts as loaded.
        EXPECT_NE(module->upTime, upTime);
        EXPECT_EQ(module->serialNumber, kLamp);
        EXPECT_GT(module->CacheExpiration, ApiTickCount());
    }

    // A serial beyond the bound is another device's answer, refused as a whole.
    zapisim::advanceClock(5);
    const std::string answer = Replaced(AnswerOf(kLamp), "\"serialNumber\":\"" + kLamp + "\"",
                                        "\"serialNumber\":\"" + kLamp + beyond + "\"");
    zapisim::advanceClock(5);
    const ModuleView held = ModuleView::Of(*module);
    zapisim::answerRaw(kLamp, answer, 1);
    EXPECT_EQ(module->GetLogicalName(), kInvalidText);
    EXPECT_EQ(module->LastErrorType, kUnexpectedJson);
    EXPECT_EQ(ModuleView::Of(*module), held);
}

// The window's read of a lamp whose answer carries a long text where the library keeps
// none (an LED's command) or keeps one (an LED's name): the colour is read either way.
TEST_F(AnswerTrust, LedTextBeyondTheBoundLeavesItsColourReadable) {
    TZColorLed *led1 = FindColorLed(kLamp + ".colorLed1");
    TZColorLed *led2 = FindColorLed(kLamp + ".colorLed2");
    ASSERT_NE(led1->GetHslColor(), kInvalidInt);
    zapisim::advanceClock(5);
    ASSERT_EQ(led1->SetHslColor(0x0A0B0C), 0);
    zapisim::advanceClock(5);
    // colorLed1's member comes first in the answer: its name and command are the first ones.
    const std::string longName =
        Replaced(AnswerOf(kLamp), "\"logicalName\":\"\"",
                 "\"logicalName\":\"" + std::string(kMaxTextBytes + 1, 'x') + "\"");
    zapisim::advanceClock(5);
    const std::string longCommand = Replaced(AnswerOf(kLamp), "\"command\":\"\"",
                                             "\"command\":\"" + std::string(2000, 'x') + "\"");

    zapisim::advanceClock(5);
    zapisim::answerRaw(kLamp, longName, 1);
    EXPECT_EQ(led1->GetHslColor(), 0x0A0B0C);
    EXPECT_EQ(led1->logicalName, kInvalidText);
    EXPECT_EQ(led1->LastErrorType, kTextTooLong);
    EXPECT_EQ(led1->LastErrorMessage,
              "text attribute logicalName of colorLed1 longer than 64 bytes: 65 bytes");
    // The other LED's member is within bounds and loads from the same snapshot.
    EXPECT_EQ(led2->GetHslColor(), zapisim::lampState(kLamp)->led[1].hslColor);
    EXPECT_EQ(led2->LastErrorType, 0);

    zapisim::advanceClock(5);
    led1->LastErrorType = 0;
    zapisim::answerRaw(kLamp, longCommand, 1);
    EXPECT_EQ(led1->GetHslColor(), 0x0A0B0C);
    EXPECT_EQ(led1->logicalName, "");
    EXPECT_EQ(led1->LastErrorType, 0);
}

// ---------------------------------------------------------------- answers beyond the bound

struct SizeCase {
    const char *what;
    std::string answer;
    ResultCode result;
};

TEST_F(AnswerTrust, AnswerBeyondTheBoundIsRefusedWhileReading) {
    const std::string body = "{\"module\":{}}";
    const std::string padded = kOk + body;
    const std::vector<SizeCase> cases = {
        {"exactly the bound", padded + std::string(kMaxAnswerBytes - padded.size(), ' '), 0},
        {"one byte beyond", padded + std::string(kMaxAnswerBytes - padded.size() + 1, ' '),
         kAnswerTooLarge},
        {"8 MB", padded + std::string(8u << 20, ' '), kAnswerTooLarge},
        {"8 MB of NULs", padded + std::string(8u << 20, '\0'), kAnswerTooLarge},
    };
    TZDevice *device = DeviceOf(kLamp);
    constexpr size_t kReadsForTheBound = kMaxAnswerBytes / ZAPI_READ_MAX + 1;
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.what);
        zapisim::clearTraces();
        zapisim::answerRaw(kLamp, c.answer, 1);
        std::string response, message;
        const ResultCode result = HttpRequest(device, kApiJson, response, message);
        EXPECT_EQ(result, c.result);
        EXPECT_LE(zapisim::callCount("zapiRequestReadNonBlock"), kReadsForTheBound);
        EXPECT_EQ(zapisim::callCount("zapiRequestClose"), 1u);
        EXPECT_EQ(device->Flags & RequestPending, 0u);
        EXPECT_LE(response.size(), kMaxAnswerBytes);
        if (c.result == 0) {
            EXPECT_EQ(response, c.answer);
            EXPECT_EQ(message, "");
        } else {
            EXPECT_EQ(message, "device answer longer than 65536 bytes");
            EXPECT_EQ(c.answer.compare(0, response.size(), response), 0);
        }
    }
}

TEST_F(AnswerTrust, HugeLogicalNameIsNeitherReadWholeNorStored) {
    DeliverArrivals();
    TZModule *module = FindModule(kLamp + ".module");
    ASSERT_EQ(module->GetLogicalName(), "desk");
    const std::string answer = Replaced(AnswerOf(kLamp), "\"logicalName\":\"desk\"",
                                        "\"logicalName\":\"" + std::string(8u << 20, 'n') + "\"");
    zapisim::advanceClock(5);
    zapisim::clearTraces();
    zapisim::answerRaw(kLamp, answer, -1);
    EXPECT_EQ(module->GetLogicalName(), kInvalidText);
    EXPECT_EQ(module->LastErrorType, kAnswerTooLarge);
    EXPECT_EQ(module->LastErrorMessage, "device answer longer than 65536 bytes");
    EXPECT_EQ(module->logicalName, "desk");
    // The request and its one repeat after a refresh each stop at the bound.
    EXPECT_EQ(zapisim::requests(kLamp).size(), 2u);
    EXPECT_LE(zapisim::callCount("zapiRequestReadNonBlock"),
              2 * (kMaxAnswerBytes / ZAPI_READ_MAX + 1));
    EXPECT_LE(DeviceOf(kLamp)->Response.size(), kMaxAnswerBytes);

    zapisim::clearRawAnswers(kLamp);
    EXPECT_EQ(module->GetLogicalName(), "desk");
}

} // namespace
