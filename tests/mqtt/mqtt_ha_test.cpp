// The bridge's pure part as tables: discovery, state, and commands read into lamp actions.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <optional>
#include <string>

#include "mqtt_ha.h"

namespace {

using mqtt::Effect;
using mqtt::LampAction;

// Checks the mqtt functions as plain calls from text to text or to an action, with no broker and
// no lamp. SomeTopics gives the topic and discovery tests one fixed node, and Object parses the
// JSON that comes back, so those tests compare members and not spelling. The command tests go the
// other way: a payload and the lamp's present state enter ParseCommand, which gives either an
// action or nothing and a reason. Colours are 0xRRGGBB throughout, and the largest channel counts
// as the brightness.
mqtt::Topics SomeTopics() {
    mqtt::Config c;
    c.discoveryPrefix = "ha/disc";
    c.topicPrefix = "glimberry";
    c.node = "deskbox";
    return mqtt::TopicsOf(c);
}

// Text that does not parse gives an empty object, so broken output shows up as failed member
// comparisons in the calling test.
QJsonObject Object(const std::string &json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

TEST(MqttHa, TopicsOfANode) {
    const mqtt::Topics t = SomeTopics();
    EXPECT_EQ(t.availability, "glimberry/deskbox/availability");
    EXPECT_EQ(t.commandFilter, "glimberry/deskbox/+/set");
    EXPECT_EQ(t.Config("ZHUELMP1-00A1F"), "ha/disc/light/deskbox/ZHUELMP1-00A1F/config");
    EXPECT_EQ(t.State("S"), "glimberry/deskbox/S/state");
    EXPECT_EQ(t.LampAvailability("S"), "glimberry/deskbox/S/availability");
    // The way back from State and Config: the one level that the filter's + matches is the serial.
    EXPECT_EQ(t.SerialOfCommand("glimberry/deskbox/ZHUELMP1-00A1F/set"), "ZHUELMP1-00A1F");
    // Near misses, each wrong in one way: no serial level, another node, two levels, another last
    // word, an empty serial, a longer last word. An empty result means that the topic is no
    // command for this node.
    for (const char *other :
         {"glimberry/deskbox/set", "glimberry/otherbox/S/set", "glimberry/deskbox/a/b/set",
          "glimberry/deskbox/S/state", "glimberry/deskbox//set", "glimberry/deskbox/S/sett"})
        EXPECT_EQ(t.SerialOfCommand(other), "") << other;
}

TEST(MqttHa, DiscoveryHoldsEveryMemberTheLightNeeds) {
    const mqtt::Topics t = SomeTopics();
    const QJsonObject o = Object(mqtt::DiscoveryConfig(t, "ZHUELMP1-00A1F", "desk"));
    EXPECT_EQ(o["schema"].toString(), "json");
    EXPECT_EQ(o["unique_id"].toString(), "ZHUELMP1-00A1F");
    EXPECT_EQ(o["name"].toString(), "desk");
    EXPECT_EQ(o["command_topic"].toString(), "glimberry/deskbox/ZHUELMP1-00A1F/set");
    EXPECT_EQ(o["state_topic"].toString(), "glimberry/deskbox/ZHUELMP1-00A1F/state");
    // The light hangs on two topics, the node's own and the lamp's, checked here in that order.
    // With the mode "all" below, both have to report it available.
    const QJsonArray availability = o["availability"].toArray();
    ASSERT_EQ(availability.size(), 2);
    EXPECT_EQ(availability[0].toObject()["topic"].toString(), "glimberry/deskbox/availability");
    EXPECT_EQ(availability[1].toObject()["topic"].toString(),
              "glimberry/deskbox/ZHUELMP1-00A1F/availability");
    EXPECT_EQ(o["availability_mode"].toString(), "all");
    EXPECT_EQ(o["device"].toObject()["identifiers"].toArray(), QJsonArray{"ZHUELMP1-00A1F"});
    EXPECT_EQ(o["device"].toObject()["model"].toString(), "Mivra-Color");
    EXPECT_EQ(o["supported_color_modes"].toArray(), QJsonArray{"rgb"});
    EXPECT_TRUE(o["brightness"].toBool());
    EXPECT_TRUE(o["effect"].toBool());
    // The parentheses around the array keep the macro from taking the comma inside the braces as
    // one between its own arguments.
    EXPECT_EQ(o["effect_list"].toArray(), (QJsonArray{"blink", "pulse"}));
    // Seconds, which have to agree with what a flash command turns into: 2 and 10 here are the
    // 2000 and 10000 ms expected in the command table below.
    EXPECT_EQ(o["flash_time_short"].toInt(), 2);
    EXPECT_EQ(o["flash_time_long"].toInt(), 10);
    // Without a logical name the serial names it.
    EXPECT_EQ(Object(mqtt::DiscoveryConfig(t, "ZHUELMP1-00B2C", ""))["name"].toString(),
              "ZHUELMP1-00B2C");
}

// The colour is reported at full strength, with its dimming moved into the brightness. For
// 0x402010 the largest channel is 0x40, so the brightness is 64 and each channel is scaled by
// 255/64: 64 gives 255, 32 gives 127.5, rounded to 128, and 16 gives 63.75, rounded to 64, which
// makes 0xFF8040.
TEST(MqttHa, StateShowsTheLargestChannelAsBrightness) {
    const struct {
        uint32_t rgb;
        // Matters while the lamp is dark: 0x004000 is then shown as 0x00FF00 with brightness 0.
        // Without it a dark lamp's colour is black.
        std::optional<uint32_t> lastLit;
        const char *state;
        int brightness;
        uint32_t colour;
    } cases[] = {
        {0xFF0000, std::nullopt, "ON", 255, 0xFF0000},
        {0x800000, std::nullopt, "ON", 128, 0xFF0000},
        {0x402010, std::nullopt, "ON", 64, 0xFF8040},
        {0x010101, std::nullopt, "ON", 1, 0xFFFFFF},
        {0x000000, std::nullopt, "OFF", 0, 0x000000},
        {0x000000, 0x004000, "OFF", 0, 0x00FF00}, // the colour it comes back in
    };
    for (const auto &c : cases) {
        const QJsonObject o = Object(mqtt::StateJson(c.rgb, c.lastLit, Effect::None));
        EXPECT_EQ(o["state"].toString().toStdString(), c.state) << std::hex << c.rgb;
        EXPECT_EQ(o["color_mode"].toString(), "rgb");
        EXPECT_EQ(o["brightness"].toInt(), c.brightness) << std::hex << c.rgb;
        const QJsonObject colour = o["color"].toObject();
        // Puts the three members together again for one comparison: 255, 128 and 64 become
        // 0xFF8040.
        EXPECT_EQ(
            uint32_t(colour["r"].toInt() << 16 | colour["g"].toInt() << 8 | colour["b"].toInt()),
            c.colour)
            << std::hex << c.rgb;
        // No effect is a member that is present and null. One left out would read as undefined,
        // which is not null.
        EXPECT_TRUE(o.contains("effect") && o["effect"].isNull());
    }
    EXPECT_EQ(Object(mqtt::StateJson(0xFF0000, std::nullopt, Effect::Pulse))["effect"], "pulse");
}

TEST(MqttHa, CommandsBecomeLampActions) {
    // The members are the present colour, the last colour lit and the running effect. While a lamp
    // is lit the first two agree.
    const mqtt::LampNow red{0x800000, 0x800000, Effect::None}; // red at half
    const mqtt::LampNow off{0x000000, 0x004000, Effect::None}; // was green at a quarter
    const mqtt::LampNow never{0x000000, std::nullopt, Effect::None};
    // A new colour is scaled to the present brightness: full blue on red at 128 gives 0x000080. A
    // new brightness scales the full-strength colour: 64 on the lamp last lit at 0x004000 gives
    // 0x004000 again. With both in the command the lamp's own values do not count: 255,128,0 at
    // 128 gives 128, 64 (from 64.25) and 0, so 0x804000. Brightness 0 ends as the same action as
    // OFF, even with the state ON.
    const struct {
        const char *payload;
        mqtt::LampNow now;
        LampAction::Kind kind;
        uint32_t rgb;
        // Milliseconds, while the payload speaks in seconds: a transition of 1.5 becomes a fadeMs
        // of 1500. forMs is set by a flash and is 0 for the other kinds.
        int fadeMs, forMs;
        Effect effect;
    } cases[] = {
        {R"({"state":"OFF"})", red, LampAction::Kind::Set, 0, 0, 0, Effect::None},
        {R"({"state":"OFF","transition":1.5})", red, LampAction::Kind::Set, 0, 1500, 0,
         Effect::None},
        // ON alone brings back the colour before OFF; on a lamp never lit, white.
        {R"({"state":"ON"})", off, LampAction::Kind::Set, 0x004000, 0, 0, Effect::None},
        {R"({"state":"ON"})", never, LampAction::Kind::Set, 0xFFFFFF, 0, 0, Effect::None},
        {R"({"state":"ON"})", red, LampAction::Kind::Set, 0x800000, 0, 0, Effect::None},
        // A colour keeps the brightness, a brightness keeps the colour.
        {R"({"state":"ON","color":{"r":0,"g":0,"b":255}})", red, LampAction::Kind::Set, 0x000080, 0,
         0, Effect::None},
        {R"({"state":"ON","brightness":255})", red, LampAction::Kind::Set, 0xFF0000, 0, 0,
         Effect::None},
        {R"({"state":"ON","brightness":64})", off, LampAction::Kind::Set, 0x004000, 0, 0,
         Effect::None},
        {R"({"state":"ON","color":{"r":255,"g":128,"b":0},"brightness":128})", red,
         LampAction::Kind::Set, 0x804000, 0, 0, Effect::None},
        {R"({"state":"ON","brightness":0})", red, LampAction::Kind::Set, 0, 0, 0, Effect::None},
        {R"({"color":{"r":0,"g":255,"b":0}})", red, LampAction::Kind::Set, 0x008000, 0, 0,
         Effect::None},
        {R"({"state":"ON","transition":2})", off, LampAction::Kind::Set, 0x004000, 2000, 0,
         Effect::None},
        // Flash: the command's colour, else the lamp's.
        {R"({"state":"ON","flash":"short"})", red, LampAction::Kind::Flash, 0x800000, 0, 2000,
         Effect::None},
        {R"({"state":"ON","flash":"long","color":{"r":0,"g":0,"b":255},"brightness":255})", red,
         LampAction::Kind::Flash, 0x0000FF, 0, 10000, Effect::None},
        {R"({"state":"ON","effect":"blink"})", red, LampAction::Kind::StartEffect, 0x800000, 0, 0,
         Effect::Blink},
        {R"({"state":"ON","effect":"pulse"})", red, LampAction::Kind::StartEffect, 0x800000, 0, 0,
         Effect::Pulse},
        {R"({"state":"ON","effect":"None"})", red, LampAction::Kind::StopEffect, 0x800000, 0, 0,
         Effect::None},
        // Members it does not know are ignored.
        {R"({"state":"OFF","white_value":3,"color_temp":300,"x":{"y":[1]}})", red,
         LampAction::Kind::Set, 0, 0, 0, Effect::None},
    };
    for (const auto &c : cases) {
        std::string reason;
        const std::optional<LampAction> a = mqtt::ParseCommand(c.payload, c.now, reason);
        // Has to end the test on a refusal, since the lines below read through the optional.
        ASSERT_TRUE(a) << c.payload << ": " << reason;
        EXPECT_EQ(a->kind, c.kind) << c.payload;
        EXPECT_EQ(a->rgb, c.rgb) << c.payload << std::hex << " got " << a->rgb;
        EXPECT_EQ(a->fadeMs, c.fadeMs) << c.payload;
        EXPECT_EQ(a->forMs, c.forMs) << c.payload;
        EXPECT_EQ(a->effect, c.effect) << c.payload;
    }
}

TEST(MqttHa, ACommandThatCannotBeCarriedOutIsRefusedWithOneReason) {
    const struct {
        // A std::string and not a pointer, because the two payloads at the size limit are put
        // together at run time.
        std::string payload;
        // A part of the reason expected, or nullptr where the payload has to be accepted. The
        // command in the last two rows is 14 bytes long, so 15 less than the limit in blanks makes
        // one byte under it, accepted, and 13 less makes one byte over it, 16385, refused though
        // it is valid JSON.
        const char *reasonPart;
    } cases[] = {
        {"", "not JSON"},
        {"{\"state\":", "not JSON"},
        {"ON", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {"\"ON\"", "not JSON"},
        {"{}", "asks nothing"},
        {R"({"unknown":1})", "asks nothing"},
        {R"({"state":"on"})", "\"state\" is \"ON\" or \"OFF\""},
        {R"({"state":1})", "\"state\""},
        {R"({"state":"ON","brightness":256})", "\"brightness\" is a whole number 0-255"},
        {R"({"state":"ON","brightness":-1})", "\"brightness\""},
        {R"({"state":"ON","brightness":1.5})", "\"brightness\""},
        {R"({"state":"ON","brightness":"9"})", "\"brightness\""},
        {R"({"state":"ON","color":{"r":0,"g":0}})", "\"color\" is {"},
        {R"({"state":"ON","color":{"r":0,"g":0,"b":300}})", "\"color\""},
        {R"({"state":"ON","color":[1,2,3]})", "\"color\""},
        {R"({"state":"ON","transition":-1})", "\"transition\""},
        {R"({"state":"ON","transition":3601})", "\"transition\""},
        {R"({"state":"ON","transition":"1"})", "\"transition\""},
        {R"({"state":"ON","flash":"medium"})", "\"flash\" is \"short\" or \"long\""},
        {R"({"state":"ON","effect":"rainbow"})", "\"effect\" is \"blink\", \"pulse\" or \"None\""},
        {R"({"state":"ON","effect":null})", "\"effect\""},
        {std::string(mqtt::kMaxCommandBytes - 15, ' ') + R"({"state":"ON"})", nullptr},
        {std::string(mqtt::kMaxCommandBytes - 13, ' ') + R"({"state":"ON"})",
         "larger than 16 KiB (16385 bytes)"},
    };
    for (const auto &c : cases) {
        std::string reason;
        // The lamp is lit and runs no effect, the same in each row, so a refusal comes from the
        // payload alone.
        const auto a = mqtt::ParseCommand(c.payload, {0xFF0000, 0xFF0000, Effect::None}, reason);
        if (c.reasonPart == nullptr) {
            EXPECT_TRUE(a) << reason;
            continue;
        }
        ASSERT_FALSE(a) << c.payload;
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.payload << ": " << reason;
        // The reason has to stay a single line, even for payloads that are cut short or no JSON at
        // all.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
}

} // namespace
