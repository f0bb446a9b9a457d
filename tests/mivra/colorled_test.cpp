// Colour LED proxies: the cache, timed colour reads, set requests and the attribute parser.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "mivra_internal.h"
#include "zapi_sim.h"

using namespace mivra;

namespace {

// kLamp sits directly on the bus, while kHubbedLamp is attached below kHub. The pair lets a test
// compare a plain request path with one that is routed through a hub. StartBus builds this layout.
const std::string kLamp = "ZHUELMP1-00001";
const std::string kHubbedLamp = "ZHUELMP1-00002";
const std::string kHub = "ZHUBUSB1-00001";

// Tells a fresh load of the device's JSON from a read served by the cache: a load adds one
// matching entry to the simulator's request trace, a cached read adds none.
size_t ApiJsonRequests(const std::string &serial) {
    size_t n = 0;
    for (const std::string &r : zapisim::requests(serial))
        if (r.find("api.json") != std::string::npos) ++n;
    return n;
}

// The attribute name goes into both the path and the query. SetRequest("module",
// "persistentSettings", "1") gives "GET /api/module/persistentSettings?persistentSettings=1
// HTTP/1.1" and a blank line. This fits a lamp directly on the bus; behind a hub the path starts
// with /bySerial/ and the serial.
std::string SetRequest(const std::string &function, const std::string &attribute,
                       const std::string &value) {
    return "GET /api/" + function + "/" + attribute + "?" + attribute + "=" + value +
           " HTTP/1.1\r\n\r\n";
}

class ColorLedTest : public ::testing::Test {
protected:
    // The simulator is reset and its clock set to tick 1000 before the units start, so that
    // neither sees state from an earlier test. The API unit comes up before the LED unit.
    void SetUp() override {
        zapisim::reset();
        zapisim::useManualClock(1000);
        api_.emplace();
        leds_.emplace();
    }
    // Ends the units in the reverse of the order in SetUp. A test may already have ended leds_
    // itself; resetting an empty optional does nothing.
    void TearDown() override {
        leds_.reset();
        api_.reset();
    }

    // Called by the tests that need devices. The cache and parser tests work on proxies alone and
    // leave it out.
    void StartBus() {
        std::string error;
        // The last field names the hub a device hangs on and is empty for a device on the bus
        // itself. The third field is the logical name, which a module read later returns as
        // "desk".
        ASSERT_TRUE(zapisim::setBus({{zapisim::DeviceKind::Lamp, kLamp, "desk", ""},
                                     {zapisim::DeviceKind::Hub, kHub, "", ""},
                                     {zapisim::DeviceKind::Lamp, kHubbedLamp, "", kHub}},
                                    error))
            << error;
        std::string message;
        ASSERT_EQ(RegisterHub("usb", message), 0) << message;
        // From here on the tests look for failures in return values, LastErrorType and
        // LastErrorMessage, not in thrown exceptions.
        DisableExceptions();
    }

    // Held as optionals so that a test can end a unit in the middle of its body and look at what
    // remains.
    std::optional<MivraApiUnit> api_;
    std::optional<ColorLedUnit> leds_;
};

// ---------------------------------------------------------------- unit and cache

TEST_F(ColorLedTest, UnitCreatesAndFreesTheCacheAndTheSharedMoves) {
    ColorLedUnit::State *state = RunningColorLedUnit();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->ColorLedCache.size(), 0u);
    // Both shared records must hold INT32_MIN throughout, the same mark for "not received" that
    // the moves of a new LED carry.
    for (const TZColorLedMove *move : {&state->RgbMoveInvalid, &state->HslMoveInvalid})
        EXPECT_EQ(std::tie(move->moving, move->target, move->ms),
                  std::make_tuple(INT32_MIN, INT32_MIN, INT32_MIN));
    ASSERT_NE(FindColorLed("a.colorLed1"), nullptr);
    // The state pointer taken above belongs to the unit that ends here, so the checks below ask
    // for the unit anew and leave that pointer alone.
    leds_.reset();
    EXPECT_EQ(RunningColorLedUnit(), nullptr);
    // Without a running unit there is no cache to put a proxy in, so the lookup gives null and
    // creates nothing.
    EXPECT_EQ(FindColorLed("a.colorLed1"), nullptr);
}

TEST_F(ColorLedTest, NewLedStartsInvalid) {
    // No bus is started: a lookup creates the proxy from its name alone, whether or not such a
    // device exists.
    TZColorLed *led = FindColorLed("X.colorLed1");
    ASSERT_NE(led, nullptr);
    EXPECT_EQ(led->FunctionClass, "ColorLed");
    EXPECT_EQ(led->FunctionReference, "X.colorLed1");
    // Zero lies before the starting tick of 1000, so a new proxy already counts as expired and its
    // first timed read has to load.
    EXPECT_EQ(led->CacheExpiration, 0u);
    EXPECT_EQ(led->logicalName, "!INVALID!");
    EXPECT_EQ(led->advertisedValue, "!INVALID!");
    // Colours use -1 for unknown, which lies outside 0x000000 to 0xFFFFFF. Move fields use
    // INT32_MIN instead, so the two marks must not be mixed up.
    EXPECT_EQ(std::tie(led->rgbColor, led->hslColor, led->rgbColorAtPowerOn),
              std::make_tuple(-1, -1, -1));
    EXPECT_EQ(led->rgbMove->moving, INT32_MIN);
    EXPECT_EQ(led->hslMove->ms, INT32_MIN);
    // The LED needs two separate records; with a shared one, parsing an rgbMove would change
    // hslMove as well.
    EXPECT_NE(led->rgbMove.get(), led->hslMove.get());
}

TEST_F(ColorLedTest, LookupIgnoresCaseAndKeepsFirstName) {
    TZColorLed *first = FindColorLed("ZHUELMP1-00001.colorLed1");
    EXPECT_EQ(FindColorLed("ZHUELMP1-00001.colorLed1"), first);
    // Same pointer for another spelling: callers that differ in case share one proxy, and with it
    // one cached value.
    EXPECT_EQ(FindColorLed("zhuelmp1-00001.COLORLED1"), first);
    EXPECT_NE(FindColorLed("ZHUELMP1-00001.colorLed2"), first);
    EXPECT_EQ(first->FunctionReference, "ZHUELMP1-00001.colorLed1");
    // Four lookups with two distinct names leave two entries. The cache keeps them in name order
    // and under the spelling used first, so the lower-case lookup changes nothing.
    const SortedCache<TZColorLed> &cache = RunningColorLedUnit()->ColorLedCache;
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0].name, "ZHUELMP1-00001.colorLed1");
    EXPECT_EQ(cache[1].name, "ZHUELMP1-00001.colorLed2");
}

// What makes a module a lamp, and the names its two LEDs are found by.
TEST_F(ColorLedTest, ALampIsKnownByItsSerialAndItsLedsByTheirNames) {
    // The eight characters ZHUELMP1 at the very start decide. The bare prefix is enough, seven
    // characters are too few, and a leading X or lower case rules the serial out, although the
    // proxy lookup itself ignores case.
    const std::pair<const char *, bool> serials[] = {
        {"ZHUELMP1-00001", true},  {"ZHUELMP1", true},         {"ZHUELMP", false},
        {"zhuelmp1-00001", false}, {"XZHUELMP1-00001", false}, {"", false},
        {"!INVALID!", false},
    };
    for (const auto &[serial, lamp] : serials)
        EXPECT_EQ(IsLampSerial(serial), lamp) << serial;
    // The result is the LED's number, counted from 1, and 0 stands for a function that is not one
    // of the lamp's LEDs, including colorLed3 and the empty name.
    const std::pair<const char *, int> functions[] = {
        {"colorLed1", 1}, {"colorLed2", 2}, {"colorLed3", 0},
        {"colorLed", 0},  {"module", 0},    {"", 0},
    };
    for (const auto &[function, led] : functions)
        EXPECT_EQ(LampLedOfFunction(function), led) << function;

    StartBus();
    // A colour of its own on each LED, so that a name that reaches the other LED shows.
    const int32_t colours[kLampLedCount] = {0x102030, 0x405060};
    // LED numbers start at 1 but arrays at 0, hence the "led - 1". LED 1 gets 0x102030 from
    // colours[0], LED 2 gets 0x405060 from colours[1].
    for (int led = 1; led <= kLampLedCount; ++led) {
        TZColorLed *proxy = FindColorLed(LampLedName(kHubbedLamp, led));
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->SetHslColor(colours[led - 1]), 0) << proxy->FunctionReference;
    }
    // Reads the simulated lamp directly instead of through the proxies, so a cached value cannot
    // hide a write that went to the wrong LED.
    const auto state = zapisim::lampState(kHubbedLamp);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->led[0].hslColor, colours[0]);
    EXPECT_EQ(state->led[1].hslColor, colours[1]);
}

// ---------------------------------------------------------------- ParseAttributes

struct LedFields {
    // A flat copy of the proxy's eleven attributes, with the two move records spread into six
    // numbers. Of, Tie and the braced list in the "every key" case depend on this member order;
    // change them together.
    std::string logicalName, advertisedValue;
    int32_t rgbColor, hslColor, rgbColorAtPowerOn;
    int32_t rgbMoving, rgbTarget, rgbMs, hslMoving, hslTarget, hslMs;

    // Copies values, not references, so what was taken before a parse stays as it was when the
    // same LED is parsed afterwards.
    static LedFields Of(const TZColorLed &l) {
        return {l.logicalName,       l.advertisedValue, l.rgbColor,        l.hslColor,
                l.rgbColorAtPowerOn, l.rgbMove->moving, l.rgbMove->target, l.rgbMove->ms,
                l.hslMove->moving,   l.hslMove->target, l.hslMove->ms};
    }
    // Comparison covers the whole set of fields, so a case also fails when parsing touches an
    // attribute that it should have left alone.
    auto Tie() const {
        return std::tie(logicalName, advertisedValue, rgbColor, hslColor, rgbColorAtPowerOn,
                        rgbMoving, rgbTarget, rgbMs, hslMoving, hslTarget, hslMs);
    }
    bool operator==(const LedFields &o) const { return Tie() == o.Tie(); }
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of LedFields. Without it the failure would show raw bytes.
void PrintTo(const LedFields &f, std::ostream *os) {
    *os << "{" << f.logicalName << "," << f.advertisedValue << "," << f.rgbColor << ","
        << f.hslColor << "," << f.rgbColorAtPowerOn << ", rgbMove " << f.rgbMoving << ","
        << f.rgbTarget << "," << f.rgbMs << ", hslMove " << f.hslMoving << "," << f.hslTarget << ","
        << f.hslMs << "}";
}

// One row of the parser table. The change function edits a copy of the initial values, so a row
// names just the attributes that should differ afterwards.
struct LedParseCase {
    const char *what;
    const char *body;
    ResultCode result;
    std::function<void(LedFields &)> change; // from the initial values
};

// The rows show two kinds of bad input. A member value of the wrong type leaves that attribute
// invalid and the result stays 0; a move that is not a struct, or an array as the root, gives -1.
const LedParseCase kLedParseCases[] = {
    {"every key",
     R"({"logicalName":"left","advertisedValue":"FF0000","rgbColor":16711680,"hslColor":255,
         "rgbMove":{"moving":1,"target":2,"ms":3},"hslMove":{"moving":4,"target":5,"ms":6},
         "rgbColorAtPowerOn":65280})",
     0, [](LedFields &f) { f = {"left", "FF0000", 16711680, 255, 65280, 1, 2, 3, 4, 5, 6}; }},
    {"hslColor and an rgbMove leave hslMove unreceived",
     R"({"hslColor":255,"rgbMove":{"moving":1,"target":0,"ms":1000}})", 0,
     [](LedFields &f) {
         // hslMove is deliberately not mentioned: its three numbers must still be INT32_MIN, since
         // a move missing from the answer is unknown rather than zero.
         f.hslColor = 255;
         f.rgbMoving = 1;
         f.rgbTarget = 0;
         f.rgbMs = 1000;
     }},
    {"a move that is a number stops the walk after the members before it",
     R"({"rgbColor":7,"hslMove":5,"hslColor":9})", -1, [](LedFields &f) { f.rgbColor = 7; }},
    {"a move that is an array or a text stops the walk too",
     R"({"rgbMove":[1,2],"logicalName":"x"})", -1, [](LedFields &) {}},
    {"a move that is a text", R"({"logicalName":"x","hslMove":"fast"})", -1,
     [](LedFields &f) { f.logicalName = "x"; }},
    {"a move record partly given keeps its other fields, unknown members skipped",
     R"({"hslMove":{"target":12,"speed":3,"Moving":1}})", 0,
     [](LedFields &f) { f.hslTarget = 12; }},
    {"non-numbers inside a move record leave those fields invalid",
     R"({"rgbMove":{"moving":true,"target":"3","ms":{"a":1}},"hslMove":{"ms":[4]}})", 0,
     [](LedFields &) {}},
    {"keys in other case and unknown keys are skipped",
     R"({"HslColor":1,"rgbcolor":2,"luminosity":3,"rgbColorAtPowerOn":4})", 0,
     [](LedFields &f) { f.rgbColorAtPowerOn = 4; }},
    {"repeated keys end with the later value",
     R"({"hslColor":1,"rgbMove":{"ms":1},"hslColor":2,"rgbMove":{"ms":2}})", 0,
     [](LedFields &f) {
         // Both occurrences are walked in order, so 1 is stored first and then replaced by 2. The
         // same holds for ms inside the repeated move record.
         f.hslColor = 2;
         f.rgbMs = 2;
     }},
    {"a number under a text key and a text under an integer key leave them invalid",
     R"({"logicalName":5,"advertisedValue":false,"hslColor":"0x00FF80","rgbColor":true})", 0,
     [](LedFields &) {}},
    {"members of an unrelated struct are not attributes", R"({"x":{"hslColor":1}})", 0,
     [](LedFields &) {}},
    {"an array is not an LED description", R"([{"hslColor":1}])", -1, [](LedFields &) {}},
};

TEST_F(ColorLedTest, ParseAttributesTable) {
    for (const LedParseCase &c : kLedParseCases) {
        SCOPED_TRACE(c.what);
        // A new LED for each row, built directly and not through the cache, so no row inherits
        // values from the one before.
        TZColorLed led("L.colorLed1");
        // The expectation starts from the proxy's own state before parsing, so the table does not
        // have to repeat the invalid marks.
        LedFields expected = LedFields::Of(led);
        c.change(expected);
        // The parser expects a whole HTTP answer, so the status line and blank line go in front of
        // the body. It stays in scope while its tree is being read.
        TJsonParser parser(std::string("HTTP/1.1 200 OK\r\n\r\n") + c.body);
        EXPECT_EQ(led.ParseAttributes(parser.root), c.result);
        // Checked after -1 as well, because a stopped walk does not roll back. In the row with
        // "hslMove":5, rgbColor keeps the 7 read before it, and hslColor 9 behind it is not
        // reached.
        EXPECT_EQ(LedFields::Of(led), expected);
    }
}

TEST_F(ColorLedTest, ParseAttributesKeepsWhatAnEarlierLoadSet) {
    TZColorLed led("L.colorLed1");
    TJsonParser first("HTTP/1.1 200 OK\r\n\r\n{\"hslColor\":1,\"rgbMove\":{\"ms\":5}}");
    TJsonParser second("HTTP/1.1 200 OK\r\n\r\n{\"rgbColor\":2,\"rgbMove\":{\"target\":6}}");
    ASSERT_EQ(led.ParseAttributes(first.root), 0);
    ASSERT_EQ(led.ParseAttributes(second.root), 0);
    // Attributes missing from the second answer stay: hslColor 1 comes from the first load,
    // rgbColor 2 from the second.
    EXPECT_EQ(std::tie(led.hslColor, led.rgbColor), std::make_tuple(1, 2));
    // Merging works inside a move record too. The second answer gives just target 6, and ms keeps
    // its 5.
    EXPECT_EQ(std::tie(led.rgbMove->ms, led.rgbMove->target), std::make_tuple(5, 6));
}

// An answer that gives an attribute in a form no lamp uses makes it unknown: keeping the
// earlier value would pass an old colour off as the lamp's colour now.
TEST_F(ColorLedTest, AMemberOfTheWrongKindOrWidthForgetsTheEarlierValue) {
    TZColorLed led("L.colorLed1");
    TJsonParser first("HTTP/1.1 200 OK\r\n\r\n{\"hslColor\":1,\"rgbColor\":2,"
                      "\"rgbColorAtPowerOn\":3,\"logicalName\":\"x\",\"rgbMove\":{\"ms\":5}}");
    // 4294967296 is 2^32 and 2147483648 is one more than INT32_MAX. Cut down to 32 bits they would
    // turn into 0, which is black, and INT32_MIN; the parser has to give -1 for both instead.
    TJsonParser second(
        "HTTP/1.1 200 OK\r\n\r\n{\"hslColor\":\"0x123456\",\"rgbColor\":4294967296,"
        "\"rgbColorAtPowerOn\":2147483648,\"logicalName\":7,\"rgbMove\":{\"ms\":true}}");
    ASSERT_EQ(led.ParseAttributes(first.root), 0);
    // An unusable member is no parse failure: the result is 0 and just the attribute concerned
    // goes back to its invalid mark.
    ASSERT_EQ(led.ParseAttributes(second.root), 0);
    EXPECT_EQ(std::tie(led.hslColor, led.rgbColor, led.rgbColorAtPowerOn),
              std::make_tuple(-1, -1, -1));
    EXPECT_EQ(led.logicalName, "!INVALID!");
    EXPECT_EQ(led.rgbMove->ms, INT32_MIN);
}

TEST_F(ColorLedTest, ParseAttributesRejectsScalarsAndNothing) {
    TZColorLed led("L.colorLed1");
    TJsonParser parser("HTTP/1.1 200 OK\r\n\r\n{\"hslColor\":7}");
    // The search with a null parent starts at the root and finds the number 7, a valid node but
    // not a struct. It is turned down like the null node below.
    EXPECT_EQ(led.ParseAttributes(parser.FindChild(nullptr, "hslColor")), -1);
    EXPECT_EQ(led.ParseAttributes(nullptr), -1);
    EXPECT_EQ(led.hslColor, -1);
}

// ---------------------------------------------------------------- reads on the bus

TEST_F(ColorLedTest, ColourReadsMatchTheLamp) {
    StartBus();
    // The simulator's own record of the lamp serves as the reference, so the values expected here
    // do not depend on the code under test.
    auto state = zapisim::lampState(kLamp);
    ASSERT_TRUE(state);
    TZColorLed *led1 = FindColorLed(kLamp + ".colorLed1");
    TZColorLed *led2 = FindColorLed(kLamp + ".colorLed2");
    EXPECT_EQ(led1->GetHslColor(), state->led[0].hslColor);
    EXPECT_EQ(led1->GetRgbColor(), state->led[0].rgbColor);
    EXPECT_EQ(led2->GetRgbColor(), state->led[1].rgbColor);
    // Read as a plain field: the getters above have loaded the LED's whole description, not just
    // the colour they return.
    EXPECT_EQ(led1->rgbColorAtPowerOn, state->led[0].rgbColorAtPowerOn);
}

TEST_F(ColorLedTest, BothLedsAndTheModuleShareOneSnapshotPer5Ms) {
    StartBus();
    TZColorLed *led1 = FindColorLed(kLamp + ".colorLed1");
    TZColorLed *led2 = FindColorLed(kLamp + ".colorLed2");
    TZModule *module = FindModule(kLamp + ".module");
    // The module proxy belongs to the same device as the two LEDs, so all three draw on one
    // snapshot of /api.json.
    led1->GetHslColor();
    led2->GetHslColor();
    EXPECT_EQ(module->GetLogicalName(), "desk");
    // The load happened at tick 1000 and holds until 1005. At 1004 both LEDs must still be served
    // without a request.
    zapisim::advanceClock(4);
    led1->GetHslColor();
    led2->GetRgbColor();
    EXPECT_EQ(ApiJsonRequests(kLamp), 1u);
    // Tick 1005 is the expiry itself and no longer counts as fresh. The first LED read loads
    // again, and the second shares that load, which makes two requests and not three.
    zapisim::advanceClock(1);
    led1->GetHslColor();
    led2->GetHslColor();
    EXPECT_EQ(ApiJsonRequests(kLamp), 2u);
}

TEST_F(ColorLedTest, ALampBehindAHubIsReadThroughTheHub) {
    StartBus();
    auto state = zapisim::lampState(kHubbedLamp);
    ASSERT_TRUE(state);
    EXPECT_EQ(FindColorLed(kHubbedLamp + ".colorLed2")->GetHslColor(), state->led[1].hslColor);
    // The simulator files the request under the serial of the lamp that answered, even though it
    // travelled through the hub.
    EXPECT_EQ(ApiJsonRequests(kHubbedLamp), 1u);
}

TEST_F(ColorLedTest, AnUnreachableLedReadsMinusOneAndKeepsItsValue) {
    StartBus();
    TZColorLed *led = FindColorLed("ZHUELMP1-99999.colorLed1"); // no such lamp
    EXPECT_EQ(led->GetHslColor(), -1);
    EXPECT_EQ(led->GetRgbColor(), -1);
    EXPECT_EQ(led->hslColor, -1);
    EXPECT_LT(led->LastErrorType, 0);
    // A failed load must not move the expiry forward, or the next read would take the invalid
    // value for a fresh one.
    EXPECT_EQ(led->CacheExpiration, 0u);

    // A failure after a good load returns -1, not the cached value.
    TZColorLed *real = FindColorLed(kLamp + ".colorLed1");
    int32_t hsl = real->GetHslColor();
    ASSERT_NE(hsl, -1);
    // Lets the cached colour expire; inside the 5 ms the read would be served from the cache and
    // meet no failure.
    zapisim::advanceClock(5);
    // Both calls have to fail. After a failed function lookup the device list is refreshed, and it
    // is the refresh's message, "bus gone", that ends up in the LED.
    zapisim::failNextCalls("zapiGetFunction", 1, ZAPI_FUNCTION_NOT_FOUND, "gone");
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_IO_ERROR, "bus gone");
    EXPECT_EQ(real->GetHslColor(), -1);
    // The return value reports the failure while the field keeps the last good colour, so a caller
    // has to look at the former to know whether the read worked.
    EXPECT_EQ(real->hslColor, hsl);
    EXPECT_EQ(real->LastErrorMessage, "bus gone");
}

// ---------------------------------------------------------------- writes on the bus

TEST_F(ColorLedTest, SetHslColorWritesSixOrMoreUpperCaseDigits) {
    StartBus();
    TZColorLed *led = FindColorLed(kLamp + ".colorLed1");
    struct Case {
        int32_t value;
        const char *text;
    };
    // Six digits is the minimum, not the limit: 0 is padded to 0x000000 and 0x1234567 keeps its
    // seven. Negative values go out as their 32-bit pattern, so -1 becomes 0xFFFFFFFF.
    const Case cases[] = {
        {0xFFFFFF, "0xFFFFFF"},    {0, "0x000000"},          {0x00FF80, "0x00FF80"},
        {0xABCDEF, "0xABCDEF"},    {0x1234567, "0x1234567"}, {-1, "0xFFFFFFFF"},
        {INT32_MIN, "0x80000000"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        EXPECT_EQ(led->SetHslColor(c.value), 0) << c.text;
        expected.push_back(SetRequest("colorLed1", "hslColor", c.text));
    }
    // Comparing the complete trace also shows that the seven writes went out in order, with no
    // read or repeated request between them.
    EXPECT_EQ(zapisim::requests(kLamp), expected);
}

TEST_F(ColorLedTest, SetHslColorReachesTheLampButNotTheCachedValue) {
    StartBus();
    TZColorLed *led = FindColorLed(kLamp + ".colorLed2");
    // This read fills the cache at tick 1000, which the check after the write depends on.
    int32_t before = led->GetHslColor();
    ASSERT_EQ(led->SetHslColor(0x00FF80), 0);
    // The lamp has the new colour as soon as the call returns, although the proxy still holds the
    // old one.
    EXPECT_EQ(zapisim::lampState(kLamp)->led[1].hslColor, 0x00FF80);
    EXPECT_EQ(led->GetHslColor(), before); // still within the 5 ms
    zapisim::advanceClock(5);
    EXPECT_EQ(led->GetHslColor(), 0x00FF80);
}

TEST_F(ColorLedTest, PowerOnColourIsWrittenAndSaved) {
    StartBus();
    TZColorLed *led = FindColorLed(kLamp + ".colorLed1");
    ASSERT_EQ(led->SetRgbColorAtPowerOn(0x102030), 0);
    // The save has to follow the set request, because it stores the power-on colour the lamp holds
    // at that moment.
    ASSERT_EQ(FindModule(kLamp + ".module")->SavePersistentSettings(), 0);
    EXPECT_EQ(zapisim::requests(kLamp),
              (std::vector<std::string>{SetRequest("colorLed1", "rgbColorAtPowerOn", "0x102030"),
                                        SetRequest("module", "persistentSettings", "1")}));
    auto state = zapisim::lampState(kLamp);
    EXPECT_EQ(state->led[0].rgbColorAtPowerOn, 0x102030);
    // The simulator keeps the working value and the saved one apart. The first changes with the
    // set request, the second with the save.
    EXPECT_EQ(state->savedRgbColorAtPowerOn[0], 0x102030);
}

TEST_F(ColorLedTest, AFailedWritePassesTheCodeOn) {
    StartBus();
    TZColorLed *led = FindColorLed(kLamp + ".colorLed1");
    // The two faults hit different stages, writing to an open request and opening one. In both
    // cases the caller gets the library's own code.
    zapisim::failNextCalls("zapiRequestWrite", 1, ZAPI_IO_ERROR, "cable");
    EXPECT_EQ(led->SetHslColor(1), ZAPI_IO_ERROR);
    EXPECT_EQ(led->LastErrorType, ZAPI_IO_ERROR);
    EXPECT_EQ(led->LastErrorMessage, "cable");
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_DEVICE_NOT_FOUND, "gone");
    EXPECT_EQ(led->SetRgbColorAtPowerOn(1), ZAPI_DEVICE_NOT_FOUND);
}

// ---------------------------------------------------------------- awaited writes

// What the lamp answered, for each way a write can end.
TEST_F(ColorLedTest, AnAwaitedWriteTellsWhatTheLampAnswered) {
    StartBus();
    struct Case {
        const char *label;
        std::function<void()> fault; // before the write
        ResultCode sent;             // what the send returns
        ResultCode answered;
        // A null message means the text is not compared; the loop still requires that a failed
        // write has some text.
        const char *message;
        int32_t hslAfter; // LED 1's colour in the lamp afterwards
    };
    // Sending and answering are judged apart: a refused write was still sent with 0. In the case
    // cut off after 4 bytes the lamp had already taken the colour, so an error in the answer does
    // not prove that nothing changed.
    const Case cases[] = {
        {"taken", [] {}, 0, 0, "", 0x00FF80},
        {"refused", [] { zapisim::answerRaw(kLamp, "HTTP/1.1 404 Not Found\r\n\r\n"); }, 0,
         kDeviceRefused, "the device answered 404 Not Found", 0x000000},
        {"no HTTP answer", [] { zapisim::answerRaw(kLamp, "garbage"); }, 0, kUnexpectedJson,
         nullptr, 0x000000},
        {"cut off while answering",
         [] { zapisim::injectRequestFault(kLamp, zapisim::RequestFault::FailAfterBytes, 4); }, 0,
         ZAPI_IO_ERROR, nullptr, 0x00FF80},
        {"not sent",
         [] { zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_DEVICE_NOT_FOUND, "gone"); },
         ZAPI_DEVICE_NOT_FOUND, ZAPI_DEVICE_NOT_FOUND, "gone", 0x000000},
    };
    TZColorLed *led = FindColorLed(kLamp + ".colorLed1");
    for (const Case &c : cases) {
        ASSERT_EQ(led->SetHslColor(0), 0) << c.label; // a known colour before each case
        // Set up after the resetting write above, so that the fault meets the write under test and
        // not the preparation.
        c.fault();
        TZWriteAnswer answer;
        EXPECT_EQ(led->SetHslColor(0x00FF80, answer), c.sent) << c.label;
        // In the "not sent" case the record is already complete with the send's own code, so
        // waiting on it returns that code at once.
        EXPECT_EQ(AwaitAnswer(answer), c.answered) << c.label;
        EXPECT_TRUE(answer.Answered()) << c.label;
        EXPECT_EQ(answer.Result, c.answered) << c.label;
        if (c.message != nullptr) {
            EXPECT_EQ(answer.Message, c.message) << c.label;
        }
        EXPECT_FALSE(answer.Message.empty() && c.answered != 0) << c.label;
        EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, c.hslAfter) << c.label;
    }
    // Only a send that failed is recorded in the LED: answers come inside other calls.
    EXPECT_EQ(led->LastErrorType, ZAPI_DEVICE_NOT_FOUND);
}

TEST_F(ColorLedTest, AwaitedWritesGoOutAsTheWindowsWritesDo) {
    StartBus();
    TZColorLed *led = FindColorLed(kHubbedLamp + ".colorLed2");
    // Each write needs its own record, because an answer is stored in the record that was passed
    // with the request.
    TZWriteAnswer hsl, rgb, powerOn;
    ASSERT_EQ(led->SetHslColor(0x00FF80, hsl), 0);
    ASSERT_EQ(led->SetRgbColor(0x0000FF, rgb), 0);
    ASSERT_EQ(led->SetRgbColorAtPowerOn(0x102030, powerOn), 0);
    // Waiting for the last one is enough: a device has one request channel, and starting the next
    // request finishes the one before it.
    EXPECT_EQ(AwaitAnswer(powerOn), 0);
    const std::string behind = "GET /bySerial/" + kHubbedLamp + "/api/colorLed2/";
    EXPECT_EQ(zapisim::requests(kHubbedLamp),
              (std::vector<std::string>{
                  behind + "hslColor?hslColor=0x00FF80 HTTP/1.1\r\n\r\n",
                  behind + "rgbColor?rgbColor=0x0000FF HTTP/1.1\r\n\r\n",
                  behind + "rgbColorAtPowerOn?rgbColorAtPowerOn=0x102030 HTTP/1.1\r\n\r\n"}));
    // Each next request on the lamp read the answer before it.
    EXPECT_TRUE(hsl.Answered() && rgb.Answered());
    EXPECT_EQ(hsl.Result + rgb.Result, 0);
    const auto state = zapisim::lampState(kHubbedLamp);
    EXPECT_EQ(state->led[1].rgbColorAtPowerOn, 0x102030);
    EXPECT_EQ(state->led[1].rgbColor & 0xFF0000, 0); // blue, by the lamp's own rule
}

// Writes to several lamps are under way together: the wait is one answer's, not the sum.
TEST_F(ColorLedTest, AwaitedWritesToSeveralLampsOverlap) {
    StartBus();
    // With a delay of 10 ms per lamp the answers cannot be there yet when the second write has
    // gone out, which the check below confirms.
    zapisim::setLatency(kLamp, 10, 0);
    zapisim::setLatency(kHubbedLamp, 10, 0);
    TZWriteAnswer first, second;
    const TickCount start = ApiTickCount();
    ASSERT_EQ(FindColorLed(kLamp + ".colorLed1")->SetHslColor(1, first), 0);
    ASSERT_EQ(FindColorLed(kHubbedLamp + ".colorLed1")->SetHslColor(2, second), 0);
    EXPECT_FALSE(first.Answered() || second.Answered());
    EXPECT_EQ(AwaitAnswer(first), 0);
    EXPECT_EQ(AwaitAnswer(second), 0);
    EXPECT_GE(ApiTickCount() - start, 10u);
    // One wait after the other would take 20 ms. Both delays run from the moment of sending, so
    // the total must stay under that.
    EXPECT_LT(ApiTickCount() - start, 20u);
}

TEST_F(ColorLedTest, AnAnswerThatGoesWaitsForItsWriteFirst) {
    StartBus();
    zapisim::setLatency(kLamp, 3, 0);
    TZColorLed *led = FindColorLed(kLamp + ".colorLed1");
    {
        // The inner scope ends the record while its write is still in flight, which is the
        // situation under test.
        TZWriteAnswer answer;
        ASSERT_EQ(led->SetHslColor(0x123456, answer), 0);
        EXPECT_FALSE(answer.Answered());
    } // its request in flight would write into it: the record waits for its answer first
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, 0x123456);
    TZWriteAnswer reused;
    ASSERT_EQ(led->SetHslColor(1, reused), 0);
    // Passing a record that is still in use must not mix two answers: the first is finished before
    // the record serves the second write.
    ASSERT_EQ(led->SetHslColor(2, reused), 0); // the first answer is taken before the second
    EXPECT_EQ(AwaitAnswer(reused), 0);
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, 2);
}

// A read right after an awaited write gives the lamp's new colour, not the cached one.
TEST_F(ColorLedTest, AnAwaitedWriteMakesTheCachedColourOld) {
    StartBus();
    TZColorLed *led = FindColorLed(kLamp + ".colorLed1");
    const int32_t before = led->GetHslColor();
    TZWriteAnswer answer;
    // Flipping the low byte gives a colour that differs from the old one whatever that was, so an
    // outdated value cannot pass by chance.
    ASSERT_EQ(led->SetHslColor(before ^ 0x0000FF, answer), 0);
    EXPECT_EQ(AwaitAnswer(answer), 0);
    // Differs from the plain SetHslColor, after which the cached colour is still returned until
    // the 5 ms are over.
    EXPECT_EQ(led->GetHslColor(), before ^ 0x0000FF); // the manual clock has not moved
}

} // namespace
