// Function proxies on the simulated bus: resolving, set requests and their escaping,
// error reporting, reachability and the attribute cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core_proxy.h"
#include "sim_fixture.h"

using namespace mivra;
using namespace simtest;

namespace {

// Drives function proxies against a simulated device library and checks both what they return and
// what they put on the bus. A proxy resolves its name to a descriptor, then to a device object
// shared with the other functions of that device, and then sends a request or reads the device's
// JSON snapshot. Tests stage injected failures, raw answers or clock steps before the call they
// target, and read the recorded calls and requests afterwards. A failure comes back as a code;
// reporting operations also record it in the proxy and raise it unless exceptions are disabled.
const std::string kMissing = "unexpected JSON structure: missing function ";

// GoogleTest builds a new fixture for each test, so the proxies start with no recorded error, no
// parse calls and an expired cache. The serial of absent is not on the bus until a test plugs it
// in.
class CoreFunction : public SimFixture {
protected:
    TestProxy led{"ColorLed", kLamp + ".colorLed1"};
    TestProxy hubLed{"ColorLed", kHubLamp + ".colorLed1"};
    TestProxy module{"Module", kLamp + ".module"};
    TestProxy absent{"ColorLed", "ZHUELMP1-99999.colorLed1"};
};

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After a
// failed compose the caller still gets whatever request holds, and its own comparison fails as
// well.
std::string Compose(TestProxy &f, const std::string &attribute, const std::string &value) {
    std::string request, message;
    EXPECT_EQ(f.ComposeSetRequest(attribute, value, request, message), 0) << message;
    return request;
}

// ---------------------------------------------------------------- set requests

TEST_F(CoreFunction, SetRequestShapes) {
    EXPECT_EQ(Compose(module, "persistentSettings", "1"),
              "GET /api/module/persistentSettings?persistentSettings=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Compose(led, "hslColor", "0x10A0FF"),
              "GET /api/colorLed1/hslColor?hslColor=0x10A0FF HTTP/1.1\r\n\r\n");
    // With an empty attribute the path ends after the function id and the value is dropped, so no
    // query part appears.
    EXPECT_EQ(Compose(led, "", "ignored value"), "GET /api/colorLed1/ HTTP/1.1\r\n\r\n");
    // An empty value is different from an empty attribute: the query stays, with nothing after the
    // equals sign.
    EXPECT_EQ(Compose(led, "logicalName", ""),
              "GET /api/colorLed1/logicalName?logicalName= HTTP/1.1\r\n\r\n");
    // Function id and attribute go in as they are.
    EXPECT_EQ(Compose(led, "a b", "x"), "GET /api/colorLed1/a b?a b=x HTTP/1.1\r\n\r\n");
}

TEST_F(CoreFunction, ValueEscapingOfEachByteClass) {
    // Letters and digits pass through and other bytes become a percent sign with two uppercase hex
    // digits. The control byte case gives its length, 6, because construction from a plain literal
    // would stop at the leading NUL.
    const struct {
        std::string value, sent;
    } cases[] = {
        {"AZaz09", "AZaz09"},
        {"a b/1", "a%20b%2F1"},
        {"-5", "%2D5"},
        {"1.5", "1%2E5"},
        {"%", "%25"},
        {"_~*'()", "%5F%7E%2A%27%28%29"},
        {"&=?#+", "%26%3D%3F%23%2B"},
        {std::string("\0\x01\r\n\x1f\x7f", 6), "%00%01%0D%0A%1F%7F"},
        {"\x80\xab\xff", "%80%AB%FF"},
        {"\xc3\xa9", "%C3%A9"},
    };
    const std::string prefix = "GET /api/colorLed1/hslColor?hslColor=";
    for (const auto &c : cases)
        EXPECT_EQ(Compose(led, "hslColor", c.value), prefix + c.sent + " HTTP/1.1\r\n\r\n");

    // All 256 bytes in one value.
    std::string every, expected;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
        // Explicit ASCII ranges keep the expectation independent of the locale, which isalnum
        // would not.
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            expected += static_cast<char>(b);
        } else {
            // Four chars hold the percent sign, two digits and the terminating NUL. For b = 10 the
            // format gives "%0A", with the zero kept by the 02 width.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            expected += hex;
        }
    }
    EXPECT_EQ(Compose(led, "hslColor", every), prefix + expected + " HTTP/1.1\r\n\r\n");
}

TEST_F(CoreFunction, ComposeFailuresReturnTheLibraryCodeAndMessage) {
    // The preset text shows that a failing compose leaves the request argument alone.
    std::string request = "unchanged", message;
    EXPECT_EQ(absent.ComposeSetRequest("hslColor", "1", request, message), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(message, "");
    EXPECT_EQ(request, "unchanged");

    // Here the name resolves but describing the function fails, so the second library step has to
    // pass its code and message on too.
    zapisim::failNextCalls("zapiGetFunctionInfo", 1, ZAPI_FUNCTION_NOT_FOUND, "no info");
    EXPECT_EQ(led.ComposeSetRequest("hslColor", "1", request, message), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(message, "no info");
    EXPECT_EQ(request, "unchanged");
    EXPECT_EQ(absent.LastErrorType, 0); // composing reports nothing itself
    EXPECT_EQ(led.LastErrorType, 0);
}

TEST_F(CoreFunction, WriteSendsTheSetRequestBehindTheHubWithoutWaiting) {
    // An arbitrary marker, checked again at the end: a write neither renews nor expires the cached
    // attributes.
    hubLed.CacheExpiration = 42;
    ASSERT_EQ(hubLed.WriteAttribute("hslColor", "0x102030"), 0) << hubLed.LastErrorMessage;
    // A lamp behind the hub is addressed through the hub's web interface, so its serial goes into
    // a /bySerial/ prefix ahead of the usual path.
    EXPECT_EQ(
        zapisim::requests(kHubLamp),
        std::vector<std::string>{"GET /bySerial/" + kHubLamp +
                                 "/api/colorLed1/hslColor?hslColor=0x102030 HTTP/1.1\r\n\r\n"});
    // The simulated lamp has already applied the colour although no answer was read, as the two
    // call counts below confirm.
    EXPECT_EQ(zapisim::lampState(kHubLamp)->led[0].hslColor, 0x102030);
    EXPECT_EQ(zapisim::callCount("zapiRequestReadNonBlock"), 0u);
    EXPECT_EQ(zapisim::callCount("zapiRequestEOF"), 0u);

    std::string message;
    // Resolving again gives the same shared device object, which is where the request left open by
    // the write can be seen. It stays marked as pending, with no callback to notify.
    TZDevice *device = nullptr;
    ASSERT_EQ(hubLed.ResolveDevice(device, message), 0);
    EXPECT_NE(device->Flags & RequestPending, 0u);
    EXPECT_EQ(device->Callback, nullptr);
    EXPECT_EQ(hubLed.CacheExpiration, 42u);
    EXPECT_EQ(hubLed.LastErrorType, 0);
}

// ---------------------------------------------------------------- resolving

TEST_F(CoreFunction, MissingFunctionIsLookedUpOnceMoreAfterARefresh) {
    // The expected sequence is lookup, list refresh, second lookup. A name unknown after that is a
    // failure, so a missing function costs one refresh per call and does not loop.
    FunctionDescriptor d = 0;
    std::string message;
    EXPECT_EQ(absent.ResolveDescriptor(d, message), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_NE(message, "");
    // Keeps just the two calls whose order matters, so other library calls in the trace cannot
    // upset the comparison.
    std::vector<std::string> lookups;
    for (const std::string &name : CallNames())
        if (name == "zapiGetFunction" || name == "zapiUpdateDeviceList") lookups.push_back(name);
    EXPECT_EQ(lookups, (std::vector<std::string>{"zapiGetFunction", "zapiUpdateDeviceList",
                                                 "zapiGetFunction"}));

    // A lamp plugged meanwhile is found by the lookup after the refresh.
    std::string error;
    // Plugging changes the bus. The descriptor turns up because the failed first lookup makes the
    // proxy refresh the list and ask again.
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-99999", "", ""}, error));
    EXPECT_EQ(absent.ResolveDescriptor(d, message), 0) << message;
    EXPECT_GT(d, 0);
}

TEST_F(CoreFunction, FailingRefreshEndsTheLookupWithItsCode) {
    // The return value carries the refresh error, while d keeps the negative result of the first
    // lookup. Callers therefore have to test the returned code and not just the descriptor.
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_NOT_INITIALIZED, "no list");
    FunctionDescriptor d = 0;
    std::string message;
    EXPECT_EQ(absent.ResolveDescriptor(d, message), ZAPI_NOT_INITIALIZED);
    EXPECT_EQ(message, "no list");
    EXPECT_EQ(d, ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(zapisim::callCount("zapiGetFunction"), 1u);
}

TEST_F(CoreFunction, FunctionsOfOneDeviceShareItsObject) {
    // Three different functions of one lamp, the module given by the bare serial, must lead to one
    // object. Request state and snapshot are held per device, so separate objects would not see
    // each other's.
    TestProxy led2{"ColorLed", kHubLamp + ".colorLed2"};
    TestProxy hubModule{"Module", kHubLamp};
    TZDevice *a = nullptr, *b = nullptr, *c = nullptr;
    std::string message;
    ASSERT_EQ(hubLed.ResolveDevice(a, message), 0) << message;
    ASSERT_EQ(led2.ResolveDevice(b, message), 0) << message;
    ASSERT_EQ(hubModule.ResolveDevice(c, message), 0) << message;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    TZDevice *other = nullptr;
    ASSERT_EQ(led.ResolveDevice(other, message), 0) << message;
    EXPECT_NE(other, a);

    // Starts from a valid pointer to show that a failed resolve does not overwrite it with null.
    TZDevice *untouched = a;
    zapisim::failNextCalls("zapiGetFunctionInfo", 1, ZAPI_FUNCTION_NOT_FOUND, "no device");
    EXPECT_EQ(led.ResolveDevice(untouched, message), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(message, "no device");
    EXPECT_EQ(untouched, a);
}

TEST_F(CoreFunction, NextOfClassWalksTheLibraryOrderToAnEmptyEnd) {
    std::vector<std::string> walk;
    TestProxy *current = &led;
    // Owns the proxies made along the way. Holding them by pointer keeps current valid when the
    // vector reallocates.
    std::vector<std::unique_ptr<TestProxy>> made;
    // Bounds the walk, so a chain that never reached its empty end would fail the comparison below
    // instead of hanging.
    for (int guard = 0; guard < 10; ++guard) {
        // Non-empty on purpose: the last step has to write the empty text itself.
        std::string next = "x";
        ASSERT_EQ(current->NextOfClass(next), 0) << current->LastErrorMessage;
        walk.push_back(next);
        if (next.empty()) break;
        made.push_back(std::make_unique<TestProxy>("ColorLed", next));
        current = made.back().get();
    }
    EXPECT_EQ(walk, (std::vector<std::string>{kLamp + ".colorLed2", kHubLamp + ".colorLed1",
                                              kHubLamp + ".colorLed2", ""}));

    std::string modules;
    ASSERT_EQ(module.NextOfClass(modules), 0);
    EXPECT_EQ(modules, kHub + ".module");
}

TEST_F(CoreFunction, NextOfClassReportsAndKeepsTheTextOnFailure) {
    // With exceptions off the code is returned, so the text left in next can be checked after each
    // failure.
    DisableExceptions();
    std::string next = "kept";
    EXPECT_EQ(absent.NextOfClass(next), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(next, "kept");
    EXPECT_EQ(absent.LastErrorType, ZAPI_FUNCTION_NOT_FOUND);

    // The first failure came from resolving the name; this one comes from the later class listing,
    // and next must survive it as well.
    zapisim::failNextCalls("zapiGetFunctionsByClass", 1, ZAPI_INVALID_ARGUMENT, "no list");
    EXPECT_EQ(led.NextOfClass(next), ZAPI_INVALID_ARGUMENT);
    EXPECT_EQ(next, "kept");
    EXPECT_EQ(led.LastErrorMessage, "no list");
}

// ---------------------------------------------------------------- errors

TEST_F(CoreFunction, ReportErrorRaisesUnlessExceptionsAreOff) {
    // The type and message are checked again after the catch, which shows that they are recorded
    // on the proxy even when the call ends by throwing.
    try {
        led.ReportError(-3, "boom");
        ADD_FAILURE() << "no exception";
    } catch (const zAPI_Exception &e) {
        EXPECT_STREQ(e.what(), "MivraApi error : boom");
        EXPECT_EQ(e.ErrorType, -3);
    }
    EXPECT_EQ(led.LastErrorType, -3);
    EXPECT_EQ(led.LastErrorMessage, "boom");

    DisableExceptions();
    EXPECT_NO_THROW(led.ReportError(-5, "quiet"));
    EXPECT_EQ(led.LastErrorType, -5);
    EXPECT_EQ(led.LastErrorMessage, "quiet");
}

// Each reporting operation on a function that does not exist, with exceptions on and off.
TEST_F(CoreFunction, ReportingOperationsRaiseOrRecordTheFailure) {
    // Putting the operations behind one signature lets both modes run the same list. An operation
    // that reports errors the same way can be added here and is then covered in both.
    const std::function<ResultCode(TestProxy &)> operations[] = {
        [](TestProxy &f) { return f.WriteAttribute("hslColor", "1"); },
        [](TestProxy &f) { return f.LoadAttributes(5); },
        [](TestProxy &f) {
            std::string next;
            return f.NextOfClass(next);
        },
    };
    for (const auto &operation : operations) {
        // A new proxy per operation, so a recorded error cannot be left over from the one before.
        TestProxy raising{"ColorLed", "ZHUELMP1-99999.colorLed1"};
        try {
            operation(raising);
            ADD_FAILURE() << "no exception";
        } catch (const zAPI_Exception &e) {
            EXPECT_EQ(e.ErrorType, ZAPI_FUNCTION_NOT_FOUND);
            EXPECT_EQ(std::string(e.what()), "MivraApi error : " + raising.LastErrorMessage);
            EXPECT_NE(raising.LastErrorMessage, "");
        }
        EXPECT_EQ(raising.LastErrorType, ZAPI_FUNCTION_NOT_FOUND);
    }
    DisableExceptions();
    for (const auto &operation : operations) {
        TestProxy quiet{"ColorLed", "ZHUELMP1-99999.colorLed1"};
        EXPECT_EQ(operation(quiet), ZAPI_FUNCTION_NOT_FOUND);
        EXPECT_EQ(quiet.LastErrorType, ZAPI_FUNCTION_NOT_FOUND);
        EXPECT_NE(quiet.LastErrorMessage, "");
    }
}

TEST_F(CoreFunction, WriteReportsAFailedRequestWithTheLibraryMessage) {
    DisableExceptions();
    // One injected failure, so the second write below succeeds and shows that the recorded error
    // describes the last failure, not the last call.
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_DEVICE_NOT_FOUND, "lamp gone");
    EXPECT_EQ(led.WriteAttribute("hslColor", "1"), ZAPI_DEVICE_NOT_FOUND);
    EXPECT_EQ(led.LastErrorType, ZAPI_DEVICE_NOT_FOUND);
    EXPECT_EQ(led.LastErrorMessage, "lamp gone");
    // A success does not clear the last error.
    EXPECT_EQ(led.WriteAttribute("hslColor", "1"), 0);
    EXPECT_EQ(led.LastErrorType, ZAPI_DEVICE_NOT_FOUND);
}

// ---------------------------------------------------------------- reachability

TEST_F(CoreFunction, IsOnlineTrustsCurrentAttributesAndElseFetches) {
    // The expiration is one tick ahead, so the attributes count as current and the answer comes
    // without any lookup or request.
    led.CacheExpiration = kStartTick + 1;
    EXPECT_TRUE(led.IsOnline());
    EXPECT_EQ(zapisim::callCount("zapiGetFunction"), 0u);
    EXPECT_TRUE(zapisim::requests(kLamp).empty());

    // Now the clock equals the expiration, which already counts as expired: attributes are current
    // only while the tick is below it. The probe fetches once but neither parses nor extends the
    // lifetime.
    zapisim::advanceClock(1);
    EXPECT_TRUE(led.IsOnline());
    EXPECT_EQ(zapisim::requests(kLamp).size(), 1u);
    EXPECT_EQ(led.CacheExpiration, kStartTick + 1);
    EXPECT_EQ(led.parseCalls, 0);
}

TEST_F(CoreFunction, IsOnlineTurnsEveryFailureIntoFalseAndRecordsNothing) {
    // Exceptions are on: nothing may be raised either.
    EXPECT_FALSE(absent.IsOnline());
    EXPECT_EQ(absent.LastErrorType, 0);

    // Covers a request that cannot be opened; the raw answer further down covers a device that
    // replies with something unreadable.
    zapisim::failNextCalls("zapiRequestOpen", 2, ZAPI_IO_ERROR, "busy");
    EXPECT_FALSE(led.IsOnline());
    zapisim::answerRaw(kLamp, "garbage");
    EXPECT_FALSE(led.IsOnline());
    EXPECT_EQ(led.LastErrorType, 0);
    EXPECT_EQ(led.LastErrorMessage, "");
}

// ---------------------------------------------------------------- attribute cache

TEST_F(CoreFunction, LoadParsesTheFunctionsMemberAndSetsTheLifetime) {
    ASSERT_EQ(zapisim::lampState(kLamp).has_value(), true);
    ASSERT_EQ(led.WriteAttribute("hslColor", "0x00FF80"), 0);
    // Moves the clock away from the start, so the expiration shows that the lifetime is counted
    // from the load: start + 2 + 5.
    zapisim::advanceClock(2);
    ASSERT_EQ(led.LoadAttributes(5), 0) << led.LastErrorMessage;
    EXPECT_EQ(led.parseCalls, 1);
    EXPECT_EQ(led.parsedName, "colorLed1");
    EXPECT_EQ(led.parsedKind, NodeKind::Struct);
    EXPECT_EQ(led.hslColor, 0x00FF80);
    EXPECT_EQ(led.CacheExpiration, kStartTick + 2 + 5);

    // The second LED of the same lamp is served by the same snapshot.
    TestProxy led2{"ColorLed", kLamp + ".colorLed2"};
    // Each proxy parses its own member, but both members come from one fetched document, so no
    // further request goes out.
    ASSERT_EQ(led2.LoadAttributes(5), 0) << led2.LastErrorMessage;
    EXPECT_EQ(led2.parsedName, "colorLed2");
    EXPECT_EQ(zapisim::requests(kLamp).size(), 2u); // the set request and one /api.json
}

// Negative validity gives an expiration in the past, as with -10, and the most negative one stops
// at 0. Wrapping below zero would instead yield a huge tick and a cache that practically never
// expires.
TEST_F(CoreFunction, LifetimeFollowsTheValidityWithoutWrapping) {
    const struct {
        int32_t validity;
        TickCount expiration;
    } cases[] = {{5, kStartTick + 5},
                 {0, kStartTick},
                 {-10, kStartTick - 10},
                 {INT32_MIN, 0},
                 {INT32_MAX, kStartTick + INT32_MAX}};
    for (const auto &c : cases) {
        ASSERT_EQ(led.LoadAttributes(c.validity), 0) << led.LastErrorMessage;
        EXPECT_EQ(led.CacheExpiration, c.expiration) << c.validity;
    }
    EXPECT_EQ(zapisim::requests(kLamp).size(), 1u); // one snapshot served them all
}

TEST_F(CoreFunction, RejectedMemberStillCountsAsALoad) {
    // The parse hook's refusal is not passed on: the load succeeds and the lifetime is set, so the
    // member is not fetched again at once.
    led.parseResult = -1;
    EXPECT_EQ(led.LoadAttributes(5), 0);
    EXPECT_EQ(led.parseCalls, 1);
    EXPECT_EQ(led.CacheExpiration, kStartTick + 5);
}

TEST_F(CoreFunction, SnapshotWithoutTheFunctionGivesMinusEight) {
    DisableExceptions();
    // Besides a plainly missing member these cover a name that differs in case, an error status
    // without a body, an array at the top and an empty object. They all end in the same code and
    // message.
    const struct {
        std::string answer;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"module\":{},\"colorLed2\":{}}"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"colorled1\":{}}"},
        {"HTTP/1.1 404 Not Found\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\n\r\n[{\"colorLed1\":{}}]"},
        {"HTTP/1.1 200 OK\r\n\r\n{}"},
    };
    for (const auto &c : cases) {
        // At an unchanged tick the earlier snapshot would be reused, as in the lifetime test, and
        // the new raw answer would not be read.
        zapisim::advanceClock(5);
        zapisim::answerRaw(kLamp, c.answer);
        // A marker to show that a failed load keeps the previous expiration.
        led.CacheExpiration = 7;
        EXPECT_EQ(led.LoadAttributes(5), kUnexpectedJson) << c.answer;
        EXPECT_EQ(led.LastErrorType, kUnexpectedJson);
        EXPECT_EQ(led.LastErrorMessage, kMissing + "colorLed1");
        EXPECT_EQ(led.CacheExpiration, 7u);
    }
    EXPECT_EQ(led.parseCalls, 0);
}

TEST_F(CoreFunction, UnreadableSnapshotIsReportedWithTheReaderMessage) {
    // The status line has the wrong HTTP version, so reading stops before the JSON and the
    // reader's own message is reported instead of the missing function text.
    zapisim::answerRaw(kLamp, "HTTP/1.0 200 OK\r\n\r\n{}");
    try {
        led.LoadAttributes(5);
        ADD_FAILURE() << "no exception";
    } catch (const zAPI_Exception &e) {
        EXPECT_EQ(e.ErrorType, kUnexpectedJson);
        EXPECT_STREQ(
            e.what(),
            "MivraApi error : unexpected JSON structure: data should start with HTTP/1.1 ");
    }
    EXPECT_EQ(led.CacheExpiration, 0u);
}

TEST_F(CoreFunction, LoadReportsAFunctionThatVanishedAfterTheFetch) {
    DisableExceptions();
    // Between the snapshot and the description of the function the library loses it.
    zapisim::beforeNextCall("zapiRequestWrite", [] {
        // Arming this from inside the request matters: resolving the device also describes the
        // function, so a failure set up beforehand would hit that step and no snapshot would be
        // fetched.
        zapisim::failNextCalls("zapiGetFunctionInfo", 1, ZAPI_FUNCTION_NOT_FOUND, "unplugged");
    });
    EXPECT_EQ(led.LoadAttributes(5), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(led.LastErrorMessage, "unplugged");
    EXPECT_EQ(led.parseCalls, 0);
    EXPECT_EQ(led.CacheExpiration, 0u);
}

} // namespace
