// No exception crosses the C functions: a throwing test hook or caller's callback becomes
// ZAPI_INTERNAL_ERROR with a message, and the bus stays usable.
#include <new>
#include <stdexcept>

#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Exercises the C API with hooks and callbacks that throw, and checks that the caller gets an
// error code and a text instead of an exception. The callbacks are plain functions, so they share
// state through the globals here: each records its call and then throws if throwFrom names it. The
// fixture resets that state before each test, and ExpectUsable is the common check that the bus
// still works afterwards. One test runs a table of entry points with a throwing hook; the others
// cover exception types, throwing callbacks and calls made from inside a callback.
std::vector<std::string> logLines;
int arrivals = 0, removals = 0, values = 0;
// Compared by content, not by pointer. A text that matches none of the four names lets every
// callback return normally.
const char *throwFrom = ""; // which callback throws: "arrival", "removal", "value", "log"

void ZAPI_CALL OnLog(const char *line) {
    // Stored before the throw, so the line is kept even when the receiver fails.
    logLines.push_back(line);
    if (std::string(throwFrom) == "log") throw std::runtime_error("log receiver broke");
}
void ZAPI_CALL OnArrival(zapiDeviceDescriptor) {
    // Counted before the throw, so the total shows how many deliveries were tried, not how many
    // succeeded.
    ++arrivals;
    if (std::string(throwFrom) == "arrival") throw std::runtime_error("arrival handler broke");
}
void ZAPI_CALL OnRemoval(zapiDeviceDescriptor device) {
    ++removals;
    // The removed device still answers inside its callback, also when the callback throws.
    unsigned char info[ZAPI_DEVINFO_SIZE];
    // An EXPECT rather than an ASSERT: a failed check must not return early and skip the throw
    // below.
    EXPECT_EQ(zapiGetDeviceInfo(device, info, nullptr), 0);
    // An int has no what(), so only a catch-all handler in the library can stop it.
    if (std::string(throwFrom) == "removal") throw 42; // not even a std::exception
}
void ZAPI_CALL OnValue(zapiFunctionDescriptor, const char *) {
    ++values;
    if (std::string(throwFrom) == "value") throw std::bad_alloc();
}

class ZapiExceptions : public ZapiTest {
protected:
    void SetUp() override {
        // The base fixture goes first; the globals outlive a single test and would otherwise carry
        // counts and a throwing callback into the next one.
        ZapiTest::SetUp();
        logLines.clear();
        arrivals = removals = values = 0;
        throwFrom = "";
    }
    // The bus answers as before: a lookup, a request, the locks released.
    void ExpectUsable(const std::string &what) {
        EXPECT_GT(Fn("Module", "desk"), 0) << what;
        // This lamp sits behind the hub, so both must be plugged in when the check runs.
        EXPECT_NE(Get("ZHUELMP1-00B2C", "/api.json").find("200 OK"), std::string::npos) << what;
        // A depth above 0 would mean that a call left by an exception kept its lock.
        EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0) << what;
        EXPECT_EQ(zapisim::functionCallbackLockDepth(), 0) << what;
    }
};

// One row of the table: how to call a function with an open request and an error buffer, and where
// its failure text is to be found.
struct EntryPoint {
    const char *name;
    std::function<int32_t(zapiRequestHandle &, char *)> call;
    bool hasErrmsg = true;
    // Needed where success leaves something behind, as a lock does. It stays empty for the other
    // rows and is tested before use.
    std::function<void()> undo = {}; // of the call that works
};

// Each row is called twice: first with a hook that throws, then without, to show that the failure
// left the function working.
TEST_F(ZapiExceptions, AThrowingHookGivesAnInternalErrorWithItsMessage) {
    const std::vector<EntryPoint> table = {
        {"zapiInitAPI", [](auto &, char *e) { return zapiInitAPI(0, e); }},
        {"zapiRegisterHub", [](auto &, char *e) { return zapiRegisterHub("usb", e); }},
        {"zapiRegisterLogFunction", [](auto &, char *) { return zapiRegisterLogFunction(OnLog); },
         false},
        {"zapiRegisterDeviceArrivalCallback",
         [](auto &, char *) { return zapiRegisterDeviceArrivalCallback(nullptr); }, false},
        {"zapiRegisterDeviceRemovalCallback",
         [](auto &, char *) { return zapiRegisterDeviceRemovalCallback(nullptr); }, false},
        {"zapiRegisterDeviceChangeCallback",
         [](auto &, char *) { return zapiRegisterDeviceChangeCallback(nullptr); }, false},
        {"zapiRegisterFunctionUpdateCallback",
         [](auto &, char *) { return zapiRegisterFunctionUpdateCallback(nullptr); }, false},
        {"zapiUpdateDeviceList", [](auto &, char *e) { return zapiUpdateDeviceList(e); }},
        {"zapiHandleEvents", [](auto &, char *e) { return zapiHandleEvents(e); }},
        {"zapiSleep", [](auto &, char *e) { return zapiSleep(0, e); }},
        {"zapiLockDeviceCallBack", [](auto &, char *e) { return zapiLockDeviceCallBack(e); }, true,
         [] { zapiUnlockDeviceCallBack(nullptr); }},
        {"zapiUnlockDeviceCallBack", [](auto &, char *e) { return zapiUnlockDeviceCallBack(e); }},
        {"zapiLockFunctionCallBack", [](auto &, char *e) { return zapiLockFunctionCallBack(e); },
         true, [] { zapiUnlockFunctionCallBack(nullptr); }},
        {"zapiUnlockFunctionCallBack",
         [](auto &, char *e) { return zapiUnlockFunctionCallBack(e); }},
        {"zapiGetDeviceInfo",
         [](auto &, char *e) {
             unsigned char info[ZAPI_DEVINFO_SIZE];
             return zapiGetDeviceInfo(1, info, e);
         }},
        {"zapiGetFunction", [](auto &, char *e) { return zapiGetFunction("Module", "desk", e); }},
        {"zapiGetFunctionsByClass",
         [](auto &, char *e) {
             int32_t needed = 0;
             return zapiGetFunctionsByClass("Module", 0, nullptr, 0, &needed, e);
         }},
        {"zapiGetFunctionInfo",
         [](auto &, char *e) {
             return zapiGetFunctionInfo(1, nullptr, nullptr, nullptr, nullptr, nullptr, e);
         }},
        {"zapiGetDevicePath",
         [](auto &, char *e) {
             char root[ZAPI_ROOTDEVICE_SIZE];
             int32_t needed = 0;
             return zapiGetDevicePath(1, root, nullptr, 0, &needed, e);
         }},
        {"zapiRequestOpen",
         [](zapiRequestHandle &, char *e) {
             zapiRequestHandle other;
             return zapiRequestOpen(&other, "ZHUELMP1-00A1F", e);
         }},
        {"zapiRequestWrite",
         [](zapiRequestHandle &h, char *e) { return zapiRequestWrite(&h, "GET", 3, e); }},
        {"zapiRequestReadNonBlock",
         [](zapiRequestHandle &h, char *e) {
             char buf[ZAPI_READ_MAX];
             return zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, e);
         }},
        {"zapiRequestEOF", [](zapiRequestHandle &h, char *e) { return zapiRequestEOF(&h, e); }},
        {"zapiRequestClose", [](zapiRequestHandle &h, char *) { return zapiRequestClose(&h); },
         false},
    };
    // 24 rows and zapiGetTickCount make up the 25 functions, so a row lost or added by mistake
    // stops the test here.
    ASSERT_EQ(table.size(), 24u); // all but zapiGetTickCount, which has its own test
    Start();
    ErrBuf err;
    ASSERT_EQ(zapiUpdateDeviceList(err.text), 0);
    // The rows without an errmsg parameter can be checked only through this receiver.
    zapiRegisterLogFunction(OnLog);
    for (const EntryPoint &entry : table) {
        zapiRequestHandle h;
        // Opened anew for each row, because the write, read and close rows use up or change the
        // request.
        ASSERT_EQ(zapiRequestOpen(&h, "ZHUELMP1-00A1F", err.text), 0) << err.str();
        logLines.clear();
        // Armed only after the open above; otherwise the zapiRequestOpen row would fire the hook
        // during its own setup.
        zapisim::beforeNextCall(entry.name, [] { throw std::runtime_error("hook on fire"); });
        err.clear();
        // Stays 0 if an exception does escape, so the result check fails as well.
        int32_t result = 0;
        EXPECT_NO_THROW(result = entry.call(h, err.text)) << entry.name;
        EXPECT_RESULT(result, ZAPI_INTERNAL_ERROR) << entry.name;
        // The reason goes to errmsg, or to the log where there is none.
        const std::string reason = entry.hasErrmsg    ? err.str()
                                   : logLines.empty() ? std::string()
                                                      : logLines.back();
        // For rows without errmsg the text is the last log line, or an empty string if nothing was
        // logged, which fails here instead of calling back() on an empty vector.
        EXPECT_NE(reason.find("hook on fire"), std::string::npos) << entry.name << ": " << reason;
        EXPECT_NE(reason.find(entry.name), std::string::npos) << entry.name << ": " << reason;
        EXPECT_TRUE(err.untouchedTail()) << entry.name;
        // The call did nothing else, and works again.
        EXPECT_NE(entry.call(h, err.text), ZAPI_INTERNAL_ERROR) << entry.name;
        // The first call threw before it took a lock and the second took one, so a single undo
        // brings the depth back to 0 before ExpectUsable looks.
        if (entry.undo) entry.undo();
        ExpectUsable(entry.name);
        // In the zapiRequestClose row the request is closed already, so the result is not checked.
        zapiRequestClose(&h);
        // Registered again so that the next row does not depend on what this one did to the
        // receiver.
        zapiRegisterLogFunction(OnLog);
    }
}

TEST_F(ZapiExceptions, AnyKindOfExceptionIsCaughtAndTheTickCountStillAnswers) {
    Start();
    ErrBuf err;
    zapisim::beforeNextCall("zapiGetFunction", [] { throw std::bad_alloc(); });
    EXPECT_RESULT(zapiGetFunction("Module", "desk", err.text), ZAPI_INTERNAL_ERROR);
    EXPECT_NE(err.str().find("internal error in zapiGetFunction"), std::string::npos) << err.str();
    zapisim::beforeNextCall("zapiGetFunction", [] { throw 7; });
    // With no error buffer the code alone has to report the failure.
    EXPECT_RESULT(zapiGetFunction("Module", "desk", nullptr), ZAPI_INTERNAL_ERROR);
    // Both hooks were used up by the calls they broke, so this lookup succeeds.
    EXPECT_GT(zapiGetFunction("Module", "desk", err.text), 0) << "a hook left over";
    // An out-of-range lookup inside the library, as .at() would throw.
    zapisim::beforeNextCall("zapiGetFunctionInfo", [] { std::string().at(1); });
    EXPECT_RESULT(zapiGetFunctionInfo(1, nullptr, nullptr, nullptr, nullptr, nullptr, err.text),
                  ZAPI_INTERNAL_ERROR);

    zapisim::useManualClock(5000);
    zapisim::beforeNextCall("zapiGetTickCount", [] { throw std::runtime_error("tick"); });
    uint64_t tick = 0;
    // The function returns a plain tick value with no room for an error code, so the exception is
    // swallowed and the time is still returned.
    EXPECT_NO_THROW(tick = zapiGetTickCount());
    EXPECT_EQ(tick, 5000u);
    EXPECT_EQ(zapiGetTickCount(), 5000u);
    ExpectUsable("after");
}

// The steps build on each other: three devices arrive, the hub and its lamp leave, values are
// reported, and the two devices come back. The order and the running counters belong together.
TEST_F(ZapiExceptions, AThrowingCallbackIsDroppedTheWorkIsDoneAndTheCallSaysSo) {
    Start();
    zapiRegisterLogFunction(OnLog);
    zapiRegisterDeviceArrivalCallback(OnArrival);
    zapiRegisterDeviceRemovalCallback(OnRemoval);
    zapiRegisterFunctionUpdateCallback(OnValue);
    ErrBuf err;

    throwFrom = "arrival";
    EXPECT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_INTERNAL_ERROR);
    EXPECT_NE(err.str().find("zapiUpdateDeviceList: the device arrival callback threw"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("arrival handler broke"), std::string::npos) << err.str();
    EXPECT_EQ(arrivals, 3); // every arrival was still delivered
    EXPECT_EQ(zapisim::deviceCallbackLockDepth(), 0);
    // OnArrival would still throw, so a 0 also shows that no arrival is delivered a second time.
    EXPECT_EQ(zapiUpdateDeviceList(err.text), 0); // nothing left over

    throwFrom = "removal";
    std::string error;
    ASSERT_TRUE(zapisim::unplug("ZHUBHUB1-0001C", error));
    // Emptied so that the text checked below can only come from this call.
    err.clear();
    EXPECT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_INTERNAL_ERROR);
    EXPECT_NE(err.str().find("device removal callback"), std::string::npos) << err.str();
    EXPECT_EQ(removals, 2); // the lamp behind the hub, then the hub
    // Of three devices, two went with the hub, although the callback threw for both.
    EXPECT_EQ(zapisim::pluggedSerials(), std::vector<std::string>{"ZHUELMP1-00A1F"});
    EXPECT_RESULT(zapiGetFunction("Module", "ZHUBHUB1-0001C", err.text), ZAPI_FUNCTION_NOT_FOUND);

    throwFrom = "value";
    ASSERT_TRUE(zapisim::notifyValue("ZHUELMP1-00A1F.colorLed1", "FF0000", error));
    ASSERT_TRUE(zapisim::notifyValue("ZHUELMP1-00A1F.colorLed2", "00FF00", error));
    // Both values wait until this call. The throw on the first does not stop the second, hence the
    // count of 2 below.
    EXPECT_RESULT(zapiHandleEvents(err.text), ZAPI_INTERNAL_ERROR);
    EXPECT_NE(err.str().find("function value callback"), std::string::npos) << err.str();
    EXPECT_EQ(values, 2);
    EXPECT_EQ(zapisim::functionCallbackLockDepth(), 0);
    // The callback is still set to throw, so a 0 means the queue is empty.
    EXPECT_EQ(zapiHandleEvents(err.text), 0);

    // A log receiver that throws: the device still arrives.
    throwFrom = "log";
    // The hub is plugged first because the lamp below names it as the device it hangs on.
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""}, error));
    ASSERT_TRUE(
        zapisim::plug({zapisim::DeviceKind::Lamp, "ZHUELMP1-00B2C", "", "ZHUBHUB1-0001C"}, error));
    err.clear();
    EXPECT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_INTERNAL_ERROR);
    EXPECT_NE(err.str().find("log callback threw"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("log receiver broke"), std::string::npos) << err.str();
    // The 3 arrivals from the start plus the hub and the lamp that came back.
    EXPECT_EQ(arrivals, 5);

    // The callbacks stay registered, so throwing has to be switched off before the bus is checked.
    throwFrom = "";
    ExpectUsable("after the callbacks threw");
}

TEST_F(ZapiExceptions, ACallThatReentersReportsOnlyWhatItsOwnCallbacksThrew) {
    Start();
    // Static because the callback must convert to a plain function pointer and so cannot capture a
    // local. It is set again below since a static keeps its value if the test is repeated.
    static int innerResult = 1;
    innerResult = 1;
    // The arrival callback calls in and then throws: the inner call is clean, the outer not.
    zapiRegisterDeviceArrivalCallback([](zapiDeviceDescriptor) {
        ErrBuf inner;
        // Runs once per arriving device. From the second arrival on, an exception is already noted
        // for the outer call, and this lookup must not report it as its own.
        innerResult = zapiGetFunction("Module", "desk", inner.text);
        throw std::runtime_error("after the lookup");
    });
    ErrBuf err;
    EXPECT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_INTERNAL_ERROR);
    EXPECT_GT(innerResult, 0);
    EXPECT_NE(err.str().find("after the lookup"), std::string::npos) << err.str();
    zapiRegisterDeviceArrivalCallback(nullptr);
}

} // namespace
