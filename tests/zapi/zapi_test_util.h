// Helpers shared by the zapi tests: a fresh simulated bus per test and a request round trip.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "zapi.h"
#include "zapi_sim.h"

namespace zapitest {

// Compares zapi results and names both in a failure: ZAPI_TIMEOUT says more than -7.
inline ::testing::AssertionResult SameResult(const char *actualText, const char *expectedText,
                                             int32_t actual, int32_t expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actualText << " gave " << zapisim::resultName(actual) << ", expected " << expectedText
           << " (" << zapisim::resultName(expected) << ")";
}
#define EXPECT_RESULT(actual, expected)                                                            \
    EXPECT_PRED_FORMAT2(::zapitest::SameResult, actual, expected)
#define ASSERT_RESULT(actual, expected)                                                            \
    ASSERT_PRED_FORMAT2(::zapitest::SameResult, actual, expected)

struct ErrBuf {
    char text[ZAPI_ERRMSG_SIZE + 8];
    ErrBuf() { clear(); }
    void clear() {
        std::memset(text, 'X', sizeof text);
        text[0] = '\0';
    }
    std::string str() const { return text; }
    // Nothing written past the 257 bytes the contract allows.
    bool untouchedTail() const {
        for (size_t i = ZAPI_ERRMSG_SIZE; i < sizeof text; ++i)
            if (text[i] != 'X') return false;
        return true;
    }
};

// Starts every test on a pristine bus.
class ZapiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Run by hand, too, the tests stay off the user's saved lamps and control socket.
        setenv("ZAPI_SIM_STATE", "none", 0);
        setenv("ZAPI_SIM_CONTROL", "none", 0);
        zapisim::reset();
    }
    void TearDown() override { zapisim::reset(); }

    // Sets the bus, initialises and registers the hub. Arrivals stay pending.
    void Start(const std::vector<zapisim::DeviceSpec> &devices = zapisim::defaultBus()) {
        std::string error;
        ASSERT_TRUE(zapisim::setBus(devices, error)) << error;
        ErrBuf err;
        ASSERT_EQ(zapiInitAPI(0, err.text), ZAPI_SUCCESS) << err.str();
        ASSERT_EQ(zapiRegisterHub("usb", err.text), ZAPI_SUCCESS) << err.str();
    }

    static int32_t Fn(const char *cls, const char *name) {
        ErrBuf err;
        return zapiGetFunction(cls, name, err.text);
    }

    static zapiDeviceDescriptor DeviceOf(int32_t function) {
        zapiDeviceDescriptor dev = 0;
        ErrBuf err;
        EXPECT_EQ(zapiGetFunctionInfo(function, &dev, nullptr, nullptr, nullptr, nullptr, err.text),
                  ZAPI_SUCCESS)
            << err.str();
        return dev;
    }

    // Root device and path of the device hosting `hardwareId`'s module.
    static void PathOf(const std::string &serial, std::string &root, std::string &path) {
        const zapiDeviceDescriptor dev = DeviceOf(Fn("Module", serial.c_str()));
        char rootBuf[ZAPI_ROOTDEVICE_SIZE];
        char pathBuf[64];
        int32_t needed = 0;
        ErrBuf err;
        ASSERT_EQ(zapiGetDevicePath(dev, rootBuf, pathBuf, sizeof pathBuf, &needed, err.text),
                  ZAPI_SUCCESS)
            << err.str();
        root = rootBuf;
        path = pathBuf;
    }

    // Sends `request` to the device (path rewrite as the API library does) and reads the whole
    // answer in pieces of at most 512 bytes. Returns the result of the last read (0 at EOF).
    static int32_t RoundTrip(const std::string &serial, const std::string &request,
                             std::string &answer, int *pieces = nullptr, int maxPolls = 100000) {
        std::string root, path;
        PathOf(serial, root, path);
        std::string text = request;
        const size_t slash = text.find('/');
        text = text.substr(0, slash) + path + text.substr(slash + 1);
        zapiRequestHandle h;
        ErrBuf err;
        int32_t r = zapiRequestOpen(&h, root.c_str(), err.text);
        if (r < 0) return r;
        r = zapiRequestWrite(&h, text.data(), int32_t(text.size()), err.text);
        if (r < 0) {
            zapiRequestClose(&h);
            return r;
        }
        answer.clear();
        int n = 0;
        for (int poll = 0; poll < maxPolls; ++poll) {
            if (zapiRequestEOF(&h, err.text) == 1) {
                zapiRequestClose(&h);
                if (pieces) *pieces = n;
                return 0;
            }
            char buf[ZAPI_READ_MAX + 1];
            r = zapiRequestReadNonBlock(&h, buf, ZAPI_READ_MAX, err.text);
            if (r < 0) {
                zapiRequestClose(&h);
                if (pieces) *pieces = n;
                return r;
            }
            if (r > 0) {
                EXPECT_LE(r, ZAPI_READ_MAX);
                answer.append(buf, size_t(r));
                ++n;
            } else {
                zapiSleep(1, err.text);
            }
        }
        zapiRequestClose(&h);
        return 1; // gave up
    }

    static std::string Get(const std::string &serial, const std::string &path) {
        std::string answer;
        EXPECT_EQ(RoundTrip(serial, "GET " + path + " HTTP/1.1\r\n\r\n", answer), 0);
        return answer;
    }
};

// Keeps environment variables as they were before a test that changes them: restored when
// it goes, unset when they were unset.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char *> names) : names_(names) {
        for (const char *name : names_)
            if (const char *value = std::getenv(name)) saved_[name] = value;
    }
    ~SavedEnvironment() {
        for (const char *name : names_) {
            auto it = saved_.find(name);
            if (it == saved_.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
    }
    SavedEnvironment(const SavedEnvironment &) = delete;
    SavedEnvironment &operator=(const SavedEnvironment &) = delete;

private:
    std::vector<const char *> names_;
    std::map<std::string, std::string> saved_;
};

} // namespace zapitest
