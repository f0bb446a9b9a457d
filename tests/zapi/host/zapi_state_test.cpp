// Saved settings across restarts: the state file's round trip, its strict reading, which file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "zapi_temp_dir.h"
#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Tests that check which lamp and hub settings outlive a program run by playing out several runs
// within one process. A run begins with a reset of the simulator, then the choice of state file,
// then the start and a device list update. Settings go in through HTTP-style requests, and results
// are read back from the file's exact text, the simulated lamp's state and the captured stderr.
// Later fixtures add a manual clock, for the colours that are written with a delay, and control of
// the environment, for the choice of file.
const std::string kLamp = "ZHUELMP1-00A1F"; // on the default bus, named "desk"
const std::string kHub = "ZHUBHUB1-0001C";
// What a lamp without usable saved settings is expected to have, both as its stored power-on
// colour and as the colour it is lit in right after a start.
const int32_t kFactoryPowerOn = 0xFF7F01;
const std::string kHeader = "glimberry-zapi-state 1\n";

// A lamp line with every field; `extra` goes at the end.
std::string LampLine(const std::string &serial, const std::string &name,
                     const std::string &extra = "") {
    // The fields stand in the order the library writes them and the hex digits are upper case, so
    // the result can be compared verbatim with a rewritten file. `extra` must bring its own
    // leading space, as in " colour=red".
    return "lamp " + serial + " name=" + name +
           " luminosity=50 colorLed1.name= colorLed2.name= colorLed1.powerOn=0000FE "
           "colorLed2.powerOn=00FE00" +
           extra + "\n";
}

mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so a plain file with owner read and write compares equal
    // to 0600. If stat failed, the zeroed struct gives 0 on top of the reported failure.
    return st.st_mode & 07777;
}

std::vector<std::string> FilesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

class ZapiState : public ZapiTest {
protected:
    // A program start on the default bus with the given state file.
    void Restart(const std::string &stateFile) {
        // The order matters: the state file is named after the reset and before the start, so that
        // the start already reads it.
        zapisim::reset();
        zapisim::setStateFile(stateFile);
        Start();
        ErrBuf err;
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_SUCCESS) << err.str();
    }
    // Restart with stderr captured; what the library said.
    std::string RestartQuoting(const std::string &stateFile) {
        // The capture spans the whole restart, so an empty result means the file was accepted or
        // missing without a word. Captures cannot nest, so a caller must not have one open
        // already.
        testing::internal::CaptureStderr();
        Restart(stateFile);
        return testing::internal::GetCapturedStderr();
    }
    static void Set(const std::string &serial, const std::string &function,
                    const std::string &attribute, const std::string &value) {
        // Set(kLamp, "module", "luminosity", "70") asks for /api/module/luminosity?luminosity=70.
        // The value goes into the URL unescaped, so pass only characters that are valid there.
        const std::string answer =
            Get(serial, "/api/" + function + "/" + attribute + "?" + attribute + "=" + value);
        // rfind with position 0 matches only at the very start, which makes this a prefix test. A
        // change that is expected to fail must therefore use Get directly.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << function << "." << attribute;
    }
    // Factory state still includes the name "desk", because that comes from the bus description
    // and not from the file. The lit colour is checked along with the stored one, which shows that
    // the lamp really booted with it.
    static void ExpectFactory(const std::string &why) {
        const auto lamp = zapisim::lampState(kLamp);
        ASSERT_TRUE(lamp) << why;
        EXPECT_EQ(lamp->logicalName, "desk") << why;
        EXPECT_EQ(lamp->savedRgbColorAtPowerOn[0], kFactoryPowerOn) << why;
        EXPECT_EQ(lamp->led[0].rgbColor, kFactoryPowerOn) << why;
    }

    // Must stay declared before file_, whose initialiser uses it: members are initialised in order
    // of declaration.
    TempDir dir_;
    const std::string file_ = dir_ / "lamps";
};

TEST_F(ZapiState, WhatALampSavedIsThereAfterARestart) {
    Restart(file_);
    EXPECT_EQ(zapisim::stateFilePath(), file_);
    Set(kLamp, "module", "logicalName", "office");
    Set(kLamp, "module", "luminosity", "70");
    Set(kLamp, "colorLed2", "logicalName", "rim");
    Set(kLamp, "colorLed1", "rgbColorAtPowerOn", "0x0000FE");
    Set(kLamp, "colorLed2", "rgbColorAtPowerOn", "0x00FE00");
    EXPECT_FALSE(std::filesystem::exists(file_)); // nothing is written before a save
    Set(kLamp, "module", "persistentSettings", "1");
    // The hub is saved second yet expected first in the file, since entries are sorted by serial
    // and ZHUB comes before ZHUE.
    Set(kHub, "module", "persistentSettings", "1");

    EXPECT_EQ(ReadAll(file_),
              kHeader + "hub ZHUBHUB1-0001C name= luminosity=50\n"
                        "lamp ZHUELMP1-00A1F name=office luminosity=70 colorLed1.name= "
                        "colorLed2.name=rim colorLed1.powerOn=0000FE colorLed2.powerOn=00FE00\n");
    EXPECT_EQ(ModeOf(file_), 0600u);
    // No temporary left; the lock file stays for the next save.
    EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"lamps", "lamps.lock"}));

    // Unsaved changes do not survive; saved ones win over the start-up description's name.
    Set(kLamp, "module", "logicalName", "unsaved");
    // The name "unsaved" was set after the save, so the file still says "office". Empty stderr
    // shows that a sound file loads silently.
    EXPECT_EQ(RestartQuoting(file_), "");
    const auto lamp = zapisim::lampState(kLamp);
    ASSERT_TRUE(lamp);
    EXPECT_EQ(lamp->logicalName, "office");
    EXPECT_EQ(lamp->led[1].logicalName, "rim");
    EXPECT_EQ(lamp->savedRgbColorAtPowerOn[0], 0x0000FE);
    EXPECT_EQ(lamp->savedRgbColorAtPowerOn[1], 0x00FE00);
    EXPECT_EQ(lamp->led[0].rgbColor, 0x0000FE); // booted at its power-on colour
    EXPECT_EQ(lamp->led[1].rgbColor, 0x00FE00);
    EXPECT_NE(Get(kLamp, "/api.json").find("\"luminosity\":70"), std::string::npos);
    EXPECT_GT(Fn("ColorLed", "office.colorLed1"), 0); // found by its saved name
}

TEST_F(ZapiState, DevicesNotOnTheBusKeepTheirEntriesAndComeBackWithThem) {
    const std::string other = "ZHUELMP1-00F00";
    WriteAll(file_, kHeader + LampLine(other, "attic"));
    Restart(file_);
    // Saving one lamp rewrites the file as a whole, so the entry of the absent lamp has to be
    // carried over unchanged.
    Set(kLamp, "module", "persistentSettings", "1");
    const std::string text = ReadAll(file_);
    EXPECT_NE(text.find(LampLine(other, "attic")), std::string::npos) << text;
    // The space after "desk" makes the match cover the whole name, not just the beginning of a
    // longer one.
    EXPECT_NE(text.find("lamp " + kLamp + " name=desk "), std::string::npos) << text;

    std::string error;
    // Plugged with an empty name, so nothing competes with the saved "attic". The entry read at
    // the start is applied when the lamp appears later.
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, other, "", ""}, error)) << error;
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    auto lamp = zapisim::lampState(other);
    ASSERT_TRUE(lamp);
    EXPECT_EQ(lamp->logicalName, "attic");
    EXPECT_EQ(lamp->led[0].rgbColor, 0x0000FE);

    // A plug that names the lamp replaces the saved name, not its colours.
    ASSERT_TRUE(zapisim::unplug(other, error)) << error;
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    Restart(file_);
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, other, "garage", ""}, error)) << error;
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    lamp = zapisim::lampState(other);
    EXPECT_EQ(lamp->logicalName, "garage");
    EXPECT_EQ(lamp->savedRgbColorAtPowerOn[1], 0x00FE00);

    // An entry for another kind of device under that serial is not forced on it.
    WriteAll(file_, kHeader + LampLine("ZTMPSEN1-1", "wrongkind"));
    // The file was replaced behind the running program, so a restart is needed to load the lamp
    // entry before a sensor with the same serial is plugged in.
    Restart(file_);
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Sensor, "ZTMPSEN1-1", "", ""}, error));
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(Get("ZTMPSEN1-1", "/api.json").find("wrongkind"), std::string::npos);
}

// One rejected file. `text` is a std::string because one row contains a NUL byte, and `reasonPart`
// need only occur somewhere in the message, so some rows leave out the line number.
struct Corrupt {
    const char *label;
    std::string text;
    const char *reasonPart;
};

TEST_F(ZapiState, ACorruptFileIsReportedAndTheLampsStartFromFactorySettings) {
    // Each row breaks one rule of the format. Fields are separated by exactly one space, so a
    // double space yields an empty field, and a carriage return counts as part of the header line
    // and spoils it. The binary row passes its length of 5 explicitly, because a string built from
    // the literal alone would end at the leading NUL.
    const Corrupt table[] = {
        {"empty file", "", "line 1: expected \"glimberry-zapi-state 1\""},
        {"no header", LampLine(kLamp, "x"), "line 1: expected"},
        {"other version", "glimberry-zapi-state 2\n", "line 1: expected"},
        {"CR LF endings", "glimberry-zapi-state 1\r\n", "line 1: expected"},
        {"unknown field", kHeader + LampLine(kLamp, "x", " colour=red"),
         "line 2: unexpected field 'colour=red'"},
        {"field twice", kHeader + LampLine(kLamp, "x", " name=y"),
         "line 2: unexpected field 'name=y'"},
        {"missing field", kHeader + "lamp " + kLamp + " name=x luminosity=50\n",
         "line 2: missing field"},
        {"hub with lamp fields", kHeader + "hub " + kHub + " name= luminosity=50 colorLed1.name=\n",
         "unexpected field 'colorLed1.name='"},
        {"short colour",
         kHeader + "lamp " + kLamp +
             " name=x luminosity=50 colorLed1.name= colorLed2.name= "
             "colorLed1.powerOn=FF00 colorLed2.powerOn=00FE00\n",
         "colorLed1.powerOn 'FF00' is not six hex digits"},
        {"luminosity out of range", kHeader + "hub " + kHub + " name= luminosity=101\n",
         "luminosity '101' is not 0 to 100"},
        {"negative luminosity", kHeader + "hub " + kHub + " name= luminosity=-1\n",
         "is not 0 to 100"},
        {"bad name", kHeader + "hub " + kHub + " name=a.b luminosity=5\n",
         "name 'a.b' is not a logical name"},
        {"bad serial", kHeader + LampLine("../x", "x"), "line 2: malformed serial '../x'"},
        {"unknown kind", kHeader + "bulb " + kLamp + " name=x\n", "line 2: unknown kind 'bulb'"},
        {"serial twice", kHeader + LampLine(kLamp, "a") + LampLine(kLamp, "b"),
         "line 3: ZHUELMP1-00A1F appears twice"},
        {"blank line", kHeader + "\n" + LampLine(kLamp, "x"), "line 2: expected KIND SERIAL"},
        {"double space", kHeader + "hub " + kHub + " name=  luminosity=5\n", "unexpected field ''"},
        {"binary junk", kHeader + std::string("\x00\xff\x01 \x7f", 5) + "\n", "line 2:"},
        // One bad line spoils the whole file: a good line before it is not used either.
        {"good then bad", kHeader + LampLine(kLamp, "office") + "lamp\n",
         "line 3: expected KIND SERIAL"},
    };
    for (const Corrupt &c : table) {
        WriteAll(file_, c.text);
        // Every row gets a fresh start, so no settings leak from one row into the next.
        const std::string said = RestartQuoting(file_);
        EXPECT_NE(said.find("zapi: the saved lamp settings in " + file_ + " are corrupt ("),
                  std::string::npos)
            << c.label << ": " << said;
        EXPECT_NE(said.find(c.reasonPart), std::string::npos) << c.label << ": " << said;
        EXPECT_NE(said.find("the lamps start from factory settings"), std::string::npos) << c.label;
        ExpectFactory(c.label);
        // Reading must not alter a corrupt file: its content stays available until a save needs
        // the place.
        EXPECT_EQ(ReadAll(file_), c.text) << c.label << ": left as it was";
    }
    // The next save moves it aside and writes a sound file.
    testing::internal::CaptureStderr();
    // Works on what the last row left behind, a corrupt file on disk and a running program that
    // started from factory settings. Only the beginning of the new name is checked, as the part
    // after ".corrupt-" is not fixed here.
    Set(kLamp, "module", "persistentSettings", "1");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("moved the file aside to " + file_ + ".corrupt-"), std::string::npos)
        << said;
    EXPECT_EQ(RestartQuoting(file_), "");
    EXPECT_EQ(ReadAll(file_).rfind(kHeader, 0), 0u);
}

TEST_F(ZapiState, AnUnreadableFileIsReportedAndTheLampsStartFromFactorySettings) {
    // A directory at the path cannot be read as a file whatever user runs the test, whereas
    // removed permissions would not stop root.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    std::string said = RestartQuoting(file_);
    EXPECT_NE(
        said.find(
            "cannot use the saved lamp settings in " + file_ +
            " (it is a directory, not a regular file); the lamps start from factory settings"),
        std::string::npos)
        << said;
    ExpectFactory("directory");
    // A save that cannot be written is reported too, and fails in the lamp as well.
    testing::internal::CaptureStderr();
    // Get instead of Set, because Set would insist on a 200 answer and this save has to give a
    // 500.
    const std::string answer = Get(kLamp, "/api/module/persistentSettings?persistentSettings=1");
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot save the lamp settings to " + file_), std::string::npos) << said;
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    // The lamp's own counter must not move either, so a failed save leaves no sign of success in
    // the device.
    EXPECT_EQ(zapisim::lampState(kLamp)->saveCount, 0);

    const std::string big = dir_ / "big";
    // The filler alone is 1048576 bytes, exactly the limit, and the 23 bytes of the header push
    // the file over it. The filler is not a valid entry either, but the size is what gets
    // reported.
    WriteAll(big, kHeader + std::string(1 << 20, '#'));
    said = RestartQuoting(big);
    EXPECT_NE(said.find("it is larger than 1048576 bytes"), std::string::npos) << said;
    ExpectFactory("too large");
}

TEST_F(ZapiState, TheTextReadingIsTheOneOfTheStartAndOfTheSave) {
    // A sound text gives what the next save writes: entries by serial, fields in order.
    const std::string given = kHeader + "lamp " + kLamp +
                              " colorLed2.powerOn=00fe00 colorLed1.powerOn=0000FE colorLed2.name= "
                              "colorLed1.name=front luminosity=007 name=office\n"
                              "hub " +
                              kHub + " luminosity=5 name=\n";
    std::string error;
    // The given text is sound but untidy: the lamp comes before the hub, fields are shuffled, one
    // colour is in lower case and the luminosity is 007. Parsing returns the tidy form, with the
    // hub first, 00FE00 and 7.
    const auto canonical = zapisim::parseStateText(given, error);
    ASSERT_TRUE(canonical) << error;
    EXPECT_EQ(*canonical, kHeader + "hub " + kHub + " name= luminosity=5\nlamp " + kLamp +
                              " name=office luminosity=7 colorLed1.name=front colorLed2.name= "
                              "colorLed1.powerOn=0000FE colorLed2.powerOn=00FE00\n");
    // Canonical text must parse to itself, otherwise repeated saves would keep changing the file.
    EXPECT_EQ(zapisim::parseStateText(*canonical, error), canonical);
    WriteAll(file_, given);
    EXPECT_EQ(RestartQuoting(file_), "");
    Set(kLamp, "module", "persistentSettings", "1"); // saves what it started with
    // Ties the parser to the real save: loading the untidy text and saving without a change writes
    // the same bytes that parseStateText returned.
    EXPECT_EQ(ReadAll(file_), *canonical);

    // A corrupt one gives the reason the start reports.
    const std::string bad = kHeader + LampLine(kLamp, "x", " colour=red");
    EXPECT_EQ(zapisim::parseStateText(bad, error), std::nullopt);
    EXPECT_EQ(error, "line 2: unexpected field 'colour=red'");
    WriteAll(file_, bad);
    const std::string said = RestartQuoting(file_);
    // `error` still holds the reason from the parse above, so this compares the start's message
    // with the parser's word for word. The next call overwrites it.
    EXPECT_NE(said.find(" are corrupt (" + error + ");"), std::string::npos) << said;
    EXPECT_EQ(zapisim::parseStateText("", error), std::nullopt);
    EXPECT_EQ(error, "line 1: expected \"glimberry-zapi-state 1\"");
}

TEST_F(ZapiState, AMissingFileIsAFirstStart) {
    const std::string nested = dir_ / "not/yet/lamps";
    // A missing file is no error, unlike an empty one, which is reported as corrupt.
    EXPECT_EQ(RestartQuoting(file_), "");
    ExpectFactory("missing");
    // A path given by hand gets no directories made for it: the save is reported.
    EXPECT_EQ(RestartQuoting(nested), "");
    testing::internal::CaptureStderr();
    Get(kLamp, "/api/module/persistentSettings?persistentSettings=1");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot save the lamp settings to " + nested), std::string::npos) << said;
}

// ---------------------------------------------------------------- colours kept

class ZapiStateColours : public ZapiState {
protected:
    // A program start at `tick` of the manual clock.
    void StartAt(uint64_t tick, const std::string &stateFile) {
        zapisim::reset();
        zapisim::setStateFile(stateFile);
        // Set before Start, so the start itself already happens at `tick` and the delays of the
        // colour writes depend only on advanceClock.
        zapisim::useManualClock(tick);
        Start();
        ErrBuf err;
        ASSERT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_SUCCESS) << err.str();
    }
    // The library's own calls go on while `ms` pass, one every 16 ms.
    static void Run(uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 16) {
            // The last step is cut to what remains, so exactly `ms` pass. Run(5000) makes 312
            // steps of 16 ms and one of 8 ms. Events are handled after every step, since time
            // passing alone does not call the library.
            zapisim::advanceClock(std::min<uint64_t>(16, ms - t));
            ASSERT_RESULT(zapiHandleEvents(nullptr), ZAPI_SUCCESS);
        }
    }
    static void Light(const std::string &serial, int32_t led1, int32_t led2) {
        char hex[2][16];
        // Six digits with leading zeros, so 0x80 is sent as 0x000080. Both LEDs are set without
        // moving the clock in between.
        std::snprintf(hex[0], sizeof hex[0], "0x%06X", led1);
        std::snprintf(hex[1], sizeof hex[1], "0x%06X", led2);
        Set(serial, "colorLed1", "hslColor", hex[0]);
        Set(serial, "colorLed2", "hslColor", hex[1]);
    }
    // Begins with a space, so it fits as the `extra` of LampLine or directly after a bare serial.
    // The digits are given without 0x and in upper case, as they appear in the file.
    static std::string Lit(const std::string &led1, const std::string &led2) {
        return " colorLed1.hslColor=" + led1 + " colorLed2.hslColor=" + led2;
    }
};

TEST_F(ZapiStateColours, ALampLeftLitComesUpInItsColoursAndOnlyTheFirstChangeWritesAtOnce) {
    const std::string lampB = "ZHUELMP1-00B2C"; // behind the hub, never lit here
    const auto b = [&] { return zapisim::lampState(lampB).value(); };
    StartAt(1000, file_);
    const int32_t bootB = b().led[0].hslColor;
    // A slider drag: a colour every 16 ms for 10 s makes three writes, not 625: the run's first
    // colour at once (a place that cannot keep it is known at the set), the next 5 s after the
    // start (at step 312), the last 5 s later.
    struct stat first {};
    for (int step = 0; step < 625; ++step) {
        Light(kLamp, 0x2A8000 + step % 256, 0x55FF40);
        Run(16);
        // LED 1's write was the first; LED 2 still showed its boot colour then.
        if (step <= 1) {
            EXPECT_NE(ReadAll(file_).find("colorLed1.hslColor=2A8000 "), std::string::npos)
                << ReadAll(file_) << (step == 0 ? "not written at once" : "written again");
        } else if (step == 320) {
            EXPECT_EQ(ReadAll(file_), kHeader + "lamp " + kLamp + Lit("2A8038", "55FF40") + "\n");
            ASSERT_EQ(stat(file_.c_str(), &first), 0);
        } else if (step == 600) {
            struct stat now {};
            ASSERT_EQ(stat(file_.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, first.st_ino) << "written again within 5 s";
        }
    }
    Run(5000);
    EXPECT_EQ(ReadAll(file_), kHeader + "lamp " + kLamp + Lit("2A8070", "55FF40") + "\n");

    // The next program: the lamp shows them still; the other one its power-on colours.
    StartAt(1000, file_);
    auto lamp = zapisim::lampState(kLamp).value();
    EXPECT_EQ(lamp.led[0].hslColor, 0x2A8070);
    EXPECT_EQ(lamp.led[1].hslColor, 0x55FF40);
    EXPECT_NE(Get(kLamp, "/api.json").find("\"hslColor\":" + std::to_string(0x2A8070)),
              std::string::npos);
    EXPECT_EQ(lamp.led[0].rgbColorAtPowerOn, kFactoryPowerOn);
    EXPECT_EQ(b().led[0].hslColor, bootB);

    // A save carries the colours with it; a power cycle brings the power-on colours back, an
    // unplug takes them away; both are kept by the next write.
    Light(kLamp, 0x000080, 0x000040);
    Light(lampB, 0x100010, 0x200020);
    Set(kLamp, "module", "persistentSettings", "1");
    EXPECT_EQ(ReadAll(file_), kHeader + "lamp " + kLamp +
                                  " name=desk luminosity=50 colorLed1.name= colorLed2.name= "
                                  "colorLed1.powerOn=FF7F01 colorLed2.powerOn=FF7F01" +
                                  Lit("000080", "000040") + "\n" + "lamp " + lampB +
                                  Lit("100010", "200020") + "\n");
    std::string error;
    ASSERT_TRUE(zapisim::powerCycle(kLamp, error)) << error;
    ASSERT_TRUE(zapisim::unplug(lampB, error)) << error;
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    const int32_t powerOnHsl = zapisim::lampState(kLamp)->led[0].hslColor;
    Run(5000);
    StartAt(1000, file_);
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, powerOnHsl);
    EXPECT_EQ(b().led[0].hslColor, bootB);
    EXPECT_EQ(ReadAll(file_).find(lampB), std::string::npos) << ReadAll(file_);
}

// A colour that cannot be kept for the next program fails as a save that cannot be stored:
// 500 with the reason, the LEDs as they were; each colour tries again until a write went well.
TEST_F(ZapiStateColours, AColourThatCannotBeKeptFailsAndLeavesTheLedsAsTheyWere) {
    const std::string blocked = dir_ / "blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0); // a directory where the file would be
    testing::internal::CaptureStderr();
    StartAt(1000, blocked);
    testing::internal::GetCapturedStderr();
    const auto before = zapisim::lampState(kLamp).value();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string answer = Get(kLamp, "/api/colorLed1/hslColor?hslColor=0x2A80C0");
        EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("cannot keep the colour in " + blocked), std::string::npos) << answer;
        const auto after = zapisim::lampState(kLamp).value();
        EXPECT_EQ(after.led[0].hslColor, before.led[0].hslColor);
        EXPECT_EQ(after.led[0].rgbColor, before.led[0].rgbColor);
    }
    // Once the place keeps colours, a colour is taken; the next one waits for its turn.
    ASSERT_EQ(rmdir(blocked.c_str()), 0);
    Light(kLamp, 0x2A80C0, 0x2A80C1);
    EXPECT_NE(ReadAll(blocked).find("colorLed1.hslColor=2A80C0 "), std::string::npos);
    ASSERT_EQ(std::filesystem::remove(blocked), true);
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    Set(kLamp, "colorLed1", "hslColor", "0x010101");
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, 0x010101);
    // The write of its turn fails; from then on each colour is tried at once again.
    testing::internal::CaptureStderr();
    Run(5000);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot keep the lamps' colours"),
              std::string::npos);
    const std::string answer = Get(kLamp, "/api/colorLed1/hslColor?hslColor=0x020202");
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, 0x010101);
}

TEST_F(ZapiStateColours, AFileWithoutColoursLoadsAndLosesNothingAndOthersColoursStay) {
    const std::string other = "ZHUELMP1-00F00";
    WriteAll(file_, kHeader + LampLine(kLamp, "office") + LampLine(other, "attic"));
    StartAt(1000, file_);
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].rgbColor, 0x0000FE); // its power-on colour
    // Meanwhile another program lights a lamp of its own and keeps it.
    const std::string theirs = "lamp ZHUELMP1-0C0DE" + Lit("123456", "654321") + "\n";
    // The file changes after this program has read it. The next write must start from what is on
    // disk now, or the other program's lamp would be lost.
    WriteAll(file_, kHeader + LampLine(kLamp, "office") + LampLine(other, "attic") + theirs);
    Light(kLamp, 0x2A80C0, 0x2A80C0);
    Run(5000);
    EXPECT_EQ(ReadAll(file_), kHeader + LampLine(kLamp, "office", Lit("2A80C0", "2A80C0")) +
                                  LampLine(other, "attic") + theirs);
}

// A process that ends normally writes what changed since its last write; one killed loses
// those colours but never what a save wrote. A child forked from it writes nothing of its.
TEST_F(ZapiStateColours, TheEndOfAProcessKeepsItsLastColours) {
    for (const bool killed : {false, true}) {
        StartAt(1000, file_);
        Light(kLamp, 0x010203, 0x040506); // never written by the children below
        // Removed after the parent's start, so any file that appears later comes from a child. On
        // the first round there may be nothing to remove, which is not an error.
        std::filesystem::remove(file_);
        for (const bool ownProgram : {false, true}) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // std::exit runs the exit handlers that the child inherited along with the
                // parent's unwritten colours. The child must still leave the file alone, as those
                // colours belong to the parent.
                if (!ownProgram) std::exit(0);
                StartAt(1000, file_);
                // The save comes before the colours are set, so the file holds the settings
                // without them. Whether the colours follow depends on how the process ends.
                Set(kLamp, "module", "persistentSettings", "1");
                Light(kLamp, 0x0A0B0C, 0x0D0E0F);
                // SIGKILL cannot be caught, so no exit handler runs and the colours set just
                // before are lost.
                if (killed) raise(SIGKILL);
                std::exit(0);
            }
            int status = 0;
            // The file is looked at only after the child has ended, as its last write may happen
            // during exit.
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (!ownProgram) {
                EXPECT_FALSE(std::filesystem::exists(file_)) << "written by a forked child";
            }
        }
        const std::string saved = "lamp " + kLamp +
                                  " name=desk luminosity=50 colorLed1.name= colorLed2.name= "
                                  "colorLed1.powerOn=FF7F01 colorLed2.powerOn=FF7F01";
        EXPECT_EQ(ReadAll(file_), kHeader + saved + (killed ? "" : Lit("0A0B0C", "0D0E0F")) + "\n")
            << (killed ? "killed" : "ended");
    }
}

TEST_F(ZapiStateColours, TheColoursAreReadAsStrictlyAsTheRest) {
    std::string error;
    const std::string lamp = "lamp " + kLamp;
    // A lamp line may consist of the two colours alone. As with the settings, the order is put
    // right and the digits become upper case.
    const auto canonical = zapisim::parseStateText(
        kHeader + lamp + " colorLed2.hslColor=00ff00 colorLed1.hslColor=0000FE\n", error);
    ASSERT_TRUE(canonical) << error;
    EXPECT_EQ(*canonical, kHeader + lamp + Lit("0000FE", "00FF00") + "\n");
    // The colours come as a pair or not at all, and so do the settings: a single field of either
    // group makes the others required. A lamp line with neither group is rejected, and a hub may
    // not have colours.
    const std::pair<std::string, std::string> bad[] = {
        {lamp + " colorLed1.hslColor=0000FE\n", "line 2: missing field 'colorLed2.hslColor'"},
        {lamp + Lit("0000FE", "0000FE") + " colorLed1.hslColor=0000FE\n",
         "line 2: unexpected field 'colorLed1.hslColor=0000FE'"},
        {lamp + Lit("red", "0000FE") + "\n",
         "line 2: colorLed1.hslColor 'red' is not six hex digits"},
        {lamp + " name=x" + Lit("0000FE", "0000FE") + "\n",
         "line 2: missing field 'colorLed1.name'"},
        {"hub " + kHub + " name= luminosity=5" + Lit("0000FE", "0000FE") + "\n",
         "line 2: unexpected field 'colorLed1.hslColor=0000FE'"},
        {lamp + "\n", "line 2: missing field 'colorLed1.name'"},
    };
    for (const auto &[line, why] : bad) {
        EXPECT_EQ(zapisim::parseStateText(kHeader + line, error), std::nullopt) << line;
        // Compared in full, not by a part as in the table of corrupt files, so a changed wording
        // of a reason fails here.
        EXPECT_EQ(error, why) << line;
    }
}

// ---------------------------------------------------------------- which file

class ZapiStateWhich : public ZapiState {
protected:
    void SetUp() override {
        ZapiState::SetUp();
        // Lists each variable that this fixture's tests set or clear, and is built before the
        // first change. A test that touches another variable has to add it here.
        environment_.emplace(std::initializer_list<const char *>{
            "ZAPI_SIM_STATE", "ZAPI_SIM_CONTROL", "ZAPI_SIM_DEVICES", "XDG_STATE_HOME", "HOME"});
        setenv("ZAPI_SIM_CONTROL", "none", 1);
        // Without a device description the run gets the default bus, where the tests expect kLamp
        // with the name "desk".
        unsetenv("ZAPI_SIM_DEVICES");
    }
    void TearDown() override {
        environment_.reset();
        ZapiState::TearDown();
    }
    // A program run: the bus comes from the environment, not from setBus.
    static void ProgramStart() {
        // No state file is named after the reset, so the library has to find it through the
        // environment, which a test must therefore prepare before this call.
        zapisim::reset();
        ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
        ASSERT_RESULT(zapiRegisterHub("usb", nullptr), ZAPI_SUCCESS);
        ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    }
    // Optional so that its lifetime runs from SetUp to TearDown instead of that of the fixture
    // object.
    std::optional<zapitest::SavedEnvironment> environment_;
};

TEST_F(ZapiStateWhich, TheDefaultFileFollowsTheStateHome) {
    setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    EXPECT_EQ(zapisim::defaultStateFile(), dir_ / "glimberry/lamps");
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(zapisim::defaultStateFile(), "/home/someone/.local/state/glimberry/lamps");
    setenv("XDG_STATE_HOME", "relative", 1); // not absolute: ignored
    EXPECT_EQ(zapisim::defaultStateFile(), "/home/someone/.local/state/glimberry/lamps");
}

TEST_F(ZapiStateWhich, AProgramRunUsesTheDefaultFileAndMakesItsPrivateDirectory) {
    unsetenv("ZAPI_SIM_STATE");
    // The directory "state" does not exist yet, so the save has to create it as well as
    // "glimberry" inside it. That is done for the default path only, not for one given by hand.
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ProgramStart();
    EXPECT_EQ(zapisim::stateFilePath(), dir_ / "state/glimberry/lamps");
    Set(kLamp, "colorLed1", "rgbColorAtPowerOn", "0x0000FE");
    Set(kLamp, "module", "persistentSettings", "1");
    EXPECT_EQ(ModeOf(dir_ / "state/glimberry"), 0700u);
    EXPECT_EQ(ModeOf(dir_ / "state/glimberry/lamps"), 0600u);
    ProgramStart();
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].rgbColor, 0x0000FE);
}

TEST_F(ZapiStateWhich, TheEnvironmentNamesTheFileOrSwitchesItOff) {
    setenv("ZAPI_SIM_STATE", file_.c_str(), 1);
    WriteAll(file_, kHeader + LampLine(kLamp, "fromenv"));
    ProgramStart();
    EXPECT_EQ(zapisim::stateFilePath(), file_);
    EXPECT_EQ(zapisim::lampState(kLamp)->logicalName, "fromenv");

    setenv("ZAPI_SIM_STATE", "none", 1);
    // The default location is pointed at the test's own directory, so a wrong fall back to it
    // would show up as a "glimberry" directory there.
    setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    ProgramStart();
    EXPECT_EQ(zapisim::stateFilePath(), "");
    EXPECT_EQ(zapisim::lampState(kLamp)->logicalName, "desk");
    // With saving to a file switched off, the lamp still accepts the request with a 200, which Set
    // checks.
    Set(kLamp, "module", "persistentSettings", "1");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "glimberry"));

    // setStateFile wins over the environment.
    setenv("ZAPI_SIM_STATE", file_.c_str(), 1);
    zapisim::reset();
    // Called between the reset and the init, while the environment still names a file that exists,
    // so the empty path afterwards can only come from this call.
    zapisim::setStateFile("");
    ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(zapisim::stateFilePath(), "");
}

// A program run of a user with no home anywhere: a save and a colour say so and fail.
TEST_F(ZapiStateWhich, AProgramRunWithNowhereToKeepFailsSavesAndColours) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a user without a passwd entry: run as root";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("ZAPI_SIM_STATE");
        unsetenv("XDG_STATE_HOME");
        unsetenv("HOME");
        // 54321: no entry in the user database of the test machines.
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(10);
        if (!zapisim::defaultStateFile().empty()) _exit(11);
        zapisim::reset();
        if (zapiInitAPI(0, nullptr) != ZAPI_SUCCESS) _exit(12);
        if (zapiRegisterHub("usb", nullptr) != ZAPI_SUCCESS) _exit(13);
        if (zapiUpdateDeviceList(nullptr) != ZAPI_SUCCESS) _exit(14);
        const std::string save = Get(kLamp, "/api/module/persistentSettings?persistentSettings=1");
        if (save.rfind("HTTP/1.1 500 ", 0) != 0 ||
            save.find("cannot save the lamp settings: nowhere to keep them") == std::string::npos)
            _exit(15);
        const std::string colour = Get(kLamp, "/api/colorLed1/hslColor?hslColor=0x2A80C0");
        if (colour.rfind("HTTP/1.1 500 ", 0) != 0 ||
            colour.find("cannot keep the colour: nowhere to keep it") == std::string::npos)
            _exit(16);
        if (zapisim::lampState(kLamp)->led[0].hslColor == 0x2A80C0) _exit(17);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the child's exits)";
}

TEST_F(ZapiStateWhich, ABusSetByATestTouchesNoFileUnlessOneIsNamed) {
    unsetenv("ZAPI_SIM_STATE");
    setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    zapisim::reset();
    // Unlike ProgramStart, this start sets the bus from the test, and that alone keeps the default
    // file out of use.
    Start();
    EXPECT_EQ(zapisim::stateFilePath(), "");
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    Set(kLamp, "module", "persistentSettings", "1");
    // The default path would lie in this directory, so an empty listing shows that the save wrote
    // neither a state file nor a lock file.
    EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

} // namespace
