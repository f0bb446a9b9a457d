// A fresh simulated bus and a fresh API unit per test, with the hub "usb" registered.
//
// Bus: a lamp directly on the bus (logical name "desk"), a hub, a second lamp behind that
// hub and a sensor. The manual clock starts at kStartTick. Subclasses pick another bus or
// skip steps through Options, and start further units in StartMoreUnits (after the API
// unit, before the hub registration, as the program does); members of a subclass end
// before the API unit, so units end in reverse order.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mivra_internal.h"
#include "zapi_sim.h"

namespace simtest {

inline const std::string kLamp = "ZHUELMP1-00001";
inline const std::string kHub = "ZHUBUSB1-00001";
inline const std::string kHubLamp = "ZHUELMP1-00002";
inline const std::string kSensor = "ZTMPSNS1-00001";
constexpr uint64_t kStartTick = 1000;

inline std::vector<zapisim::DeviceSpec> StandardBus() {
    return {
        {zapisim::DeviceKind::Lamp, kLamp, "desk", ""},
        {zapisim::DeviceKind::Hub, kHub, "", ""},
        {zapisim::DeviceKind::Lamp, kHubLamp, "", kHub},
        {zapisim::DeviceKind::Sensor, kSensor, "", ""},
    };
}

class SimFixture : public ::testing::Test {
protected:
    struct Options {
        std::vector<zapisim::DeviceSpec> bus = StandardBus();
        bool manualClock = true;
        bool registerHub = true;
    };

    SimFixture() = default;
    explicit SimFixture(Options options) : options_(std::move(options)) {}

    ~SimFixture() override {
        unit_.reset();
        zapisim::reset();
    }

    void SetUp() override {
        zapisim::reset();
        std::string error;
        ASSERT_TRUE(zapisim::setBus(options_.bus, error)) << error;
        if (options_.manualClock) zapisim::useManualClock(kStartTick);
        unit_ = std::make_unique<mivra::MivraApiUnit>();
        StartMoreUnits();
        if (options_.registerHub) {
            std::string message;
            ASSERT_EQ(mivra::RegisterHub("usb", message), 0) << message;
        }
        zapisim::clearTraces();
    }

    virtual void StartMoreUnits() {}

    // Ends and restarts the API unit (tests of the unit's own start and end).
    void StopApiUnit() { unit_.reset(); }

    // The device object of a device, found through its module function.
    mivra::TZDevice *DeviceOf(const std::string &serial) {
        std::string message;
        mivra::FunctionDescriptor f = mivra::ApiGetFunction("Module", serial + ".module", message);
        EXPECT_GT(f, 0) << message;
        mivra::DeviceDescriptor d = mivra::ApiGetFunctionDevice(f, message);
        EXPECT_GT(d, 0) << message;
        return mivra::GetDeviceObject(d);
    }

    // Names of the library calls made since the last clearTraces, in order.
    static std::vector<std::string> CallNames() {
        std::vector<std::string> names;
        for (const zapisim::CallRecord &call : zapisim::calls())
            names.push_back(call.function);
        return names;
    }

    Options options_;
    std::unique_ptr<mivra::MivraApiUnit> unit_;
};

} // namespace simtest
