// The library's whole life as the control window lives it: start, lamps plugged and
// unplugged, reads, writes, end. Run under the sanitizers, it also shows nothing leaks.
#include <gtest/gtest.h>

#include <optional>

#include "mivra_internal.h"
#include "zapi_sim.h"

using namespace mivra;

namespace {

const std::string kLampA = "ZHUELMP1-00001";
const std::string kLampC = "ZHUELMP1-00003";
const std::string kSensor = "ZTMPSNS1-00001";

std::vector<std::string> *heard = nullptr;

void Arrived(TZModule *m) {
    heard->push_back("+" + m->GetSerialNumber());
}
void Removed(TZModule *m) {
    heard->push_back("-" + m->GetSerialNumber());
}

TEST(EventsLife, StartPlugReadWriteUnplugEnd) {
    zapisim::reset();
    zapisim::useManualClock(1000);
    std::string error;
    ASSERT_TRUE(zapisim::setBus({{zapisim::DeviceKind::Lamp, kLampA, "desk", ""},
                                 {zapisim::DeviceKind::Sensor, kSensor, "", ""}},
                                error))
        << error;
    std::vector<std::string> events;
    heard = &events;
    {
        [[maybe_unused]] ZJsonUnit json;
        MivraApiUnit api;
        ColorLedUnit leds;
        std::string message;
        ASSERT_EQ(RegisterHub("usb", message), 0) << message;
        DisableExceptions();

        // The window's creation: the walk reports what is there already.
        RegisterDeviceArrivalCallback(Arrived);
        RegisterDeviceRemovalCallback(Removed);
        EXPECT_EQ(events, (std::vector<std::string>{"+" + kLampA, "+" + kSensor}));
        events.clear();

        // The first refresh does not tell again the arrivals of the devices the walk told.
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
        EXPECT_TRUE(events.empty());

        ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, kLampC, "", ""}, error)) << error;
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
        EXPECT_EQ(events, (std::vector<std::string>{"+" + kLampC}));
        events.clear();

        TZModule *lamp = FindModule(kLampC + ".module");
        TZColorLed *led1 = FindColorLed(kLampC + ".colorLed1");
        TZColorLed *led2 = FindColorLed(kLampC + ".colorLed2");
        ASSERT_TRUE(lamp->IsOnline());
        EXPECT_EQ(lamp->GetLogicalName(), "");
        EXPECT_NE(led1->GetHslColor(), -1);
        EXPECT_NE(led2->GetHslColor(), -1);

        // A slider move, then the save button.
        EXPECT_EQ(led1->SetHslColor(0x2A80C0), 0);
        EXPECT_EQ(led2->SetHslColor(0x2A80C0), 0);
        zapisim::advanceClock(5);
        EXPECT_EQ(led1->GetHslColor(), 0x2A80C0);
        EXPECT_EQ(led2->GetHslColor(), 0x2A80C0);
        int32_t rgb = led1->GetRgbColor();
        EXPECT_EQ(led1->SetRgbColorAtPowerOn(rgb), 0);
        EXPECT_EQ(lamp->SavePersistentSettings(), 0);

        // Power cycled: gone and back, the LED at its stored power-on colour.
        ASSERT_TRUE(zapisim::powerCycle(kLampC, error)) << error;
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
        EXPECT_EQ(events, (std::vector<std::string>{"-" + kLampC, "+" + kLampC}));
        events.clear();
        zapisim::advanceClock(5);
        EXPECT_EQ(led1->GetRgbColor(), rgb);
        EXPECT_EQ(FindModule(kLampC + ".module"), lamp); // the same object after replugging

        ASSERT_TRUE(zapisim::unplug(kLampC, error)) << error;
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
        EXPECT_EQ(events, (std::vector<std::string>{"-" + kLampC}));
        zapisim::advanceClock(5);
        EXPECT_FALSE(lamp->IsOnline());
        EXPECT_EQ(led1->GetHslColor(), -1);
        EXPECT_EQ(lamp->GetSerialNumber(), kLampC); // known since its arrival

        // Left queued at the end: freed without a call.
        FunctionValueCallback = [](TZModule *, const std::string &, const std::string &,
                                   const std::string &) { ADD_FAILURE() << "value delivered"; };
        ASSERT_TRUE(zapisim::notifyValue(kLampA + ".colorLed1", std::string("x"), error));
        ASSERT_EQ(zapiHandleEvents(nullptr), 0);
        EXPECT_EQ(RunningApiUnit()->ValueEventQueue.size(), 1u);
        ASSERT_TRUE(zapisim::unplug(kSensor, error)) << error;
        ASSERT_EQ(zapiUpdateDeviceList(nullptr), 0);
        EXPECT_EQ(RunningApiUnit()->PlugEventQueue.size(), 1u);
        events.clear();
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(RunningApiUnit(), nullptr);
    EXPECT_EQ(RunningColorLedUnit(), nullptr);
    heard = nullptr;
}

} // namespace
