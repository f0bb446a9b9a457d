// The lamp operations of scripts on a simulated bus in this process: the colour forms, the
// JSON both ends read, and what set and save do when a lamp refuses or fails.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <optional>
#include <string>
#include <vector>

#include "colour_text.h"
#include "lamp_commands.h"
#include "lamp_json.h"
#include "lamp_ops.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

using lamps::Colour;

namespace {

// The endings of these serials matter to the naming test below: 0a1f fits this lamp alone and AB2C
// the third lamp alone, while B2C fits both the shelf lamp and the third. Changing one can make a
// clear name ambiguous or the reverse.
const std::string kDesk = "ZHUELMP1-00A1F";
const std::string kShelf = "ZHUELMP1-00B2C";
const std::string kThird = "ZHUELMP1-0AB2C"; // ends like the shelf lamp
const std::string kHub = "ZHUBHUB1-0001C";

// Each text goes through ParseColour, and the outcome is compared as a whole: whether it is a
// colour, which form it was given in and its packed value. Letter case is ignored in names, in hex
// digits and in the rgb prefix.
TEST(ColourText, EveryFormAndWhatIsNoColour) {
    const struct {
        const char *text;
        // A value packs three bytes with the first component highest: hsl(10,255,128) is 0A, FF,
        // 80, so 0x0AFF80, and #f80 doubles each digit into FF8800. "off" is black, a colour of
        // value 0, and not the same as nullopt, which marks a text to be refused.
        std::optional<Colour> colour;
    } cases[] = {
        {"#FF8800", Colour{Colour::Form::Rgb, 0xFF8800}},
        {"ff8800", Colour{Colour::Form::Rgb, 0xFF8800}},
        {"#f80", Colour{Colour::Form::Rgb, 0xFF8800}},
        {"rgb(255, 136,0)", Colour{Colour::Form::Rgb, 0xFF8800}},
        {"RGB(1,2,3)", Colour{Colour::Form::Rgb, 0x010203}},
        {"hsl(10,255,128)", Colour{Colour::Form::Hsl, 0x0AFF80}},
        {"red", Colour{Colour::Form::Rgb, 0xFF0000}},
        {"Orange", Colour{Colour::Form::Rgb, 0xFFA500}},
        {"navy", Colour{Colour::Form::Rgb, 0x000080}},
        {"off", Colour{Colour::Form::Rgb, 0}},
        {"OFF", Colour{Colour::Form::Rgb, 0}},
        {"#FF88", std::nullopt},
        {"FF880", std::nullopt},
        {"#FF00FF00", std::nullopt}, // Qt's #AARRGGBB is no form of ours
        {"#fff000fff", std::nullopt},
        {"rgb(256,0,0)", std::nullopt},
        {"rgb(1,2)", std::nullopt},
        {"rgb(1,2,3,4)", std::nullopt},
        {"rgb(1,,3)", std::nullopt},
        {"hsl(-1,0,0)", std::nullopt},
        {"transparent", std::nullopt},
        {"blurple", std::nullopt},
        {"red;ls", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        std::string error;
        const std::optional<Colour> got = lamps::ParseColour(c.text, error);
        // Stops the test on a mismatch, because the comparisons below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.colour.has_value()) << c.text << ": " << error;
        if (!got) {
            // The error starts with the refused text, so only the part after it, which lists the
            // accepted forms, can be compared for all cases.
            EXPECT_NE(error.find("is no colour; a colour is #RRGGBB, RRGGBB, #RGB"),
                      std::string::npos)
                << c.text << ": " << error;
            continue;
        }
        EXPECT_EQ(got->form, c.colour->form) << c.text;
        EXPECT_EQ(got->value, c.colour->value) << c.text;
    }
}

// The result packs hue, saturation and lightness as bytes. Blue lies two thirds of the way round
// the colour circle, and 0xAA is 170, two thirds of 255; pure colours have half lightness, 0x80.
TEST(ColourText, TheNearestLampColourOfAnRgbColour) {
    EXPECT_EQ(lamps::NearestLampHsl(0xFF0000), 0x00FF80);
    EXPECT_EQ(lamps::NearestLampHsl(0x0000FF), 0xAAFF80);
    // A grey has no hue of its own, so the mask keeps just the saturation byte and leaves hue and
    // lightness open.
    EXPECT_EQ(lamps::NearestLampHsl(0x808080) & 0x00FF00, 0); // a grey has no saturation
}

// Both ends check what they read: one fault makes the whole line unreadable.
TEST(LampJson, RequestsAreReadStrictly) {
    const struct {
        const char *line;
        const char *errorPart; // nullptr: a request
    } cases[] = {
        {R"({"command":"set","lamps":["desk"],"colour":"red","led":2})", nullptr},
        {R"({"command":"set","all":true,"colour":"#F80"})", nullptr},
        {R"({"command":"list"})", nullptr},
        {R"({"command":"get","lamps":["a","b"]})", "get takes one lamp"},
        {R"({"command":"set","lamps":["desk"],"colour":"blurple"})", "is no colour"},
        {R"({"command":"set","lamps":["desk"],"colour":"red","led":3})", "'led' is not a whole"},
        {R"({"command":"set","lamps":"desk","colour":"red"})", "'lamps' is not a list"},
        {R"({"command":"list","path":"/etc/passwd"})", "unknown member 'path'"},
        {R"({"command":"run","program":"sh"})", "unknown command 'run'"},
        {R"({"command":"list","lamps":[1]})", "is not a text"},
        {R"(["list"])", "not a JSON object"},
        {R"({"command":"list")", "not JSON"},
        {R"({"command":"raise","x":1})", "unknown member 'x'"},
        // One name twice is no request, whichever of the two a reader would keep.
        {R"({"command":"get","command":"set","lamps":["desk"],"colour":"red"})",
         "the member 'command' is given twice"},
        {R"({"command":"set","lamps":["desk"],"colour":"red","c\u006flour":"blue"})",
         "the member 'colour' is given twice"},
        {R"({"command":"set","lamps":["desk"],"colour":"red","all":false,"all":true})",
         "the member 'all' is given twice"},
        // A member's name as a text is no second member.
        {R"({"command":"set","lamps":["colour"],"colour":"red"})", nullptr},
    };
    for (const auto &c : cases) {
        // Starts as true so that the check below proves ParseRequest clears it, for refused lines
        // as well as for requests. A raise command with an extra member is refused and does not
        // count as a raise.
        bool raise = true;
        std::string error;
        const std::optional<lamps::Request> request = lamps::ParseRequest(c.line, raise, error);
        EXPECT_FALSE(raise) << c.line;
        if (c.errorPart == nullptr) {
            ASSERT_TRUE(request) << c.line << ": " << error;
            // Qt writes object members sorted by name, so the order in the table does not matter.
            // The comparison also shows that the colour goes back out as it was typed, "#F80" and
            // not FF8800, and that members which were not given are not added.
            EXPECT_EQ(lamps::RequestLine(*request),
                      QJsonDocument::fromJson(c.line).toJson(QJsonDocument::Compact).toStdString())
                << c.line;
        } else {
            EXPECT_FALSE(request) << c.line;
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.line << ": " << error;
        }
    }
    // Now the flag starts as false, so true can only come from the call. A raise line gives no
    // request either, so a caller has to look at the flag before it takes an empty result for an
    // error.
    bool raise = false;
    std::string error;
    EXPECT_FALSE(lamps::ParseRequest(lamps::kRaiseRequest, raise, error));
    EXPECT_TRUE(raise);
}

TEST(LampJson, ResultsAndEventsSurviveTheWayAndNothingElseDoes) {
    lamps::Result result;
    result.status = lamps::kFailed;
    lamps::LampView lamp;
    lamp.serial = kDesk;
    lamp.name = "desk";
    lamp.online = true;
    // Only the first LED is filled in. The second keeps its defaults, so the line also carries
    // absent values, and the checks below see them come back absent rather than as zero or an
    // empty text.
    lamp.leds[0] = {0xFF0000, 0x00FF80, 0x0000FF, "pulse"};
    result.lamps = {lamp};
    result.written = {{kDesk, 1, "rgbColor", 0xFF0000}};
    result.errors = {"x: not set"};
    result.notes = {"a note"};
    std::string error;
    const std::optional<lamps::Result> back = lamps::ParseResult(lamps::ResultLine(result), error);
    ASSERT_TRUE(back) << error;
    // Comparing the two written lines covers every member the line carries without naming each
    // one; the checks after it look at the optional values directly.
    EXPECT_EQ(lamps::ResultLine(*back), lamps::ResultLine(result));
    EXPECT_FALSE(back->lamps[0].leds[1].rgb);
    EXPECT_EQ(back->lamps[0].leds[0].effect, "pulse");
    EXPECT_FALSE(back->lamps[0].leds[1].effect);

    const std::string time = "2027-01-02T03:04:05.678Z";
    const lamps::Event colour{lamps::Event::Kind::Colour, kDesk, 2, 0x102030, time, std::nullopt};
    const std::optional<lamps::Event> event = lamps::ParseEvent(lamps::EventLine(colour), error);
    ASSERT_TRUE(event) << error;
    // Pins the exact text, since whoever reads the watch lines depends on it: members sorted by
    // name, and the colour as # with six hex digits.
    EXPECT_EQ(lamps::EventLine(*event), R"({"event":"colour","led":2,"rgb":"#102030","serial":")" +
                                            kDesk + R"(","time":")" + time + "\"}");
    // A plug carries the lamp's name, or null for a lamp without one.
    for (const std::optional<std::string> &name :
         {std::optional<std::string>("desk"), std::optional<std::string>()}) {
        const lamps::Event plug{lamps::Event::Kind::Plug, kDesk, 0, 0, time, name};
        const std::optional<lamps::Event> read = lamps::ParseEvent(lamps::EventLine(plug), error);
        ASSERT_TRUE(read) << error;
        // Compares optionals, so a missing name that came back as an empty text would fail here.
        EXPECT_EQ(read->name, name);
        EXPECT_EQ(read->time, time);
        EXPECT_EQ(lamps::EventLine(*read),
                  R"({"event":"plug","name":)" + (name ? "\"" + *name + "\"" : "null") +
                      R"(,"serial":")" + kDesk + R"(","time":")" + time + "\"}");
    }
    // Among the faults are a status outside the known numbers, a lamp without its other members,
    // an attribute that is none, a list given as a text, and names given twice, at the top level
    // and inside a lamp.
    for (
        const char *bad :
        {R"({"status":9})", R"({"status":0,"lamps":[{"serial":"x"}]})",
         R"({"status":0,"written":[{"serial":"x","led":1,"attribute":"rm","value":1}]})",
         R"({"status":0,"errors":"x"})", R"({"event":"colour","serial":"x","led":1})",
         R"({"status":1,"status":0})", R"({"event":"plug","serial":"a","serial":"b"})",
         R"({"status":0,"lamps":[{"serial":"x","serial":"y","name":null,"online":true,)"
         R"("leds":[{"rgb":null,"hsl":null,"powerOn":null},{"rgb":null,"hsl":null,"powerOn":null}]}]})"}) {
        // Neither parser may take the line. ParseEvent runs only when ParseResult has refused it.
        EXPECT_FALSE(lamps::ParseResult(bad, error) || lamps::ParseEvent(bad, error)) << bad;
    }
}

// ---------------------------------------------------------------- on a bus of this process

class LampOps : public ::testing::Test {
protected:
    // The order counts: the simulated bus has to be filled before the hub is registered and the
    // devices are listed, or the lamps would not be there to arrive. The simulator's state is
    // shared by the whole process, hence the reset first.
    void SetUp() override {
        zapisim::reset();
        std::string error;
        // The fields are kind, serial, logical name and the hub a device hangs on. The shelf lamp
        // sits behind the hub and the third lamp has no name, so both situations are present in
        // every test of this fixture.
        ASSERT_TRUE(zapisim::setBus({{zapisim::DeviceKind::Lamp, kDesk, "desk", ""},
                                     {zapisim::DeviceKind::Hub, kHub, "", ""},
                                     {zapisim::DeviceKind::Lamp, kShelf, "Shelf", kHub},
                                     {zapisim::DeviceKind::Lamp, kThird, "", ""}},
                                    error))
            << error;
        api_.emplace();
        leds_.emplace();
        std::string message;
        ASSERT_EQ(mivra::RegisterHub("usb", message), 0) << message;
        mivra::DisableExceptions();
        mivra::UpdateDeviceList(message); // as the tool does: the lamps arrive
    }
    // Takes things down in the reverse order of SetUp. The units are reset here and not left to
    // the fixture's destructor, which runs after TearDown and so after the simulator has been
    // cleared.
    void TearDown() override {
        leds_.reset();
        api_.reset();
        zapisim::reset();
    }

    // Without names the request goes to all lamps, and led 0, the default, means both LEDs of
    // each.
    static lamps::Result Set(std::vector<std::string> named, const std::string &colour,
                             int led = 0) {
        lamps::Request r;
        r.command = lamps::Command::Set;
        r.lamps = std::move(named);
        // Asks r.lamps, because named has been moved from by now.
        r.all = r.lamps.empty();
        std::string error; // a colour is parsed where it comes in; these are all colours
        r.colour = lamps::ColourArgument::Parse(colour, error);
        r.led = led;
        return lamps::Run(r);
    }
    // LEDs are counted from 1 as in the requests, while the simulator's array starts at 0. The
    // serial must be that of a lamp on the bus, as the state is dereferenced unchecked.
    static int32_t Hsl(const std::string &serial, int led) {
        return zapisim::lampState(serial)->led[led - 1].hslColor;
    }

    std::optional<mivra::MivraApiUnit> api_;
    std::optional<mivra::ColorLedUnit> leds_;
};

// The 404 is used up by one request, so the HSL write that follows reaches the simulated lamp and
// succeeds. The refusal counts for that LED alone: LED 2 is still tried with RGB first.
TEST_F(LampOps, ALampThatTakesNoRgbWriteGetsTheNearestColourOfItsOwn) {
    zapisim::answerRaw(kDesk, "HTTP/1.1 404 Not Found\r\n\r\n", 1); // LED 1's RGB write
    const lamps::Result r = Set({kDesk}, "blue");                   // by serial: no name read first
    // The first error is printed only if there is one, since indexing an empty list is undefined.
    EXPECT_EQ(r.status, lamps::kDone) << (r.errors.empty() ? "" : r.errors[0]);
    ASSERT_EQ(r.written.size(), 2u);
    EXPECT_EQ(r.written[0].led, 1);
    // The result names the attribute that was really written, not the one tried first, and the
    // refused attempt leaves neither an error nor an entry.
    EXPECT_EQ(r.written[0].attribute, "hslColor");
    EXPECT_EQ(r.written[0].value, 0xAAFF80);
    EXPECT_EQ(r.written[1].attribute, "rgbColor"); // LED 2 took the RGB write at once
    EXPECT_EQ(Hsl(kDesk, 1), 0xAAFF80);
}

TEST_F(LampOps, AFailedWriteIsToldAndTheOthersStillGetTheirs) {
    // Hits one request only, the shelf lamp's write to LED 1. Its LED 2 is written normally
    // afterwards.
    zapisim::injectRequestFault(kShelf, zapisim::RequestFault::FailAfterBytes, 0);
    const lamps::Result r = Set({}, "hsl(20,255,128)");
    // One failed write makes the whole status Failed, even though the other writes are kept and
    // reported.
    EXPECT_EQ(r.status, lamps::kFailed);
    ASSERT_EQ(r.errors.size(), 1u);
    // rfind with position 0 tests whether the text starts this way; the rest of the bracket is the
    // cause, whose wording is left open.
    EXPECT_EQ(r.errors[0].rfind(kShelf + ": hsl(20,255,128) not set (LED 1: ", 0), 0u)
        << r.errors[0];
    EXPECT_NE(r.errors[0].find("; set on LED 2"), std::string::npos) << r.errors[0];
    // Three lamps with two LEDs each make six writes, less the one that failed.
    EXPECT_EQ(r.written.size(), 5u);
    // 20 is 0x14, so each LED should hold 0x14FF80. Adding up the two LEDs checks both in one
    // comparison.
    for (const std::string &serial : {kDesk, kThird})
        EXPECT_EQ(Hsl(serial, 1) + Hsl(serial, 2), 2 * 0x14FF80) << serial;
    EXPECT_EQ(Hsl(kShelf, 2), 0x14FF80);
}

// A text fits a lamp by its whole serial, its logical name or the end of its serial, in any letter
// case. The beginning of a serial does not count, so zhuelmp1-00a1 finds nothing although the desk
// lamp's serial starts with it.
TEST_F(LampOps, ALampIsNamedOnceOrNotAtAll) {
    const struct {
        const char *text;
        const char *serial; // nullptr: an error
        const char *errorPart;
    } cases[] = {
        {"ZHUELMP1-00A1F", "ZHUELMP1-00A1F", nullptr},
        {"DESK", "ZHUELMP1-00A1F", nullptr},
        {"shelf", "ZHUELMP1-00B2C", nullptr},
        {"0a1f", "ZHUELMP1-00A1F", nullptr},
        {"AB2C", "ZHUELMP1-0AB2C", nullptr},
        // Only the lamps that fit are listed.
        {"B2C", nullptr,
         "'B2C' fits 2 lamps: ZHUELMP1-00B2C (Shelf), ZHUELMP1-0AB2C; name one by its serial"},
        {"zhuelmp1-00a1", nullptr,
         "no lamp 'zhuelmp1-00a1' is connected; connected: "
         "ZHUELMP1-00A1F (desk), ZHUELMP1-00B2C (Shelf), ZHUELMP1-0AB2C"},
        {"ZHUBHUB1-0001C", nullptr, "ZHUBHUB1-0001C is a hub, not a lamp"},
        {"ZTMPSEN1-00001", nullptr, "ZTMPSEN1-00001 is a sensor, not a lamp"},
    };
    std::string error, message;
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Sensor, "ZTMPSEN1-00001", "", ""}, error))
        << error;
    // The sensor was plugged in after SetUp had listed the devices, so a second listing is needed
    // before it can be told apart from a serial that is not connected.
    mivra::UpdateDeviceList(message);
    for (const auto &c : cases) {
        lamps::Request r;
        r.command = lamps::Command::Get;
        r.lamps = {c.text};
        const lamps::Result result = lamps::Run(r);
        if (c.serial != nullptr) {
            EXPECT_EQ(result.status, lamps::kDone) << c.text;
            ASSERT_EQ(result.lamps.size(), 1u) << c.text;
            EXPECT_EQ(result.lamps[0].serial, c.serial) << c.text;
        } else {
            EXPECT_EQ(result.status, lamps::kFailed) << c.text;
            ASSERT_EQ(result.errors.size(), 1u) << c.text;
            // Position 0 means the error has to begin with the expected text, not merely contain
            // it.
            EXPECT_EQ(result.errors[0].find(c.errorPart), 0u) << result.errors[0];
        }
    }
}

TEST_F(LampOps, SaveMakesLedOnesColourThePowerOnColourAndSavesIt) {
    ASSERT_EQ(Set({"desk"}, "hsl(0,255,128)").status, lamps::kDone);
    lamps::Request r;
    r.command = lamps::Command::Save;
    r.lamps = {"desk"};
    const lamps::Result result = lamps::Run(r);
    EXPECT_EQ(result.status, lamps::kDone);
    // The order of the two writes is part of the check: saving before the power-on colour is set
    // would store the old colour.
    ASSERT_EQ(result.written.size(), 2u);
    EXPECT_EQ(result.written[0].attribute, "rgbColorAtPowerOn");
    EXPECT_EQ(result.written[1].attribute, "persistentSettings");
    const auto state = zapisim::lampState(kDesk);
    // Index 0 is LED 1. It is compared with the RGB value the lamp itself holds, as the colour was
    // sent as HSL and the conversion is the lamp's.
    EXPECT_EQ(state->savedRgbColorAtPowerOn[0], state->led[0].rgbColor);
    EXPECT_EQ(state->saveCount, 1);
    // A power-on colour the lamp refuses is no save.
    zapisim::answerRaw(kDesk, "HTTP/1.1 500 Flash\r\n\r\n", 1);
    const lamps::Result refused = lamps::Run(r);
    EXPECT_EQ(refused.status, lamps::kFailed);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_NE(refused.errors[0].find("nothing saved"), std::string::npos) << refused.errors[0];
    // Still 1 from the first run: after the refused colour no save was sent, which would have
    // stored settings the user did not ask for.
    EXPECT_EQ(zapisim::lampState(kDesk)->saveCount, 1);
}

// Pulled out after the lamps were listed, before its colour went out.
TEST_F(LampOps, ALampPulledOutWhileItIsSetIsToldAndTheOthersAreNotHeldUp) {
    // Runs just before the next request is opened, when both lamps have already been looked up.
    // Unplugging and listing anew at the level of the access library makes the loss show up in the
    // middle of the operation.
    zapisim::beforeNextCall("zapiRequestOpen", [] {
        std::string error;
        char message[ZAPI_ERRMSG_SIZE] = {};
        zapisim::unplug(kDesk, error);
        zapiUpdateDeviceList(message);
    });
    const lamps::Result r = Set({kDesk, kThird}, "red");
    EXPECT_EQ(r.status, lamps::kFailed);
    ASSERT_EQ(r.errors.size(), 1u);
    // The error gives the colour as #RRGGBB, whatever form it was typed in: "red" is told as
    // #FF0000.
    EXPECT_EQ(r.errors[0].rfind(kDesk + ": #FF0000 not set (LED 1: ", 0), 0u) << r.errors[0];
    // Both entries belong to the third lamp, one per LED; nothing is reported as written for the
    // lamp that is gone.
    ASSERT_EQ(r.written.size(), 2u);
    EXPECT_EQ(r.written[0].serial, kThird);
    // The simulated lamp holds 0xFE for the red that was sent as 0xFF. The mask leaves green and
    // blue out of the comparison.
    EXPECT_EQ(zapisim::lampState(kThird)->led[1].rgbColor & 0xFF0000, 0xFE0000);
}

} // namespace

namespace {

// The socket's result line keeps its numbers, and both ends read them the same way.
TEST(LampCommands, OutcomesKeepTheirNumbersOnTheSocket) {
    // The numbers are spelled out rather than cast from the enum, so that reordering or inserting
    // an outcome fails here. They serve both as exit status and as the status on the socket.
    const std::pair<lamps::Outcome, int> numbers[] = {{lamps::Outcome::Done, 0},
                                                      {lamps::Outcome::Failed, 1},
                                                      {lamps::Outcome::Usage, 2},
                                                      {lamps::Outcome::NoAnswer, 3},
                                                      {lamps::Outcome::Untrusted, 4}};
    for (const auto &[outcome, number] : numbers) {
        EXPECT_EQ(lamps::ExitStatus(outcome), number);
        lamps::Result result;
        result.status = outcome;
        const std::string line = lamps::ResultLine(result);
        // Only the beginning of the line is compared. Members are sorted by name, so the empty
        // lists of errors, lamps and notes come before the status.
        EXPECT_EQ(line.rfind("{\"errors\":[],\"lamps\":[],\"notes\":[],\"status\":" +
                                 std::to_string(number),
                             0),
                  0u)
            << line;
        std::string error;
        const std::optional<lamps::Result> back = lamps::ParseResult(line, error);
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(back->status == outcome) << number;
    }
    // The numbers just outside the table, on either side, give no outcome instead of being cast
    // into one.
    EXPECT_FALSE(lamps::OutcomeOfStatus(5));
    EXPECT_FALSE(lamps::OutcomeOfStatus(-1));
}

// A request the tool would send is one the program's socket takes, or the tool refuses it
// with the words the program would use; an argument is quoted short.
TEST(LampCommands, TheBoundsOfARequestAreTheSameBothWays) {
    lamps::Request many;
    many.command = lamps::Command::Set;
    std::string ignored;
    many.colour = lamps::ColourArgument::Parse("red", ignored);
    // Each serial has 14 characters and takes 17 bytes in the line with its quotes and comma. A
    // thousand of them make about 17000 bytes, over the limit of 16384, while the 900 kept below
    // make about 15300 and fit.
    for (int i = 0; i < 1000; ++i)
        many.lamps.push_back("ZHUELMP1-" + std::to_string(10000 + i));
    EXPECT_GT(lamps::RequestLine(many).size(), lamps::kMaxRequestLine);
    EXPECT_EQ(lamps::CheckRequest(many), "the request is longer than 16384 bytes");
    many.lamps.resize(900); // fits
    ASSERT_LE(lamps::RequestLine(many).size(), lamps::kMaxRequestLine);
    // An empty text means there is nothing to refuse.
    EXPECT_EQ(lamps::CheckRequest(many), "");

    // Within the line, the request's own bounds, told alike by both ends.
    const std::vector<lamps::Request> beyond = [] {
        // One request names one lamp too many, the other has a name one byte too long. The
        // one-letter names keep the first line short despite their number.
        lamps::Request names, longName;
        names.command = longName.command = lamps::Command::Get;
        names.lamps.assign(lamps::kMaxLampsNamed + 1, "a");
        longName.lamps = {std::string(lamps::kMaxNameBytes + 1, 'n')};
        return std::vector<lamps::Request>{names, longName};
    }();
    for (const lamps::Request &request : beyond) {
        const std::string line = lamps::RequestLine(request);
        // If the line itself were too long, both ends would refuse it for its length and these
        // bounds would go untested.
        ASSERT_LE(line.size(), lamps::kMaxRequestLine);
        const std::string refusal = lamps::CheckRequest(request);
        ASSERT_NE(refusal, "");
        bool raise = false;
        std::string error;
        EXPECT_FALSE(lamps::ParseRequest(line, raise, error));
        // The wording is not fixed here, only that the sender's check and the reader's parser give
        // the same one.
        EXPECT_EQ(error, refusal);
    }

    // A colour far too long for any colour: quoted cut, both ways.
    std::string problem;
    const std::string huge(120 * 1000, 'x');
    EXPECT_FALSE(lamps::ColourArgument::Parse(huge, problem));
    // 120000 characters went in, so a short message shows that the text was cut; the dots before
    // the closing quote mark the cut.
    EXPECT_LT(problem.size(), 300u) << problem.size();
    EXPECT_EQ(problem.rfind("'xxxxxxxx", 0), 0u) << problem;
    EXPECT_NE(problem.find("...' is no colour"), std::string::npos) << problem;
    bool raise = false;
    std::string error;
    // The same cut applies to a colour that arrives in a request line, here already at 200
    // characters.
    EXPECT_FALSE(lamps::ParseRequest(
        R"({"command":"set","all":true,"colour":")" + std::string(200, 'x') + "\"}", raise, error));
    EXPECT_NE(error.find("...' is no colour"), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u);
}

// Every command has its row, found by its name, with its usages in the help.
TEST(LampCommands, TheTableNamesEveryCommandOnce) {
    const std::string help = lamps::CommandsHelp();
    for (lamps::Command command :
         {lamps::Command::List, lamps::Command::Get, lamps::Command::Set, lamps::Command::Save,
          lamps::Command::Watch, lamps::Command::Blink, lamps::Command::Pulse,
          lamps::Command::Stop}) {
        const lamps::CommandSpec &spec = lamps::SpecOf(command);
        EXPECT_TRUE(spec.command == command) << spec.name;
        // Compares addresses: looking up the name has to lead to the very same row. If two rows
        // shared a name, the lookup could give only one of them and the other would fail.
        EXPECT_EQ(lamps::FindCommand(spec.name), &spec);
        // The line break and indent before the usage and the space after it make sure that it
        // stands at the start of its own help line and is not just part of a longer one.
        for (const lamps::CommandSpec::Usage &usage : spec.usages)
            EXPECT_NE(help.find("\n  " + std::string(usage.usage) + " "), std::string::npos)
                << usage.usage;
        // An option listed in a row must also be known to the option table, or it could not be
        // looked up by its name.
        for (const char *option : spec.options)
            EXPECT_NE(lamps::FindOption(option), nullptr) << spec.name << " --" << option;
    }
    EXPECT_EQ(lamps::FindCommand("run"), nullptr);
    // Both texts follow the order of the table, with the last name joined by "or" here and by
    // "and" below, so moving a row changes them.
    EXPECT_EQ(lamps::CommandChoices(), "list, get, set, save, watch, blink, pulse, stop or mqtt");
    EXPECT_EQ(lamps::TakersOf("json"), "list, get and watch");
}

} // namespace

// An effect's watch line reads back as it was written, and is read as strictly as every other
// line: a member given twice, an unknown member or a state that is none is unreadable.
TEST(LampJsonEffects, AnEffectLineReadsBackAndIsReadStrictly) {
    const lamps::EffectEvent event{"ZHUELMP1-00A1F", "pulse", "stopped",
                                   "2027-01-02T20:04:09.965Z"};
    std::string error;
    const std::optional<lamps::EffectEvent> back =
        lamps::ParseEffectEvent(lamps::EffectEventLine(event), error);
    ASSERT_TRUE(back) << error;
    // Compares member by member, so that a failure tells which one was lost on the way.
    EXPECT_EQ(back->serial, event.serial);
    EXPECT_EQ(back->kind, event.kind);
    EXPECT_EQ(back->state, event.state);
    EXPECT_EQ(back->time, event.time);
    for (const char *line :
         {R"({"event":"effect","kind":"pulse","kind":"blink","serial":"S","state":"ended"})",
          R"({"event":"effect","kind":"pulse","serial":"S","state":"ended","extra":1})",
          R"({"event":"effect","kind":"pulse","serial":"S","state":"paused"})",
          R"({"event":"effect","kind":"fade","serial":"S","state":"ended"})",
          R"({"event":"plug","kind":"pulse","serial":"S","state":"ended"})"}) {
        // Declared anew for each line, so a reason left over from the previous one cannot satisfy
        // the check that a refusal gives a reason.
        std::string why;
        EXPECT_FALSE(lamps::ParseEffectEvent(line, why)) << line;
        EXPECT_FALSE(why.empty()) << line;
    }
}
