// The lamp session on a simulated bus: every listener hears each plug, pull and value event,
// listeners come and go from inside a call, the library's slots are taken and let go, and
// watch tells what changed.
#include "lamp_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lamp_ops.h"
#include "mivra_api.h"
#include "zapi_sim.h"

namespace {

const std::string kDesk = "ZHUELMP1-00A1F";
const std::string kShelf = "ZHUELMP1-00B2C";

zapisim::DeviceSpec Lamp(const std::string &serial) {
    return {zapisim::DeviceKind::Lamp, serial, "", ""};
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        zapisim::reset();
        std::string error;
        ASSERT_TRUE(zapisim::setBus({Lamp(kDesk)}, error)) << error;
        session_ = std::make_unique<lamps::LampSession>();
        ASSERT_EQ(session_->Open(error), 0) << error;
        mivra::UpdateDeviceList(error); // the lamps there before anyone listens
    }
    void TearDown() override {
        session_.reset();
        zapisim::reset();
    }
    static void Plug(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::plug(Lamp(serial), error)) << error;
        mivra::UpdateDeviceList(error);
    }
    static void Unplug(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::unplug(serial, error)) << error;
        mivra::UpdateDeviceList(error);
    }
    static void NotifyColour(const std::string &serial, const std::string &value) {
        std::string error;
        ASSERT_TRUE(zapisim::notifyValue(serial + ".colorLed1", value, error)) << error;
        mivra::HandleEvents(error);
    }
    // A listener that writes what it hears into `heard`, prefixed by `who`.
    static lamps::LampSession::Listener Recorder(std::vector<std::string> &heard,
                                                 const std::string &who) {
        auto name = [](mivra::TZModule *module) {
            return module == nullptr ? std::string("?")
                                     : lamps::ReferenceSerial(module->FunctionReference);
        };
        return {.plug = [&heard, who,
                         name](mivra::TZModule *m) { heard.push_back(who + " plug " + name(m)); },
                .pull = [&heard, who,
                         name](mivra::TZModule *m) { heard.push_back(who + " pull " + name(m)); },
                .value =
                    [&heard, who](mivra::TZModule *, const std::string &function,
                                  const std::string &value) {
                        heard.push_back(who + " " + function + " " + value);
                    }};
    }

    std::unique_ptr<lamps::LampSession> session_;
};

TEST_F(Session, EveryListenerHearsEachEventInTheOrderTheySubscribed) {
    std::vector<std::string> heard;
    auto first = session_->Subscribe(Recorder(heard, "1"));
    // The first registration tells the module already known.
    EXPECT_EQ(heard, (std::vector<std::string>{"1 plug " + kDesk}));
    auto second = session_->Subscribe(Recorder(heard, "2"));
    heard.clear();
    Plug(kShelf);
    NotifyColour(kShelf, "FF8000");
    Unplug(kShelf);
    EXPECT_EQ(heard, (std::vector<std::string>{"1 plug " + kShelf, "2 plug " + kShelf,
                                               "1 colorLed1 FF8000", "2 colorLed1 FF8000",
                                               "1 pull " + kShelf, "2 pull " + kShelf}));
    // A subscription ended hears nothing more.
    first.Reset();
    heard.clear();
    Plug(kShelf);
    EXPECT_EQ(heard, (std::vector<std::string>{"2 plug " + kShelf}));
}

TEST_F(Session, ListenersComeAndGoFromInsideACall) {
    std::vector<std::string> heard;
    lamps::LampSession::Subscription self, other, added;
    // The first takes the registration's walk.
    auto kept = session_->Subscribe(Recorder(heard, "kept"));
    // This one ends itself and the next, and adds another, at the first plug.
    self = session_->Subscribe({.plug =
                                    [&](mivra::TZModule *) {
                                        heard.push_back("self");
                                        self.Reset();
                                        other.Reset();
                                        added = session_->Subscribe(Recorder(heard, "added"));
                                    },
                                .pull = {},
                                .value = {}});
    other = session_->Subscribe(Recorder(heard, "other"));
    heard.clear();
    Plug(kShelf);
    // The one added hears from the next event on; the one ended from inside is not told.
    EXPECT_EQ(heard, (std::vector<std::string>{"kept plug " + kShelf, "self"}));
    heard.clear();
    Unplug(kShelf);
    EXPECT_EQ(heard, (std::vector<std::string>{"kept pull " + kShelf, "added pull " + kShelf}));
    EXPECT_FALSE(self.Active());
}

// The first listener is told the known modules while the library's slot is being taken; one
// it subscribes then must not start the walk again.
TEST_F(Session, AListenerSubscribedInsideTheRegistrationWalkHearsTheNextEvent) {
    std::vector<std::string> heard;
    std::vector<lamps::LampSession::Subscription> added;
    auto first = session_->Subscribe(
        {.plug =
             [&](mivra::TZModule *) {
                 if (added.empty()) added.push_back(session_->Subscribe(Recorder(heard, "added")));
             },
         .pull = {},
         .value = {}});
    EXPECT_TRUE(heard.empty());
    Plug(kShelf);
    EXPECT_EQ(heard, (std::vector<std::string>{"added plug " + kShelf}));
}

TEST_F(Session, TheValueSlotIsTakenOnlyWhileSomeoneListensToValues) {
    EXPECT_EQ(mivra::FunctionValueCallback, nullptr);
    auto plugs = session_->Subscribe({.plug = [](mivra::TZModule *) {}, .pull = {}, .value = {}});
    EXPECT_EQ(mivra::FunctionValueCallback, nullptr) << "no value event is queued for nobody";
    EXPECT_NE(mivra::DeviceArrivalCallback, nullptr);
    EXPECT_NE(mivra::DeviceRemovalCallback, nullptr);
    {
        std::vector<std::string> heard;
        auto values = session_->Subscribe(Recorder(heard, "v"));
        EXPECT_NE(mivra::FunctionValueCallback, nullptr);
    }
    EXPECT_EQ(mivra::FunctionValueCallback, nullptr);
    plugs.Reset();
    session_.reset();
    EXPECT_EQ(lamps::LampSession::Running(), nullptr);
    EXPECT_EQ(mivra::DeviceArrivalCallback, nullptr) << "nothing calls into a session gone";
    EXPECT_EQ(mivra::DeviceRemovalCallback, nullptr);
}

TEST_F(Session, WatchTellsPlugsAndPullsByComparisonAndColoursAsTheyCome) {
    std::vector<lamps::Event> events;
    int asked = 0;
    const auto watch = session_->StartWatch(
        [&events](const lamps::Event &event) { events.push_back(event); }, [&asked] { ++asked; });
    watch->Compare();
    EXPECT_TRUE(events.empty()) << "the lamps already there are no news";
    asked = 0;
    Plug(kShelf);
    EXPECT_GT(asked, 0);
    watch->Compare();
    NotifyColour(kDesk, "00FF00");
    NotifyColour(kDesk, "nonsense");
    Unplug(kShelf);
    watch->Compare();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, lamps::Event::Kind::Plug);
    EXPECT_EQ(events[0].serial, kShelf);
    EXPECT_EQ(events[1].kind, lamps::Event::Kind::Colour);
    EXPECT_EQ(events[1].serial, kDesk);
    EXPECT_EQ(events[1].led, 1);
    EXPECT_EQ(events[1].rgb, 0x00FF00);
    EXPECT_EQ(events[2].kind, lamps::Event::Kind::Unplug);
}

// The library hands plug and value events over in calls of their own: a colour announced
// before a plug still waits when the plug is heard. The watch tells them as they happened,
// each with its time, a plug with the lamp's name.
TEST_F(Session, WatchTellsEventsInTheOrderTheyHappenedWithTheirTimes) {
    std::vector<lamps::Event> events;
    const auto watch = session_->StartWatch(
        [&events](const lamps::Event &event) { events.push_back(event); }, [] {});
    std::string error;
    ASSERT_TRUE(zapisim::notifyValue(kDesk + ".colorLed1", "00FF00", error)) << error;
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, kShelf, "shelf", ""}, error)) << error;
    mivra::UpdateDeviceList(error);
    // The new lamp's own colour comes after its plug, however early it was announced.
    ASSERT_TRUE(zapisim::notifyValue(kShelf + ".colorLed2", "0000FF", error)) << error;
    watch->Compare();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, lamps::Event::Kind::Colour);
    EXPECT_EQ(events[0].serial, kDesk);
    EXPECT_EQ(events[1].kind, lamps::Event::Kind::Plug);
    EXPECT_EQ(events[1].serial, kShelf);
    EXPECT_EQ(events[1].name, std::optional<std::string>("shelf"));
    EXPECT_EQ(events[2].kind, lamps::Event::Kind::Colour);
    EXPECT_EQ(events[2].serial, kShelf);
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(std::regex_match(events[i].time, iso)) << events[i].time;
        if (i > 0) {
            EXPECT_LE(events[i - 1].time, events[i].time);
        }
    }
    // A lamp without a name, as list tells it: an empty one.
    Plug("ZHUELMP1-0C0DE");
    watch->Compare();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].name, std::optional<std::string>(""));
}

TEST(SessionBasics, ColoursAndLabels) {
    for (const auto &[value, colour] : std::vector<std::pair<int32_t, bool>>{
             {0, true}, {0xFFFFFF, true}, {-1, false}, {0x1000000, false}})
        EXPECT_EQ(lamps::IsColour(value), colour) << value;
    EXPECT_EQ(lamps::LampLabel(kDesk, ""), kDesk);
    EXPECT_EQ(lamps::LampLabel(kDesk, "desk"), kDesk + " (desk)");
}

} // namespace
