// The time spent inside the functions, as benchmarks read it: nothing while off, at least
// the call's own wait while on, and a call made inside another counted once.
#include <chrono>

#include "zapi_test_util.h"

namespace {

using zapitest::ErrBuf;

class CallTime : public zapitest::ZapiTest {
protected:
    void TearDown() override {
        zapisim::timeCalls(false);
        ZapiTest::TearDown();
    }
};

// A plug callback that waits inside the library, nested in zapiUpdateDeviceList.
void WaitInside(zapiDeviceDescriptor) {
    ErrBuf err;
    zapiSleep(20, err.text);
}

TEST_F(CallTime, CountsOnlyWhileOnAndNestedCallsOnce) {
    Start({{zapisim::DeviceKind::Lamp, "ZHUELMP1-00001", "", ""}});
    ErrBuf err;
    const uint64_t before = zapisim::nanosecondsInCalls();
    ASSERT_EQ(zapiSleep(5, err.text), ZAPI_SUCCESS) << err.str();
    EXPECT_EQ(zapisim::nanosecondsInCalls(), before) << "counted while off";

    zapisim::timeCalls(true);
    ASSERT_EQ(zapiSleep(5, err.text), ZAPI_SUCCESS) << err.str();
    const uint64_t slept = zapisim::nanosecondsInCalls() - before;
    EXPECT_GE(slept, 5'000'000u);

    ASSERT_EQ(zapiRegisterDeviceArrivalCallback(WaitInside), ZAPI_SUCCESS);
    const uint64_t outerBefore = zapisim::nanosecondsInCalls();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zapiUpdateDeviceList(err.text), ZAPI_SUCCESS) << err.str();
    const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    const uint64_t counted = zapisim::nanosecondsInCalls() - outerBefore;
    EXPECT_GE(counted, 20'000'000u) << "the callback's wait is inside the outer call";
    EXPECT_LE(counted, wall) << "the nested call was counted a second time";
}

} // namespace
