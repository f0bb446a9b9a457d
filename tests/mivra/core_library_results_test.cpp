// Results of the access library that are out of range: sizes and counts it should never
// report. The stand-in always answers within range, so three of its functions are wrapped
// here: each calls the real one and, only while a test asks for it, alters one output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core_proxy.h"
#include "sim_fixture.h"

using namespace mivra;
using namespace simtest;

namespace {

std::optional<int32_t> forcedPathSize;
std::optional<int32_t> forcedListSize;
std::optional<int32_t> forcedReadCount;

template <class Fn> Fn Real(const char *name) {
    Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) std::abort();
    return fn;
}

} // namespace

extern "C" int32_t ZAPI_CALL zapiGetDevicePath(zapiDeviceDescriptor device, char *rootDevice,
                                               char *path, int32_t size, int32_t *needed,
                                               char *errmsg) {
    static auto real = Real<decltype(&zapiGetDevicePath)>("zapiGetDevicePath");
    int32_t result = real(device, rootDevice, path, size, needed, errmsg);
    if (forcedPathSize && needed != nullptr) *needed = *forcedPathSize;
    return result;
}

extern "C" int32_t ZAPI_CALL zapiGetFunctionsByClass(const char *cls,
                                                     zapiFunctionDescriptor previous,
                                                     zapiFunctionDescriptor *buffer, int32_t size,
                                                     int32_t *needed, char *errmsg) {
    static auto real = Real<decltype(&zapiGetFunctionsByClass)>("zapiGetFunctionsByClass");
    int32_t result = real(cls, previous, buffer, size, needed, errmsg);
    if (forcedListSize && needed != nullptr) *needed = *forcedListSize;
    return result;
}

extern "C" int32_t ZAPI_CALL zapiRequestReadNonBlock(zapiRequestHandle *handle, char *buffer,
                                                     int32_t max, char *errmsg) {
    static auto real = Real<decltype(&zapiRequestReadNonBlock)>("zapiRequestReadNonBlock");
    int32_t result = real(handle, buffer, max, errmsg);
    if (forcedReadCount && result > 0) return *forcedReadCount;
    return result;
}

namespace {

class CoreLibraryResults : public SimFixture {
protected:
    void TearDown() override {
        forcedPathSize.reset();
        forcedListSize.reset();
        forcedReadCount.reset();
    }
};

TEST_F(CoreLibraryResults, DevicePathSizeOutOfRangeIsAnError) {
    TZDevice *device = DeviceOf(kLamp);
    for (int32_t size : {0, -1, INT32_MIN, INT32_MAX}) {
        forcedPathSize = size;
        std::string message;
        EXPECT_EQ(
            HttpRequestAsync(device, "GET /api.json HTTP/1.1\r\n\r\n", nullptr, nullptr, message),
            kInvalidPathSize)
            << size;
        EXPECT_EQ(message,
                  "invalid device path size from the access library: " + std::to_string(size));
        EXPECT_EQ(device->Flags & RequestPending, 0u);
        EXPECT_FALSE(device->SubPathKnown);
        EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 0u);
    }
    // Only the size query ran each time; nothing was allocated or filled.
    EXPECT_EQ(zapisim::callCount("zapiGetDevicePath"), 4u);

    forcedPathSize.reset();
    std::string response, message;
    EXPECT_EQ(HttpRequest(device, "GET /api.json HTTP/1.1\r\n\r\n", response, message), 0);
    EXPECT_TRUE(device->SubPathKnown);
}

TEST_F(CoreLibraryResults, ReadCountOutOfRangeEndsTheRequestWithAnError) {
    const struct {
        int32_t count;
        ResultCode result;
        std::string message;
    } cases[] = {
        {ZAPI_READ_MAX + 1, kInvalidReadSize, "invalid read size from the access library: 513"},
        {INT32_MAX, kInvalidReadSize, "invalid read size from the access library: 2147483647"},
        // A failure without a message of the library's own still says what failed.
        {-3, -3, "the access library's read failed with code -3"},
        {INT32_MIN, INT32_MIN, "the access library's read failed with code -2147483648"},
    };
    TZDevice *device = DeviceOf(kLamp);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        zapisim::clearTraces();
        forcedReadCount = c.count;
        std::string response = "stale", message;
        EXPECT_EQ(HttpRequest(device, "GET /api.json HTTP/1.1\r\n\r\n", response, message),
                  c.result);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(response, "");
        EXPECT_EQ(device->Flags & RequestPending, 0u);
        EXPECT_EQ(zapisim::callCount("zapiRequestClose"), 1u);
    }

    // Exactly the limit is a normal piece.
    forcedReadCount = ZAPI_READ_MAX;
    zapisim::answerRaw(kLamp, std::string(ZAPI_READ_MAX, 'x'));
    std::string response, message;
    EXPECT_EQ(HttpRequest(device, "GET /api.json HTTP/1.1\r\n\r\n", response, message), 0);
    EXPECT_EQ(response, std::string(ZAPI_READ_MAX, 'x'));
}

// A count within the limit but beyond the bytes the library wrote: what the buffer held from
// the piece before must not reappear in the response.
TEST_F(CoreLibraryResults, ReadCountBeyondTheBytesWrittenAddsNothingMore) {
    TZDevice *device = DeviceOf(kLamp);
    const std::string first(ZAPI_READ_MAX, 'y');
    const std::string second(30, 'x');
    zapisim::answerRaw(kLamp, first + second);
    // From the second read on, the library claims a full piece.
    zapisim::beforeNextCall("zapiRequestReadNonBlock", [] {
        zapisim::beforeNextCall("zapiRequestReadNonBlock", [] { forcedReadCount = ZAPI_READ_MAX; });
    });
    std::string response, message;
    EXPECT_EQ(HttpRequest(device, "GET /api.json HTTP/1.1\r\n\r\n", response, message), 0)
        << message;
    EXPECT_EQ(response, first + second);
}

TEST_F(CoreLibraryResults, NegativeFunctionListSizeIsReported) {
    DisableExceptions();
    TestProxy led{"ColorLed", kLamp + ".colorLed1"};
    forcedListSize = -4;
    std::string next = "kept";
    EXPECT_EQ(led.NextOfClass(next), kInvalidListSize);
    EXPECT_EQ(next, "kept");
    EXPECT_EQ(led.LastErrorMessage, "invalid function list size from the access library: -4");

    // A size below one descriptor means none is left.
    forcedListSize = 3;
    EXPECT_EQ(led.NextOfClass(next), 0);
    EXPECT_EQ(next, "");
}

} // namespace
