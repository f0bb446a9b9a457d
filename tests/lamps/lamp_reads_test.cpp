// Reads of many lamps by the script operations, on a bus where every lamp answers after 2 ms
// of a manual clock: list, get and finding a lamp by name ask every lamp at once, one
// /api.json each and none to a hub, and say what a lamp read alone would have said; a lamp
// that fails or stalls is told alone and costs the others no more than its own wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lamp_commands.h"
#include "lamp_ops.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

extern "C" {
#include "zapi.h"
}

namespace {

constexpr uint32_t kAnswerMs = 2;
constexpr int kLamps = 12;
const std::string kHub = "ZHUBHUB1-00001";

std::string Serial(int n) {
    char serial[20];
    std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", n);
    return serial;
}

// Lamps 1..kLamps, every third behind the hub; odd ones named "lamp-N", lamp 7 "desk".
class LampReads : public ::testing::Test {
protected:
    void SetUp() override {
        zapisim::reset();
        zapisim::useManualClock(100000);
        std::vector<zapisim::DeviceSpec> bus = {{zapisim::DeviceKind::Hub, kHub, "", ""}};
        for (int n = 1; n <= kLamps; ++n) {
            const std::string name = n == 7 ? "desk" : n % 2 ? "lamp-" + std::to_string(n) : "";
            bus.push_back({zapisim::DeviceKind::Lamp, Serial(n), name, n % 3 == 0 ? kHub : ""});
        }
        std::string error;
        ASSERT_TRUE(zapisim::setBus(bus, error)) << error;
        for (const zapisim::DeviceSpec &d : bus)
            zapisim::setLatency(d.serial, kAnswerMs, 0);
        api_.emplace();
        leds_.emplace();
        std::string message;
        ASSERT_EQ(mivra::RegisterHub("usb", message), 0) << message;
        mivra::DisableExceptions();
        mivra::UpdateDeviceList(message); // as the tool does: the lamps arrive
        zapisim::clearTraces();
    }
    void TearDown() override {
        leds_.reset();
        api_.reset();
        zapisim::reset();
    }

    static lamps::Result Run(lamps::Command command, std::vector<std::string> named = {},
                             const char *colour = nullptr) {
        lamps::Request r;
        r.command = command;
        r.lamps = std::move(named);
        if (colour != nullptr) {
            std::string error;
            r.colour = lamps::ColourArgument::Parse(colour, error);
        }
        return lamps::Run(r);
    }
    static size_t ApiJson(const std::string &serial) {
        size_t count = 0;
        for (const std::string &text : zapisim::requests(serial))
            count += text.find("/api.json HTTP/1.1") != std::string::npos;
        return count;
    }
    // What the lamp holds, as a view of it read alone would show it.
    static void ExpectView(const lamps::LampView &view) {
        const auto state = zapisim::lampState(view.serial);
        ASSERT_TRUE(state) << view.serial;
        EXPECT_TRUE(view.online) << view.serial;
        EXPECT_EQ(view.name, state->logicalName) << view.serial;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(view.leds[i].hsl, state->led[i].hslColor) << view.serial << " LED " << i;
            EXPECT_EQ(view.leds[i].rgb, state->led[i].rgbColor) << view.serial << " LED " << i;
        }
    }
    uint64_t started_ = 0;
    uint64_t Elapsed() const { return zapiGetTickCount() - started_; }

    std::optional<mivra::MivraApiUnit> api_;
    std::optional<mivra::ColorLedUnit> leds_;
};

// One at a time the twelve answers would take 24 ms; together about one answer's time.
TEST_F(LampReads, ListAsksEveryLampOnceAndAllAtOnce) {
    started_ = zapiGetTickCount();
    const lamps::Result r = Run(lamps::Command::List);
    const uint64_t elapsed = Elapsed();
    ASSERT_EQ(r.status, lamps::kDone);
    ASSERT_EQ(r.lamps.size(), static_cast<size_t>(kLamps));
    for (int n = 1; n <= kLamps; ++n) {
        EXPECT_EQ(r.lamps[static_cast<size_t>(n - 1)].serial, Serial(n));
        ExpectView(r.lamps[static_cast<size_t>(n - 1)]);
        EXPECT_EQ(ApiJson(Serial(n)), 1u) << Serial(n);
    }
    EXPECT_EQ(ApiJson(kHub), 0u);
    EXPECT_LE(elapsed, 3 * kAnswerMs);
}

// Found by its name, or by the end of its serial: every lamp's name read at once, and the
// found lamp's view served from the same answer.
class GetByName : public LampReads, public ::testing::WithParamInterface<const char *> {};

TEST_P(GetByName, ReadsEveryNameOnceAndAllAtOnce) {
    started_ = zapiGetTickCount();
    const lamps::Result r = Run(lamps::Command::Get, {GetParam()});
    const uint64_t elapsed = Elapsed();
    ASSERT_EQ(r.status, lamps::kDone) << (r.errors.empty() ? "" : r.errors[0]);
    ASSERT_EQ(r.lamps.size(), 1u);
    EXPECT_EQ(r.lamps[0].serial, Serial(7));
    ExpectView(r.lamps[0]);
    for (int n = 1; n <= kLamps; ++n)
        EXPECT_EQ(ApiJson(Serial(n)), 1u) << Serial(n);
    EXPECT_EQ(ApiJson(kHub), 0u);
    EXPECT_LE(elapsed, 3 * kAnswerMs);
}

INSTANTIATE_TEST_SUITE_P(Texts, GetByName, ::testing::Values("DESK", "00007"));

// A set by name on its own reads the names at once, then writes the one lamp only.
TEST_F(LampReads, SetByNameReadsTheNamesAtOnceAndWritesOnlyItsLamp) {
    const lamps::Result r = Run(lamps::Command::Set, {"desk"}, "red");
    ASSERT_EQ(r.status, lamps::kDone) << (r.errors.empty() ? "" : r.errors[0]);
    ASSERT_EQ(r.written.size(), 2u);
    for (int n = 1; n <= kLamps; ++n) {
        EXPECT_EQ(ApiJson(Serial(n)), 1u) << Serial(n);
        EXPECT_EQ(zapisim::requests(Serial(n)).size(), n == 7 ? 3u : 1u) << Serial(n);
    }
    EXPECT_EQ(zapisim::lampState(Serial(7))->led[0].rgbColor & 0xFF0000, 0xFE0000);
}

// A name that fits no lamp lists them all, as before: each named from the one read.
TEST_F(LampReads, ANameThatFitsNoLampListsThemAllFromOneRead) {
    const lamps::Result r = Run(lamps::Command::Get, {"attic"});
    ASSERT_EQ(r.status, lamps::kFailed);
    ASSERT_EQ(r.errors.size(), 1u);
    std::string connected = "no lamp 'attic' is connected; connected: ";
    for (int n = 1; n <= kLamps; ++n) {
        const std::string name = n == 7 ? "desk" : n % 2 ? "lamp-" + std::to_string(n) : "";
        connected += (n == 1 ? "" : ", ") + Serial(n) + (name.empty() ? "" : " (" + name + ")");
        EXPECT_EQ(ApiJson(Serial(n)), 1u) << Serial(n);
    }
    EXPECT_EQ(r.errors[0], connected);
}

struct FaultCase {
    const char *label;
    void (*arm)(const std::string &serial);
    bool stalls; // the read waits out the stand-in's 5 s timeout
};
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.label;
}

struct FaultLabel {
    std::string operator()(const ::testing::TestParamInfo<FaultCase> &c) const {
        return c.param.label;
    }
};

class LampReadFaults : public LampReads, public ::testing::WithParamInterface<FaultCase> {};

// Two lamps of twelve fail in the same way: each is told alone, the others are complete, and
// the wait is one failure's, not two.
TEST_P(LampReadFaults, AFailingLampIsToldAloneAndHoldsUpNoOther) {
    const std::string bad1 = Serial(4), bad2 = Serial(9);
    GetParam().arm(bad1);
    GetParam().arm(bad2);
    started_ = zapiGetTickCount();
    const lamps::Result r = Run(lamps::Command::List);
    const uint64_t elapsed = Elapsed();
    ASSERT_EQ(r.lamps.size(), static_cast<size_t>(kLamps));
    for (const lamps::LampView &view : r.lamps) {
        if (view.serial == bad1 || view.serial == bad2) continue;
        ExpectView(view);
        EXPECT_EQ(ApiJson(view.serial), 1u) << view.serial;
    }
    for (const std::string &bad : {bad1, bad2}) {
        const auto view =
            std::find_if(r.lamps.begin(), r.lamps.end(),
                         [&bad](const lamps::LampView &v) { return v.serial == bad; });
        ASSERT_NE(view, r.lamps.end());
        // Its own answer failed: whatever it is shown as, it claims no colour it never gave.
        if (!view->online) {
            EXPECT_FALSE(view->leds[0].hsl) << bad;
            EXPECT_FALSE(view->leds[1].hsl) << bad;
        }
    }
    const uint64_t oneWait = GetParam().stalls ? 5000 : 0;
    EXPECT_LE(elapsed, oneWait + 4 * kAnswerMs + 10);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LampReadFaults,
    ::testing::Values(
        FaultCase{"garbage", [](const std::string &s) { zapisim::answerRaw(s, "garbage", -1); },
                  false},
        FaultCase{"cutShort",
                  [](const std::string &s) {
                      zapisim::answerRaw(s, "HTTP/1.1 200 OK\r\n\r\n{\"module\":{", -1);
                  },
                  false},
        FaultCase{"failsAfterBytes",
                  [](const std::string &s) {
                      zapisim::injectRequestFault(s, zapisim::RequestFault::FailAfterBytes, 20);
                  },
                  false},
        FaultCase{"stalls",
                  [](const std::string &s) {
                      zapisim::injectRequestFault(s, zapisim::RequestFault::Stall);
                  },
                  true}),
    FaultLabel());

} // namespace
