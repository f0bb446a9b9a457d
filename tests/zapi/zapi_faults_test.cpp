// Injected faults, raw answers, latency, time-outs, the manual clock and the call traces.
#include <set>

#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Tests the controls of the simulated bus that make calls fail, delay or replace answers, move the
// clock and record what was called. Send starts a request and Drain collects whatever can be read
// at that moment, so a test can change the clock or the devices between the two. Faults and
// devices are set up on the simulator first, then observed through the ordinary C functions.
// Several tests rely on unplugging being queued: it takes effect at the next zapiUpdateDeviceList.
class ZapiFaults : public ZapiTest {
protected:
    // Opens and writes "GET /api.json" on a lamp directly on the bus.
    static void Send(zapiRequestHandle &h, const std::string &serial = "ZHUELMP1-00A1F") {
        ErrBuf err;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(zapiRequestOpen(&h, serial.c_str(), err.text), 0) << err.str();
        // The blank line at the end completes the request, so the answer can begin without another
        // write.
        const std::string text = "GET /api.json HTTP/1.1\r\n\r\n";
        ASSERT_EQ(zapiRequestWrite(&h, text.data(), int32_t(text.size()), err.text), 0);
    }
    // Reads everything available now.
    static int32_t Drain(zapiRequestHandle &h, std::string &got, ErrBuf &err) {
        char buf[ZAPI_READ_MAX];
        for (;;) {
            const int32_t n = zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err.text);
            // 0 means nothing is available now, not that the answer has ended; zapiRequestEOF
            // tells the two apart. On an error, got keeps the bytes read before it.
            if (n <= 0) return n;
            // Appended by length, so NUL bytes in an answer survive.
            got.append(buf, size_t(n));
        }
    }
};

TEST_F(ZapiFaults, FailNextCallsFailsExactlyThatManyCallsWithCodeAndMessage) {
    Start();
    // With a count of 2, the first two lookups fail and the third finds the module.
    zapisim::failNextCalls("zapiGetFunction", 2, ZAPI_IO_ERROR, "bus on fire");
    ErrBuf err;
    EXPECT_RESULT(zapiGetFunction("Module", "desk", err.text), ZAPI_IO_ERROR);
    EXPECT_EQ(err.str(), "bus on fire");
    EXPECT_RESULT(zapiGetFunction("Module", "desk", err.text), ZAPI_IO_ERROR);
    EXPECT_GT(zapiGetFunction("Module", "desk", err.text), 0);
    // Works on a function that cannot fail otherwise, and on one without errmsg.
    zapisim::failNextCalls("zapiRegisterDeviceArrivalCallback", 1, ZAPI_INVALID_ARGUMENT, "no");
    EXPECT_RESULT(zapiRegisterDeviceArrivalCallback(nullptr), ZAPI_INVALID_ARGUMENT);
    zapisim::failNextCalls("zapiRequestClose", 1, ZAPI_IO_ERROR, "stuck");
    zapiRequestHandle h;
    Send(h);
    EXPECT_RESULT(zapiRequestClose(&h), ZAPI_IO_ERROR);
    // The injected failure left the request open, so it can still be closed.
    EXPECT_EQ(zapiRequestClose(&h), 0);
    // Before initialisation too: the injected failure comes first.
    zapisim::reset();
    zapisim::failNextCalls("zapiInitAPI", 1, ZAPI_CONFIG_ERROR, "broken");
    EXPECT_RESULT(zapiInitAPI(0, err.text), ZAPI_CONFIG_ERROR);
    EXPECT_EQ(err.str(), "broken");
    // The single failure is used up, so the same call now initialises the library.
    EXPECT_EQ(zapiInitAPI(0, err.text), 0);
    // Without an error string to fill, a refused control throws; the overload that takes one
    // returns false instead.
    EXPECT_THROW(zapisim::failNextCalls("zapiNoSuchCall", 1, -1, ""), std::invalid_argument);
}

// A refused fault or hook says why, in the same way as every other control, and is not set.
TEST_F(ZapiFaults, RefusedFaultsAndHooksSayWhyAndChangeNothing) {
    Start();
    std::string error;
    EXPECT_FALSE(zapisim::failNextCalls("zapiNoSuchCall", 1, -1, "", error));
    EXPECT_EQ(error, "zapisim: 'zapiNoSuchCall' is not one of the 25 zapi functions");
    // Emptied before each refusal so that an old text cannot satisfy the next comparison.
    error.clear();
    EXPECT_FALSE(zapisim::failNextCalls("zapiGetTickCount", 1, -1, "", error));
    EXPECT_EQ(error, "zapisim: zapiGetTickCount has no way to fail");
    error.clear();
    bool ran = false;
    EXPECT_FALSE(zapisim::beforeNextCall(
        "zapiSleeps", [&] { ran = true; }, error));
    EXPECT_EQ(error, "zapisim: 'zapiSleeps' is not one of the 25 zapi functions");
    EXPECT_THROW(zapisim::beforeNextCall("zapiSleeps", [&] { ran = true; }), std::invalid_argument);

    ErrBuf err;
    // Would run the hook if the misspelt name had been matched to zapiSleep.
    EXPECT_RESULT(zapiSleep(0, err.text), ZAPI_SUCCESS);
    EXPECT_FALSE(ran);
    // The earlier refusals do not stop a valid fault from being set: it fails one call and the
    // next succeeds.
    ASSERT_TRUE(zapisim::failNextCalls("zapiSleep", 1, ZAPI_IO_ERROR, "once", error)) << error;
    EXPECT_RESULT(zapiSleep(0, err.text), ZAPI_IO_ERROR);
    EXPECT_RESULT(zapiSleep(0, err.text), ZAPI_SUCCESS);
}

// The list of the 25 names that the controls take is the list the calls are traced under.
TEST_F(ZapiFaults, TheListedFunctionsAreTheOnesTheControlsTakeAndTheTracesName) {
    // A set drops duplicates, so a size of 25 also proves that the names differ.
    const std::set<std::string> listed(std::begin(zapisim::kZapiFunctions),
                                       std::end(zapisim::kZapiFunctions));
    EXPECT_EQ(listed.size(), 25u);
    std::string error;
    for (const std::string name : zapisim::kZapiFunctions) {
        // The hooks do nothing and stay armed until the calls below use them.
        EXPECT_TRUE(zapisim::beforeNextCall(
            name, [] {}, error))
            << name << ": " << error;
        // A count of 0 clears: accepted for every name that can fail at all.
        EXPECT_EQ(zapisim::failNextCalls(name, 0, ZAPI_IO_ERROR, "", error),
                  name != "zapiGetTickCount")
            << name;
    }
    Start();
    ErrBuf err;
    ASSERT_EQ(zapiUpdateDeviceList(err.text), 0) << err.str();
    zapiRequestHandle h;
    Send(h);
    std::string got;
    // The result is ignored; the calls are made only to fill the trace.
    Drain(h, got, err);
    zapiRequestEOF(&h, err.text);
    zapiRequestClose(&h);
    zapiGetTickCount();
    const auto traced = zapisim::calls();
    ASSERT_FALSE(traced.empty());
    // Checks one direction only: every traced name is listed, but not every listed function has to
    // be called here.
    for (const zapisim::CallRecord &call : traced)
        EXPECT_EQ(listed.count(call.function), 1u) << call.function;
}

TEST_F(ZapiFaults, BeforeNextCallRunsOnceAfterTheCallIsTraced) {
    Start();
    int runs = 0;
    size_t tracedBefore = 0;
    zapisim::beforeNextCall("zapiGetFunction", [&] {
        ++runs;
        // Already 1 inside the hook, because the call is recorded before the hook runs.
        tracedBefore = zapisim::callCount("zapiGetFunction");
        // The hook may change the bus and call zapi.
        std::string error;
        EXPECT_TRUE(zapisim::unplug("ZHUELMP1-00A1F", error));
        ErrBuf err;
        // Applies the queued unplug while the outer lookup is still waiting to do its work.
        EXPECT_EQ(zapiUpdateDeviceList(err.text), 0);
    });
    // The lookup goes on after the hook and no longer finds the module, which left with the lamp.
    EXPECT_RESULT(Fn("Module", "desk"), ZAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(tracedBefore, 1u);
    Fn("Module", "desk");
    EXPECT_EQ(runs, 1);
}

TEST_F(ZapiFaults, StallTimesOutFiveSecondsAfterTheRequest) {
    // The request is sent at 1000, so it is still waiting at 5999 and times out at exactly 6000.
    zapisim::useManualClock(1000);
    Start();
    zapisim::injectRequestFault("ZHUELMP1-00A1F", zapisim::RequestFault::Stall);
    zapiRequestHandle h;
    Send(h);
    ErrBuf err;
    char buf[ZAPI_READ_MAX];
    EXPECT_EQ(zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err.text), 0);
    zapisim::advanceClock(4999);
    EXPECT_EQ(zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err.text), 0);
    // A stalled answer is not a finished one, so a caller that waits only for the end would never
    // see it.
    EXPECT_EQ(zapiRequestEOF(&h, err.text), 0);
    zapisim::advanceClock(1);
    EXPECT_RESULT(zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err.text), ZAPI_TIMEOUT);
    EXPECT_NE(err.str().find("5000 ms"), std::string::npos) << err.str();
    zapiRequestClose(&h);
    // Only the next request: the following one is answered.
    EXPECT_NE(Get("ZHUELMP1-00A1F", "/api.json").find("200 OK"), std::string::npos);
}

TEST_F(ZapiFaults, FailAfterBytesSendsThemThenFails) {
    Start();
    // The 600 bytes arrive first and the error follows on a later read, which is why Drain returns
    // the error with the data already collected.
    zapisim::injectRequestFault("ZHUELMP1-00A1F", zapisim::RequestFault::FailAfterBytes, 600);
    zapiRequestHandle h;
    Send(h);
    ErrBuf err;
    std::string got;
    EXPECT_RESULT(Drain(h, got, err), ZAPI_IO_ERROR);
    EXPECT_EQ(got.size(), 600u);
    // A broken answer never counts as complete.
    EXPECT_EQ(zapiRequestEOF(&h, err.text), 0);
    zapiRequestClose(&h);
    // Only the request fails; unlike Vanish, this fault leaves the device on the bus.
    EXPECT_TRUE(zapisim::lampState("ZHUELMP1-00A1F")->plugged);
}

TEST_F(ZapiFaults, VanishSendsThenUnplugsTheDeviceBehindTheHub) {
    Start();
    ErrBuf err;
    ASSERT_EQ(zapiUpdateDeviceList(err.text), 0);
    // Ten bytes cut the status line short after "HTTP/1.1 2".
    zapisim::injectRequestFault("ZHUELMP1-00B2C", zapisim::RequestFault::Vanish, 10);
    std::string answer;
    EXPECT_RESULT(RoundTrip("ZHUELMP1-00B2C", "GET /api.json HTTP/1.1\r\n\r\n", answer),
                  ZAPI_IO_ERROR);
    EXPECT_EQ(answer, "HTTP/1.1 2");
    // The removal is queued: it takes effect at the next update, the hub stays.
    EXPECT_TRUE(zapisim::lampState("ZHUELMP1-00B2C")->plugged);
    zapiRequestHandle h;
    EXPECT_EQ(zapiRequestOpen(&h, "ZHUBHUB1-0001C", err.text), 0); // the hub is still there
    zapiRequestClose(&h);
    ASSERT_EQ(zapiUpdateDeviceList(err.text), 0);
    EXPECT_FALSE(zapisim::lampState("ZHUELMP1-00B2C")->plugged);
    EXPECT_EQ(zapisim::pluggedSerials(),
              (std::vector<std::string>{"ZHUELMP1-00A1F", "ZHUBHUB1-0001C"}));
}

TEST_F(ZapiFaults, UnplugDuringARequestFailsItsReads) {
    zapisim::useManualClock(1000);
    Start();
    // The manual clock stands still, so the answer remains 10 ms away and the request is still
    // open when the lamp is unplugged.
    zapisim::setLatency("ZHUELMP1-00A1F", 10, 0);
    zapiRequestHandle h;
    Send(h);
    std::string error;
    ASSERT_TRUE(zapisim::unplug("ZHUELMP1-00A1F", error));
    ErrBuf err;
    ASSERT_EQ(zapiUpdateDeviceList(err.text), 0);
    char buf[ZAPI_READ_MAX];
    // Without the unplug this read would return 0, as nothing is due yet.
    EXPECT_RESULT(zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err.text), ZAPI_IO_ERROR);
    EXPECT_RESULT(zapiRequestWrite(&h, "x", 1, err.text), ZAPI_IO_ERROR);
    // Closing works even though the device is gone, so the handle can still be released.
    EXPECT_EQ(zapiRequestClose(&h), 0);
}

TEST_F(ZapiFaults, RawAnswersAreSentByteForByteNulsIncluded) {
    Start();
    // The length is given because a string built from the bare literal would end before the NUL,
    // after 24 bytes.
    const std::string raw("HTTP/1.1 200 OK\r\n\r\n{\"a\":\0\"b\"}", 27);
    zapisim::answerRaw("ZHUELMP1-00A1F", raw, 2);
    std::string answer;
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F", "GET /api.json HTTP/1.1\r\n\r\n", answer), 0);
    EXPECT_EQ(answer, raw);
    // The second and last raw answer. The request asks for a colour change, which the lamp must
    // not carry out.
    ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F", "GET /api/colorLed1/hslColor?hslColor=0 HTTP/1.1\r\n\r\n",
                        answer),
              0);
    EXPECT_EQ(answer, raw);
    EXPECT_NE(zapisim::lampState("ZHUELMP1-00A1F")->led[0].hslColor, 0); // not handled
    // The count of 2 is used up, so the lamp answers for itself again.
    EXPECT_NE(Get("ZHUELMP1-00A1F", "/api.json"), raw);
    // Forever until cleared; huge answers come in 512-byte pieces.
    const std::string huge = "HTTP/1.1 200 OK\r\n\r\n[" + std::string(100000, '1') + "]";
    zapisim::answerRaw("ZHUELMP1-00A1F", huge, -1);
    for (int i = 0; i < 3; ++i) {
        int pieces = 0;
        ASSERT_EQ(RoundTrip("ZHUELMP1-00A1F", "GET /api.json HTTP/1.1\r\n\r\n", answer, &pieces),
                  0);
        EXPECT_EQ(answer, huge);
        // Rounded up: 100021 bytes fill 195 pieces of 512, and the remaining 181 need one more, so
        // 196.
        EXPECT_EQ(pieces, int((huge.size() + 511) / 512));
    }
    zapisim::clearRawAnswers("ZHUELMP1-00A1F");
    EXPECT_NE(Get("ZHUELMP1-00A1F", "/api.json"), huge);
}

TEST_F(ZapiFaults, LatencyModelOnTheLibraryClock) {
    zapisim::useManualClock(1000);
    Start();
    zapisim::setLatency("ZHUELMP1-00A1F", 20, 100); // first byte after 20 ms, then 100 bytes/ms
    zapiRequestHandle h;
    Send(h);
    ErrBuf err;
    std::string got;
    EXPECT_EQ(Drain(h, got, err), 0);
    EXPECT_TRUE(got.empty());
    zapisim::advanceClock(19);
    // At 1019 the first byte is still 1 ms away. At 1020 the first 100 bytes are there, and no
    // more until the clock moves.
    EXPECT_EQ(Drain(h, got, err), 0);
    EXPECT_TRUE(got.empty());
    zapisim::advanceClock(1);
    EXPECT_EQ(Drain(h, got, err), 0);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_EQ(zapiRequestEOF(&h, err.text), 0);
    // zapiSleep advances the manual clock.
    for (int i = 0; i < 1000 && zapiRequestEOF(&h, err.text) == 0; ++i) {
        // Read before sleeping, so each round takes the 100 bytes that became due in the last
        // millisecond. The end is reported only once everything has been read.
        EXPECT_EQ(Drain(h, got, err), 0);
        // The loop stops after 1000 rounds, so an answer that never ends fails the check below
        // instead of hanging the test.
        ASSERT_EQ(zapiSleep(1, err.text), 0);
    }
    EXPECT_EQ(zapiRequestEOF(&h, err.text), 1);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    zapiRequestClose(&h);
}

TEST_F(ZapiFaults, ManualAndRealClock) {
    // The manual times used here are only in the thousands, so a reading above this bound must
    // come from the real clock.
    EXPECT_GT(zapiGetTickCount(), 1000000u); // real clock, no initialisation needed
    const uint64_t a = zapiGetTickCount();
    // Equality is allowed because both readings can fall within the same tick.
    EXPECT_GE(zapiGetTickCount(), a);
    zapisim::useManualClock(5000);
    EXPECT_EQ(zapiGetTickCount(), 5000u);
    zapisim::advanceClock(7);
    EXPECT_EQ(zapiGetTickCount(), 5007u);
    Start();
    ErrBuf err;
    ASSERT_EQ(zapiSleep(25, err.text), 0);
    // 5007 plus the 25 ms slept; initialising the library did not reset the manual clock.
    EXPECT_EQ(zapiGetTickCount(), 5032u);
    EXPECT_RESULT(zapiSleep(-1, err.text), ZAPI_INVALID_ARGUMENT);
    zapisim::useRealClock();
    EXPECT_GT(zapiGetTickCount(), 1000000u);
}

TEST_F(ZapiFaults, TracesRecordCallsWithTheirTextArguments) {
    Start();
    // Drops what Start recorded, so that exactly the two calls below are counted.
    zapisim::clearTraces();
    Fn("Module", "ZHUELMP1-00001.module");
    ErrBuf err;
    zapiSleep(1, err.text);
    const auto calls = zapisim::calls();
    // An ASSERT, because the entries are indexed next.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "zapiGetFunction");
    EXPECT_EQ(calls[0].detail, "Module ZHUELMP1-00001.module");
    EXPECT_EQ(calls[1].detail, "1");
    EXPECT_EQ(zapisim::callCount("zapiGetFunction"), 1u);
    Get("ZHUELMP1-00A1F", "/api.json");
    // Requests are kept per device, with the full text that was written, apart from the list of
    // calls.
    EXPECT_EQ(zapisim::requests("ZHUELMP1-00A1F"),
              std::vector<std::string>{"GET /api.json HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 1u);
    zapisim::clearTraces();
    EXPECT_TRUE(zapisim::calls().empty());
    EXPECT_TRUE(zapisim::requests("ZHUELMP1-00A1F").empty());
}

TEST_F(ZapiFaults, ResetRestoresAPristineState) {
    // Each setting made before the reset would show up in a check after it: the clock, the failure
    // count, the latency, the lock and the plugged devices.
    zapisim::useManualClock(1);
    Start();
    zapisim::failNextCalls("zapiGetFunction", 5, ZAPI_IO_ERROR, "x");
    zapisim::setLatency("ZHUELMP1-00A1F", 1000, 0);
    ErrBuf err;
    zapiLockDeviceCallBack(err.text);
    zapisim::reset();
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);
    EXPECT_TRUE(zapisim::pluggedSerials().empty());
    EXPECT_TRUE(zapisim::calls().empty());
    EXPECT_GT(zapiGetTickCount(), 1000000u);
    // An injected failure comes before the initialisation check, so this code also shows that the
    // five pending failures are gone.
    EXPECT_RESULT(zapiGetFunction("Module", "desk", err.text), ZAPI_NOT_INITIALIZED);
    Start();
    EXPECT_GT(Fn("Module", "desk"), 0);
    std::string answer;
    // Start and the lookup are cleared away, so the zapiSleep count below covers only the round
    // trip.
    zapisim::clearTraces();
    EXPECT_EQ(RoundTrip("ZHUELMP1-00A1F", "GET /api.json HTTP/1.1\r\n\r\n", answer), 0);
    EXPECT_EQ(zapisim::callCount("zapiSleep"), 0u); // no latency left: all at once
}

} // namespace
