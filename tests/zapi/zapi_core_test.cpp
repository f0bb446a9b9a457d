// Core behaviour: default bus, lookups, enumeration, device info and path, requests.
#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Drives the C interface against the simulated default bus: one lamp plugged in directly, one hub,
// and a second lamp behind it. Most tests call Start, turn names into descriptors with Fn, and use
// those for enumeration, device info and paths, or send HTTP text with RoundTrip and Get. What a
// request did is then checked from the other side, through lampState and requests, which show the
// simulator's own state. The two tests at the end need no bus and check plain helper functions for
// colours and result names.
class ZapiCore : public ZapiTest {};

TEST_F(ZapiCore, DefaultBusIsKnownAtHubRegistration) {
    ErrBuf err;
    ASSERT_RESULT(zapiInitAPI(0, err.text), ZAPI_SUCCESS) << err.str(); // ZAPI_SIM_DEVICES unset
    // Initialising alone brings no devices; they become known when the hub is registered.
    EXPECT_TRUE(zapisim::pluggedSerials().empty());
    ASSERT_RESULT(zapiRegisterHub("usb", err.text), ZAPI_SUCCESS);
    EXPECT_EQ(zapisim::pluggedSerials(),
              (std::vector<std::string>{"ZHUELMP1-00A1F", "ZHUBHUB1-0001C", "ZHUELMP1-00B2C"}));
    EXPECT_GT(Fn("Module", "ZHUELMP1-00A1F"), 0);
    // A device's logical name or serial alone finds its module, just as the full "serial.module"
    // form does.
    EXPECT_EQ(Fn("Module", "desk"), Fn("Module", "ZHUELMP1-00A1F.module"));
}

TEST_F(ZapiCore, LookupsByEveryKindOfName) {
    Start();
    const int32_t led1 = Fn("ColorLed", "ZHUELMP1-00A1F.colorLed1");
    ASSERT_GT(led1, 0);
    EXPECT_EQ(Fn("ColorLed", "desk.colorLed1"), led1);
    EXPECT_EQ(Fn("ColorLed", "ZHUELMP1-00A1F"), led1); // first LED of that device
    EXPECT_EQ(Fn("Module", "ZHUELMP1-00A1F"), Fn("Module", "ZHUELMP1-00A1F.module"));
    EXPECT_NE(Fn("ColorLed", "ZHUELMP1-00A1F.colorLed2"), led1);
    // The function exists but belongs to another class, and that counts as not found. The class
    // asked for has to match as well as the name.
    EXPECT_RESULT(Fn("Module", "ZHUELMP1-00A1F.colorLed1"), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_RESULT(Fn("ColorLed", "ZHUELMP1-FFFFF.colorLed1"), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_RESULT(Fn("ColorLed", "nowhere"), ZAPI_FUNCTION_NOT_FOUND);

    // A function's own logical name, once set on the device.
    std::string answer;
    ASSERT_EQ(RoundTrip("ZHUELMP1-00B2C",
                        "GET /api/colorLed2/logicalName?logicalName=shelf HTTP/1.1\r\n\r\n",
                        answer),
              0);
    // The name was set with a request to the device, yet the lookup knows it at once, without an
    // update of the device list.
    EXPECT_EQ(Fn("ColorLed", "shelf"), Fn("ColorLed", "ZHUELMP1-00B2C.colorLed2"));

    ErrBuf err;
    EXPECT_RESULT(zapiGetFunction("ColorLed", "ZHUELMP1-00A1F.module", err.text),
                  ZAPI_FUNCTION_NOT_FOUND);
    // The message names the class the function really has, so a wrong class can be told from an
    // unknown name although the code is the same.
    EXPECT_NE(err.str().find("class Module"), std::string::npos) << err.str();
}

TEST_F(ZapiCore, EnumerationIsStableAndCountsBytes) {
    Start();
    ErrBuf err;
    int32_t needed = -1;
    // A null buffer of size 0 only asks for the size. Three modules at 4 bytes per descriptor make
    // 12.
    ASSERT_EQ(zapiGetFunctionsByClass("Module", 0, nullptr, 0, &needed, err.text), 0);
    EXPECT_EQ(needed, 12);
    int32_t all[8] = {};
    ASSERT_EQ(zapiGetFunctionsByClass("Module", 0, all, sizeof all, &needed, err.text), 0);
    // The order is that of the bus, so a walk by previous descriptor gives the same sequence as
    // one big call.
    EXPECT_EQ(all[0], Fn("Module", "ZHUELMP1-00A1F"));
    EXPECT_EQ(all[1], Fn("Module", "ZHUBHUB1-0001C"));
    EXPECT_EQ(all[2], Fn("Module", "ZHUELMP1-00B2C"));
    // One at a time, as the API library walks them.
    int32_t one = 0;
    // The second argument is the descriptor to continue after, with 0 for the start. The needed
    // size counts what is left from there: after the first of three modules two remain, so 8
    // bytes, although the buffer holds just one.
    ASSERT_EQ(zapiGetFunctionsByClass("Module", all[0], &one, 4, &needed, err.text), 0);
    EXPECT_EQ(one, all[1]);
    EXPECT_EQ(needed, 8);
    ASSERT_EQ(zapiGetFunctionsByClass("Module", all[2], &one, 4, &needed, err.text), 0);
    // After the last module nothing is left. A needed size of 0 is how a caller knows the walk is
    // over; the call itself still succeeds.
    EXPECT_EQ(needed, 0);
    // The descriptor to continue after has to be of the class being listed; here a module is given
    // for a walk over LEDs.
    EXPECT_RESULT(zapiGetFunctionsByClass("ColorLed", all[0], &one, 4, &needed, err.text),
                  ZAPI_FUNCTION_NOT_FOUND);
    int32_t leds[8] = {};
    ASSERT_EQ(zapiGetFunctionsByClass("ColorLed", 0, leds, sizeof leds, &needed, err.text), 0);
    // Two lamps with two LEDs each make 4 descriptors, or 16 bytes; the hub adds none. The last
    // one, at index 3, is therefore the second LED of the second lamp.
    EXPECT_EQ(needed, 16);
    EXPECT_EQ(leds[3], Fn("ColorLed", "ZHUELMP1-00B2C.colorLed2"));
}

TEST_F(ZapiCore, DeviceInfoLayout) {
    Start();
    unsigned char info[ZAPI_DEVINFO_SIZE];
    // Filled with a value other than zero, so bytes the call leaves unwritten show up in the
    // checks below.
    std::memset(info, 0xAA, sizeof info);
    ErrBuf err;
    const zapiDeviceDescriptor dev = DeviceOf(Fn("Module", "ZHUELMP1-00A1F"));
    ASSERT_EQ(zapiGetDeviceInfo(dev, info, err.text), 0);
    // Two bytes, low one first; the shift binds tighter than the '|'. 0x53 is 83, the same
    // productId that /api.json reports for this lamp.
    EXPECT_EQ(info[2] | info[3] << 8, 0x0053);
    EXPECT_STREQ(reinterpret_cast<char *>(info + 28), "Mivra-Color");
    EXPECT_STREQ(reinterpret_cast<char *>(info + 56), "ZHUELMP1-00A1F");
    EXPECT_STREQ(reinterpret_cast<char *>(info + 8), "desk");
    // The rest of the block has to be cleared by the call itself: a leftover 0xAA from the fill
    // would fail here.
    for (int i = 99; i < ZAPI_DEVINFO_SIZE; ++i)
        EXPECT_EQ(info[i], 0) << i;
    EXPECT_RESULT(zapiGetDeviceInfo(99999, info, err.text), ZAPI_DEVICE_NOT_FOUND);
}

TEST_F(ZapiCore, DevicePathOnTheBusAndBehindTheHub) {
    Start();
    std::string root, path;
    PathOf("ZHUELMP1-00A1F", root, path);
    EXPECT_EQ(root, "ZHUELMP1-00A1F");
    EXPECT_EQ(path, "/");
    // For a device behind a hub the root is the hub, and the path is the prefix that requests sent
    // through the hub have to carry.
    PathOf("ZHUELMP1-00B2C", root, path);
    EXPECT_EQ(root, "ZHUBHUB1-0001C");
    EXPECT_EQ(path, "/bySerial/ZHUELMP1-00B2C/");
    // Size query, then too small.
    char rootBuf[ZAPI_ROOTDEVICE_SIZE];
    char small[4] = {'a', 'b', 'c', 'd'};
    int32_t needed = 0;
    ErrBuf err;
    const zapiDeviceDescriptor dev = DeviceOf(Fn("Module", "ZHUELMP1-00B2C"));
    ASSERT_EQ(zapiGetDevicePath(dev, rootBuf, nullptr, 0, &needed, err.text), 0);
    // The needed size includes the closing zero byte: 10 characters for "/bySerial/", 14 for the
    // serial and 1 for the last slash make 25, so 26 is expected.
    EXPECT_EQ(needed, int32_t(std::strlen("/bySerial/ZHUELMP1-00B2C/") + 1));
    EXPECT_RESULT(zapiGetDevicePath(dev, rootBuf, small, 4, &needed, err.text),
                  ZAPI_BUFFER_TOO_SMALL);
    // When the buffer is too small it is left alone, with no cut-off path that a caller could take
    // for a real one.
    EXPECT_EQ(small[0], 'a');
}

TEST_F(ZapiCore, HubPathRewriteReachesTheLampBehindIt) {
    Start();
    const std::string answer = Get("ZHUELMP1-00B2C", "/api.json");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(answer.find("\"serialNumber\":\"ZHUELMP1-00B2C\""), std::string::npos);
    const auto received = zapisim::requests("ZHUELMP1-00B2C");
    ASSERT_EQ(received.size(), 1u);
    // The lamp receives the path with its prefix still on, so the lamp's side has to accept that
    // form as well as the short one.
    EXPECT_EQ(received[0], "GET /bySerial/ZHUELMP1-00B2C/api.json HTTP/1.1\r\n\r\n");
    // A request passed on to a lamp is not recorded for the hub. This has to be checked before the
    // hub is asked for something itself, just below.
    EXPECT_TRUE(zapisim::requests("ZHUBHUB1-0001C").empty());
    // The hub answers for itself without the prefix, and 404 for a device not behind it.
    EXPECT_NE(Get("ZHUBHUB1-0001C", "/api.json").find("\"productName\":\"Mivra-Hub\""),
              std::string::npos);
    // The first lamp is on the bus but not behind this hub, and being plugged in somewhere is not
    // enough.
    EXPECT_EQ(Get("ZHUBHUB1-0001C", "/bySerial/ZHUELMP1-00A1F/api.json"),
              "HTTP/1.1 404 Not Found\r\n\r\n");
    // Opening directly on a device behind a hub is refused.
    zapiRequestHandle h;
    ErrBuf err;
    EXPECT_RESULT(zapiRequestOpen(&h, "ZHUELMP1-00B2C", err.text), ZAPI_DEVICE_NOT_FOUND);
}

TEST_F(ZapiCore, ApiJsonHoldsEveryAttributeTheProxiesRead) {
    Start();
    const std::string a = Get("ZHUELMP1-00A1F", "/api.json");
    // Finds the empty line that ends the header together with the opening brace; body + 4 is then
    // the position of the brace itself.
    const size_t body = a.find("\r\n\r\n{");
    ASSERT_NE(body, std::string::npos);
    for (const char *key : {"\"module\":{",
                            "\"productName\":\"Mivra-Color\"",
                            "\"serialNumber\":",
                            "\"logicalName\":\"desk\"",
                            "\"productId\":83",
                            "\"productRelease\":",
                            "\"firmwareRelease\":",
                            "\"persistentSettings\":",
                            "\"luminosity\":",
                            "\"beacon\":",
                            "\"upTime\":",
                            "\"usbCurrent\":",
                            "\"realmHTTP\":",
                            "\"adminPassword\":",
                            "\"userPassword\":",
                            "\"rebootCountdown\":",
                            "\"usbBandwidth\":",
                            "\"colorLed1\":{",
                            "\"colorLed2\":{",
                            "\"advertisedValue\":",
                            "\"rgbColor\":",
                            "\"hslColor\":",
                            "\"rgbMove\":{\"moving\":",
                            "\"hslMove\":{\"moving\":",
                            "\"rgbColorAtPowerOn\":",
                            "\"blinkSeqSize\":"})
        EXPECT_NE(a.find(key), std::string::npos) << key;
    // Only the subset the reader accepts.
    for (char c : a.substr(body + 4)) {
        // Where char is signed, a byte from 0x80 up is negative and would wrongly count as a
        // control character without the cast.
        EXPECT_GE(static_cast<unsigned char>(c), 32) << "control character in the body";
        EXPECT_NE(c, '\\');
    }
    EXPECT_EQ(a.find("null"), std::string::npos);
    const std::string json = a.substr(body + 4);
    // The loop stays one away from both ends because it looks at both neighbours. Writing i + 1 <
    // size() also avoids subtracting from an unsigned size. A dot counts as a fraction only
    // between two digits, as in "1.5".
    for (size_t i = 1; i + 1 < json.size(); ++i) // no fractions
        EXPECT_FALSE(json[i] == '.' && isdigit(json[i - 1]) && isdigit(json[i + 1])) << i;
}

TEST_F(ZapiCore, RequestRoundTripInPiecesToItsEnd) {
    Start();
    std::string answer;
    int pieces = 0;
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F", "GET /api.json HTTP/1.1\r\n\r\n", answer, &pieces), 0);
    // The answer has to be longer than one read, or the count of pieces below would prove little.
    EXPECT_GT(answer.size(), 512u);
    // Division rounded up: an answer of 1300 bytes takes (1300 + 511) / 512 = 3 reads, two full
    // ones and a rest. More pieces than that would mean that some read came back short before the
    // end.
    EXPECT_EQ(pieces, int((answer.size() + 511) / 512));
    EXPECT_EQ(answer.back(), '}');
}

TEST_F(ZapiCore, RequestWrittenInPartsIsAnsweredOnlyAfterTheEmptyLine) {
    Start();
    zapiRequestHandle h;
    ErrBuf err;
    ASSERT_EQ(zapiRequestOpen(&h, "ZHUELMP1-00A1F", err.text), 0);
    // The first 16 bytes stop in the middle of "HTTP", so the device has to keep the part and join
    // it with the next write.
    ASSERT_EQ(zapiRequestWrite(&h, "GET /api.json HT", 16, err.text), 0);
    char buf[512];
    // A read of 0 bytes does not mean the end. Only together with EOF can a caller tell "nothing
    // yet" from "finished", and here both are 0.
    EXPECT_EQ(zapiRequestReadNonBlock(&h, buf, 512, err.text), 0);
    EXPECT_EQ(zapiRequestEOF(&h, err.text), 0);
    ASSERT_EQ(zapiRequestWrite(&h, "TP/1.1\r\n\r\n", 10, err.text), 0);
    EXPECT_GT(zapiRequestReadNonBlock(&h, buf, 512, err.text), 0);
    EXPECT_EQ(zapiRequestClose(&h), 0);
    // After the close the handle is dead: a second close and a later EOF query both report it as
    // invalid instead of succeeding quietly.
    EXPECT_RESULT(zapiRequestClose(&h), ZAPI_INVALID_HANDLE);
    EXPECT_RESULT(zapiRequestEOF(&h, err.text), ZAPI_INVALID_HANDLE);
}

TEST_F(ZapiCore, SetRequestChangesTheLampAndTheNextSnapshotShowsIt) {
    Start();
    std::string answer;
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/colorLed1/hslColor?hslColor=0x00FF80 HTTP/1.1\r\n\r\n", answer),
              0);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    auto lamp = zapisim::lampState("ZHUELMP1-00A1F");
    ASSERT_TRUE(lamp);
    // Hue 0 and full saturation would suggest pure red, but lightness 0x80 is 128, just above half
    // of 255, so a little green and blue remains.
    EXPECT_EQ(lamp->led[0].hslColor, 0x00FF80);
    EXPECT_EQ(lamp->led[0].rgbColor, 0xFF0101); // the lamp's rule: not a pure red
    const std::string json = Get("ZHUELMP1-00A1F", "/api.json");
    // The JSON holds colours as decimal numbers, so 0x00FF80 appears as 65408 and 0xFF0101 as
    // 16711937. advertisedValue instead holds the RGB colour as six hex digits.
    EXPECT_NE(json.find("\"hslColor\":" + std::to_string(0x00FF80)), std::string::npos);
    EXPECT_NE(json.find("\"rgbColor\":" + std::to_string(0xFF0101)), std::string::npos);
    EXPECT_NE(json.find("\"advertisedValue\":\"FF0101\""), std::string::npos);

    // Decimal and percent-escaped values; logical name of the module.
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/module/logicalName?logicalName=my%5Flamp HTTP/1.1\r\n\r\n",
                        answer),
              0);
    // %5F is an underscore. The escape has to be decoded before the name is checked and stored.
    EXPECT_EQ(zapisim::lampState("ZHUELMP1-00A1F")->logicalName, "my_lamp");
    EXPECT_GT(Fn("Module", "my_lamp"), 0);
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/colorLed2/hslColor?hslColor=%2D1 HTTP/1.1\r\n\r\n", answer),
              0);
    // %2D is a minus sign, so the value sent is -1. Its low 24 bits are 0xFFFFFF, and full
    // lightness is white whatever the hue.
    EXPECT_EQ(zapisim::lampState("ZHUELMP1-00A1F")->led[1].rgbColor, 0xFFFFFF);
}

TEST_F(ZapiCore, UnknownRequestsAnswer404) {
    Start();
    // Each path fails for its own reason: an unknown page, an LED the lamp does not have, a
    // parameter that does not match the attribute, a value that is no number, an unknown
    // attribute, a name with a space once decoded, and an escape that is not hex.
    for (const char *path :
         {"/nothing", "/api/colorLed3/hslColor?hslColor=1", "/api/colorLed1/hslColor?rgbColor=1",
          "/api/colorLed1/hslColor?hslColor=zz", "/api/colorLed1/nothing?nothing=1",
          "/api/module/logicalName?logicalName=bad%20name", "/api/colorLed1/hslColor?hslColor=%G1"})
        EXPECT_EQ(Get("ZHUELMP1-00A1F", path), "HTTP/1.1 404 Not Found\r\n\r\n") << path;
}

TEST_F(ZapiCore, PersistentSettingsSaveThePowerOnColourAndNames) {
    Start();
    std::string answer;
    ASSERT_EQ(
        RoundTrip(
            "ZHUELMP1-00A1F",
            "GET /api/colorLed1/rgbColorAtPowerOn?rgbColorAtPowerOn=0x00FF00 HTTP/1.1\r\n\r\n",
            answer),
        0);
    auto lamp = zapisim::lampState("ZHUELMP1-00A1F");
    EXPECT_EQ(lamp->led[0].rgbColorAtPowerOn, 0x00FF00);
    // Setting the attribute changes just the working copy. The saved one, which a power cycle goes
    // back to, follows with the persistentSettings request below.
    EXPECT_NE(lamp->savedRgbColorAtPowerOn[0], 0x00FF00);
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F",
                        "GET /api/module/persistentSettings?persistentSettings=1 HTTP/1.1\r\n\r\n",
                        answer),
              0);
    // Fetched again to see the state after the save. A saveCount of 1 also shows that setting the
    // attribute before did not save by itself.
    lamp = zapisim::lampState("ZHUELMP1-00A1F");
    EXPECT_EQ(lamp->savedRgbColorAtPowerOn[0], 0x00FF00);
    EXPECT_EQ(lamp->saveCount, 1);
    EXPECT_EQ(lamp->savedLogicalName, "desk");
}

// The one reading of RRGGBB, shared by the state file and the zapi-sim tool.
TEST(ZapiHexColour, SixHexDigitsExactly) {
    // Black is a valid 0, so a refusal has to be nullopt and not a number. "0xFF80", "-FFFFF" and
    // " FF800" are all six characters long, so a length check alone lets them through, and the
    // strtol family would accept their prefix, sign or space. Each character has to be a hex
    // digit.
    const std::pair<const char *, std::optional<int32_t>> cases[] = {
        {"FF8000", 0xFF8000},     {"ff8000", 0xFF8000},      {"000000", 0},
        {"FFFFFF", 0xFFFFFF},     {"12aBcD", 0x12ABCD},      {"", std::nullopt},
        {"FF800", std::nullopt},  {"FF80000", std::nullopt}, {"0xFF80", std::nullopt},
        {"GG0000", std::nullopt}, {"-FFFFF", std::nullopt},  {" FF800", std::nullopt},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(zapisim::parseHexColour(text), value) << "'" << text << "'";
}

// Failure output names the codes: each of zapi.h's has its own name, and a code that is none
// of them still says what it is.
TEST(ZapiResultName, EveryCodeHasItsOwnName) {
    const std::pair<int32_t, const char *> codes[] = {
        {ZAPI_SUCCESS, "ZAPI_SUCCESS"},
        {ZAPI_NOT_INITIALIZED, "ZAPI_NOT_INITIALIZED"},
        {ZAPI_INVALID_ARGUMENT, "ZAPI_INVALID_ARGUMENT"},
        {ZAPI_BUFFER_TOO_SMALL, "ZAPI_BUFFER_TOO_SMALL"},
        {ZAPI_DEVICE_NOT_FOUND, "ZAPI_DEVICE_NOT_FOUND"},
        {ZAPI_FUNCTION_NOT_FOUND, "ZAPI_FUNCTION_NOT_FOUND"},
        {ZAPI_IO_ERROR, "ZAPI_IO_ERROR"},
        {ZAPI_TIMEOUT, "ZAPI_TIMEOUT"},
        {ZAPI_INVALID_HANDLE, "ZAPI_INVALID_HANDLE"},
        {ZAPI_UNSUPPORTED_HUB, "ZAPI_UNSUPPORTED_HUB"},
        {ZAPI_CONFIG_ERROR, "ZAPI_CONFIG_ERROR"},
        {ZAPI_INTERNAL_ERROR, "ZAPI_INTERNAL_ERROR"},
        {-8, "unknown result -8"}, // left free for the layer above
        {-13, "unknown result -13"},
        {7, "success (7)"},
    };
    for (const auto &[code, name] : codes)
        EXPECT_EQ(zapisim::resultName(code), name) << code;
    // Called directly to read the text a failed check would print. The message gives the expected
    // value as written in the source and then its name in brackets; they are the same here because
    // the source used the name.
    const auto failure = SameResult("call()", "ZAPI_TIMEOUT", ZAPI_IO_ERROR, ZAPI_TIMEOUT);
    EXPECT_FALSE(failure);
    EXPECT_STREQ(failure.message(),
                 "call() gave ZAPI_IO_ERROR, expected ZAPI_TIMEOUT (ZAPI_TIMEOUT)");
}

} // namespace
