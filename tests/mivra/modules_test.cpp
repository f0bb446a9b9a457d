// Module proxies: the cache, the walk over the bus, the timed reads, the attribute parser and
// the save.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "../zapi/host/zapi_temp_dir.h"
#include "mivra_internal.h"
#include "zapi_sim.h"

using namespace mivra;

namespace {

const std::string kLampA = "ZHUELMP1-00001";
const std::string kLampB = "ZHUELMP1-00002";
const std::string kSensor = "ZTMPSNS1-00001";

// Reads through the running unit, so it may be called only while api_ holds one. The reference
// belongs to that unit and must not be kept past api_.reset().
const SortedCache<TZModule> &Cache() {
    return RunningApiUnit()->ModuleCache;
}

// Counts full attribute loads only. A save asks for /api/module/persistentSettings, whose text has
// no "api.json", so it does not add to the number.
size_t ApiJsonRequests(const std::string &serial) {
    size_t n = 0;
    for (const std::string &r : zapisim::requests(serial))
        if (r.find("api.json") != std::string::npos) ++n;
    return n;
}

// A fresh bus and fresh units per test, on the manual clock.
class ModulesTest : public ::testing::Test {
protected:
    // The simulator is reset and put on the manual clock before the unit is built, so the unit
    // starts with nothing left over from an earlier test and time moves only when a test or a
    // simulated wait moves it.
    void SetUp() override {
        zapisim::reset();
        zapisim::useManualClock(1000);
        api_.emplace();
    }
    // Harmless after a test that has already ended the unit itself, since resetting an empty
    // optional does nothing.
    void TearDown() override { api_.reset(); }

    // An ASSERT in a helper leaves only the helper, so after a failed start the calling test still
    // runs on. With exceptions disabled at the end, the tests read failures from return values and
    // the LastError fields.
    void StartBus(const std::vector<zapisim::DeviceSpec> &devices) {
        std::string error;
        ASSERT_TRUE(zapisim::setBus(devices, error)) << error;
        std::string message;
        ASSERT_EQ(RegisterHub("usb", message), 0) << message;
        DisableExceptions();
    }
    // Lamp A comes first because several tests expect FirstModule to give its module. It is also
    // the only device with a logical name, "desk", which the name tests look for.
    void StartDefaultBus() {
        StartBus({{zapisim::DeviceKind::Lamp, kLampA, "desk", ""},
                  {zapisim::DeviceKind::Lamp, kLampB, "", ""},
                  {zapisim::DeviceKind::Sensor, kSensor, "", ""}});
    }

    // An optional lets SetUp build the unit after the simulator reset, and lets a test end the
    // unit halfway or replace it with a new one.
    std::optional<MivraApiUnit> api_;
};

// ---------------------------------------------------------------- cache

TEST_F(ModulesTest, NewModuleStartsInvalid) {
    // No bus has been started here: the lookup makes the entry from the name alone, so each
    // attribute still has its mark for unknown. The mark of rebootCountdown is INT32_MIN because
    // small negative numbers can be real readings; the parse table below has one of -3.
    TZModule *m = FindModule("X.module");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->FunctionClass, "Module");
    EXPECT_EQ(m->FunctionReference, "X.module");
    EXPECT_EQ(m->CacheExpiration, 0u);
    EXPECT_EQ(m->productName, "!INVALID!");
    EXPECT_EQ(m->serialNumber, "!INVALID!");
    EXPECT_EQ(m->productId, -1);
    EXPECT_EQ(m->usbBandwidth, -1);
    EXPECT_EQ(m->rebootCountdown, INT32_MIN);
}

TEST_F(ModulesTest, LookupIgnoresCaseAndKeepsFirstName) {
    TZModule *upper = FindModule("ZHUELMP1-00001.module");
    TZModule *lower = FindModule("zhuelmp1-00001.MODULE");
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper->FunctionReference, "ZHUELMP1-00001.module");
    // One entry after two lookups shows that the second spelling was matched and not inserted
    // beside the first.
    ASSERT_EQ(Cache().size(), 1u);
    EXPECT_EQ(Cache()[0].name, "ZHUELMP1-00001.module");
}

TEST_F(ModulesTest, CacheStaysSortedWhateverTheInsertOrder) {
    // Six names but five entries: "ALPHA" comes last and must meet the existing "Alpha", whose
    // spelling stays.
    for (const char *name : {"delta", "Alpha", "charlie", "Bravo", "echo", "ALPHA"})
        FindModule(name);
    ASSERT_EQ(Cache().size(), 5u);
    std::vector<std::string> names;
    for (size_t i = 0; i < Cache().size(); ++i)
        names.push_back(Cache()[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta", "echo"}));
    // Every entry is found again by halving, in any case.
    for (const std::string &name : names) {
        std::string shout = name;
        // toupper is undefined for negative values other than EOF, and char may be signed, hence
        // the detour over unsigned char.
        for (char &c : shout)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(FindModule(shout)->FunctionReference, name);
    }
    // The upper-case lookups above must not have added entries of their own.
    EXPECT_EQ(Cache().size(), 5u);
}

TEST_F(ModulesTest, FreeModuleCacheEmptiesTheCacheAndTheUnitEndTakesIt) {
    FindModule("a");
    FindModule("b");
    FreeModuleCache();
    EXPECT_EQ(Cache().size(), 0u);
    FreeModuleCache(); // a second end changes nothing
    EXPECT_EQ(Cache().size(), 0u);
    // Cache() needs a running unit, so from here on the test may ask only FindModule.
    api_.reset();
    // A lookup without a unit finds nothing instead of crashing.
    EXPECT_EQ(FindModule("a"), nullptr);
}

// ---------------------------------------------------------------- FillFromDeviceInfo

TEST_F(ModulesTest, FillFromDeviceInfoReadsOnlyTheThreeFieldsWithinTheirSizes) {
    DeviceInfo info;
    // With 'x' in all other bytes, a read that runs past the end of a field picks up foreign
    // characters and fails the comparisons below.
    std::memset(info.raw, 'x', sizeof info.raw); // no zero byte anywhere
    // Both bytes 0xFF make the largest product id. Read as a signed 16-bit number it would be -1,
    // the same as the mark for unknown, so the expected 65535 also proves the unsigned reading.
    info.raw[ZAPI_DEVINFO_PRODUCTID_OFS] = 0xFF;
    info.raw[ZAPI_DEVINFO_PRODUCTID_OFS + 1] = 0xFF;
    std::memset(info.raw + ZAPI_DEVINFO_PRODUCTNAME_OFS, 'P', ZAPI_DEVINFO_PRODUCTNAME_SIZE);
    std::memset(info.raw + ZAPI_DEVINFO_SERIAL_OFS, 'S', ZAPI_DEVINFO_SERIAL_SIZE);
    TZModule *m = FindModule("m");
    // Neither value has a source in the device info, so both must still be there after the fill.
    m->logicalName = "kept";
    m->CacheExpiration = 77;
    m->FillFromDeviceInfo(info);
    EXPECT_EQ(m->productId, 65535); // unsigned 16 bits, widened
    EXPECT_EQ(m->productName, std::string(ZAPI_DEVINFO_PRODUCTNAME_SIZE, 'P'));
    EXPECT_EQ(m->serialNumber, std::string(ZAPI_DEVINFO_SERIAL_SIZE, 'S'));
    EXPECT_EQ(m->logicalName, "kept");
    EXPECT_EQ(m->CacheExpiration, 77u);
}

TEST_F(ModulesTest, FillFromDeviceInfoStopsAtTheFirstZeroByte) {
    DeviceInfo info;
    // The low byte comes first: 0x34 followed by 0x12 gives 0x1234.
    info.raw[ZAPI_DEVINFO_PRODUCTID_OFS] = 0x34;
    info.raw[ZAPI_DEVINFO_PRODUCTID_OFS + 1] = 0x12;
    // Nine bytes are the four letters, the zero and the four letters of "junk". memcpy is needed
    // because a string copy would stop at the zero and leave out the bytes the test wants ignored.
    std::memcpy(info.raw + ZAPI_DEVINFO_PRODUCTNAME_OFS, "Lamp\0junk", 9);
    std::memcpy(info.raw + ZAPI_DEVINFO_SERIAL_OFS, "SER1\0junk", 9);
    TZModule *m = FindModule("m");
    m->FillFromDeviceInfo(info);
    EXPECT_EQ(m->productId, 0x1234);
    EXPECT_EQ(m->productName, "Lamp");
    EXPECT_EQ(m->serialNumber, "SER1");
}

// ---------------------------------------------------------------- ParseAttributes

// The module's attributes side by side, so that a case states only what it changes.
struct ModuleFields {
    // The order of declaration counts: Of and the first parse case fill the struct by position,
    // seven texts and then nine integers. Two swapped members of the same type would still compile
    // and compare the wrong attributes.
    std::string productName, serialNumber, logicalName, firmwareRelease, realmHTTP, adminPassword,
        userPassword;
    int32_t productId, productRelease, persistentSettings, luminosity, beacon, upTime, usbCurrent,
        rebootCountdown, usbBandwidth;

    // Takes copies, so a snapshot made before a parse keeps the old values when the module
    // changes.
    static ModuleFields Of(const TZModule &m) {
        return {m.productName,    m.serialNumber,       m.logicalName,     m.firmwareRelease,
                m.realmHTTP,      m.adminPassword,      m.userPassword,    m.productId,
                m.productRelease, m.persistentSettings, m.luminosity,      m.beacon,
                m.upTime,         m.usbCurrent,         m.rebootCountdown, m.usbBandwidth};
    }
    // The tuple holds references to the members, not copies, so it is good only as long as the
    // object lives. A new attribute must be added here too, or the comparison will pass over it.
    auto Tie() const {
        return std::tie(productName, serialNumber, logicalName, firmwareRelease, realmHTTP,
                        adminPassword, userPassword, productId, productRelease, persistentSettings,
                        luminosity, beacon, upTime, usbCurrent, rebootCountdown, usbBandwidth);
    }
    bool operator==(const ModuleFields &o) const { return Tie() == o.Tie(); }
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages; without
// it a mismatch would be printed as raw bytes.
void PrintTo(const ModuleFields &f, std::ostream *os) {
    *os << "{" << f.productName << "," << f.serialNumber << "," << f.logicalName << ","
        << f.firmwareRelease << "," << f.realmHTTP << "," << f.adminPassword << ","
        << f.userPassword << "," << f.productId << "," << f.productRelease << ","
        << f.persistentSettings << "," << f.luminosity << "," << f.beacon << "," << f.upTime << ","
        << f.usbCurrent << "," << f.rebootCountdown << "," << f.usbBandwidth << "}";
}

// One row of the parser table: the expected fields are those of a new module with `change`
// applied, so an empty `change` says that the body must leave each field at its initial value.
struct ParseCase {
    const char *what;
    const char *body; // the JSON the node is parsed from
    ResultCode result;
    std::function<void(ModuleFields &)> change; // from the initial values
};

// Result 0 means that the node was a struct, even if none of its members could be used; the array
// in the last row gives -1. As the fields start out unknown, a skipped member shows here as a
// field still at its mark.
const ParseCase kModuleParseCases[] = {
    {"all sixteen keys",
     R"({"productName":"Mivra-Color","serialNumber":"ZHUELMP1-1","logicalName":"desk",
         "productId":42,"productRelease":2,"firmwareRelease":"1.0.7","persistentSettings":1,
         "luminosity":50,"beacon":0,"upTime":123456,"usbCurrent":90,"realmHTTP":"R",
         "adminPassword":"a","userPassword":"u","rebootCountdown":-3,"usbBandwidth":1})",
     0,
     [](ModuleFields &f) {
         // The values stand in the order of ModuleFields, not in that of the JSON: firmwareRelease
         // is fourth here, and the integers run from productId 42 to usbBandwidth 1.
         f = {"Mivra-Color", "ZHUELMP1-1", "desk", "1.0.7", "R", "a", "u", 42, 2, 1, 50, 0,
              123456,        90,           -3,     1};
     }},
    {"a key in other case is not a key",
     R"({"rebootCountdown":0,"ProductName":"x","LOGICALNAME":"y"})", 0,
     [](ModuleFields &f) { f.rebootCountdown = 0; }},
    {"unknown keys are skipped", R"({"hslColor":5,"temperature":"hot","upTime":9})", 0,
     [](ModuleFields &f) { f.upTime = 9; }},
    {"a repeated key ends with the later value",
     R"({"luminosity":10,"logicalName":"a","luminosity":20,"logicalName":"b"})", 0,
     [](ModuleFields &f) {
         // 10 and then 20 for the same key leaves 20; the text key between them follows the same
         // rule on its own.
         f.luminosity = 20;
         f.logicalName = "b";
     }},
    {"a number under a text key is skipped", R"({"serialNumber":123,"beacon":1})", 0,
     [](ModuleFields &f) { f.beacon = 1; }},
    {"a text under an integer key is skipped", R"({"productId":"42","logicalName":"n"})", 0,
     [](ModuleFields &f) { f.logicalName = "n"; }},
    {"booleans, structs and arrays under any key are skipped",
     R"({"beacon":true,"productName":{"a":1},"usbCurrent":[1,2],"firmwareRelease":false})", 0,
     [](ModuleFields &) {}},
    {"members of nested structs are not attributes", R"({"inner":{"upTime":5}})", 0,
     [](ModuleFields &) {}},
    {"an empty text and the extreme integers",
     R"({"logicalName":"","usbBandwidth":-2147483648,"upTime":2147483647})", 0,
     [](ModuleFields &f) {
         // An empty text is a value and differs from the mark "!INVALID!". The two integers are
         // the ends of the 32-bit range, which must still be accepted.
         f.logicalName = "";
         f.usbBandwidth = INT32_MIN;
         f.upTime = INT32_MAX;
     }},
    {"an empty struct changes nothing", "{}", 0, [](ModuleFields &) {}},
    {"an array is not a module description", R"([{"upTime":5},"x"])", -1, [](ModuleFields &) {}},
};

TEST_F(ModulesTest, ParseAttributesTable) {
    for (const ParseCase &c : kModuleParseCases) {
        SCOPED_TRACE(c.what);
        // A new module for each row, so that no row sees what an earlier one loaded.
        TZModule module("m");
        ModuleFields expected = ModuleFields::Of(module);
        c.change(expected);
        // The parser takes a whole HTTP answer, so the body needs a status line and an empty line
        // before it.
        TJsonParser parser(std::string("HTTP/1.1 200 OK\r\n\r\n") + c.body);
        EXPECT_EQ(module.ParseAttributes(parser.root), c.result);
        // Compared in the failing row as well: a refused node must leave the fields untouched.
        EXPECT_EQ(ModuleFields::Of(module), expected);
    }
}

TEST_F(ModulesTest, ParseAttributesKeepsWhatAnEarlierLoadSet) {
    TZModule module("m");
    TJsonParser first("HTTP/1.1 200 OK\r\n\r\n{\"logicalName\":\"desk\",\"upTime\":1}");
    // This answer does not mention logicalName. A load overwrites only the members it finds, so
    // "desk" from the first answer must survive it.
    TJsonParser second("HTTP/1.1 200 OK\r\n\r\n{\"upTime\":2}");
    ASSERT_EQ(module.ParseAttributes(first.root), 0);
    ASSERT_EQ(module.ParseAttributes(second.root), 0);
    EXPECT_EQ(module.logicalName, "desk");
    EXPECT_EQ(module.upTime, 2);
}

// A member in a form no device uses makes the attribute unknown again, each with its own
// mark: rebootCountdown's is the smallest integer, not -1.
TEST_F(ModulesTest, AMemberOfTheWrongKindOrWidthForgetsTheEarlierValue) {
    TZModule module("m");
    TJsonParser first("HTTP/1.1 200 OK\r\n\r\n{\"rebootCountdown\":5,\"upTime\":6,"
                      "\"logicalName\":\"desk\"}");
    // 4294967296 is 2 to the 32nd, too wide for the field; cut to 32 bits it would become 0 and
    // pass for a real up time. The first load has put real values in place, so a member that is
    // merely ignored would show here as 5, 6 or "desk".
    TJsonParser second("HTTP/1.1 200 OK\r\n\r\n{\"rebootCountdown\":\"5\","
                       "\"upTime\":4294967296,\"logicalName\":[]}");
    ASSERT_EQ(module.ParseAttributes(first.root), 0);
    ASSERT_EQ(module.ParseAttributes(second.root), 0);
    EXPECT_EQ(module.rebootCountdown, INT32_MIN);
    EXPECT_EQ(module.upTime, -1);
    EXPECT_EQ(module.logicalName, "!INVALID!");
}

TEST_F(ModulesTest, ParseAttributesRejectsScalarsAndNothing) {
    TZModule module("m");
    TJsonParser parser("HTTP/1.1 200 OK\r\n\r\n{\"upTime\":7,\"logicalName\":\"n\"}");
    // The nodes asked for are the number 7 and the text "n", which have no members to read. Like
    // the null node, they must give -1 and leave the module at its initial marks.
    EXPECT_EQ(module.ParseAttributes(parser.FindChild(nullptr, "upTime")), -1);
    EXPECT_EQ(module.ParseAttributes(parser.FindChild(nullptr, "logicalName")), -1);
    EXPECT_EQ(module.ParseAttributes(nullptr), -1);
    EXPECT_EQ(module.upTime, -1);
    EXPECT_EQ(module.logicalName, "!INVALID!");
}

// ---------------------------------------------------------------- on the bus

TEST_F(ModulesTest, FirstModuleOnAnEmptyBusIsNone) {
    // Registering the hub succeeds without devices, so the null below stands for an empty bus and
    // not for a failed start.
    StartBus({});
    EXPECT_EQ(FirstModule(), nullptr);
}

TEST_F(ModulesTest, FirstModuleFailureGivesNone) {
    StartDefaultBus();
    // Each injected failure is used up by one call. The first lookup fails while listing the
    // functions, the second gets past that and fails on the function's info, and the third
    // succeeds, which shows that no failure is remembered.
    zapisim::failNextCalls("zapiGetFunctionsByClass", 1, ZAPI_IO_ERROR, "bus gone");
    EXPECT_EQ(FirstModule(), nullptr);
    zapisim::failNextCalls("zapiGetFunctionInfo", 1, ZAPI_FUNCTION_NOT_FOUND, "no such");
    EXPECT_EQ(FirstModule(), nullptr);
    EXPECT_EQ(FirstModule(), FindModule(kLampA + ".module"));
}

TEST_F(ModulesTest, WalkFollowsTheLibraryOrderAndEndsWithNone) {
    StartDefaultBus();
    std::vector<std::string> walked;
    for (TZModule *m = FirstModule(); m != nullptr; m = m->NextModule())
        walked.push_back(m->FunctionReference);
    // The expected order is taken from the simulator and not from the list in StartDefaultBus, so
    // the test does not depend on how the bus sorts its devices. The check for three entries keeps
    // two empty lists from passing as equal.
    std::vector<std::string> expected;
    for (const std::string &serial : zapisim::pluggedSerials())
        expected.push_back(serial + ".module");
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(walked.size(), 3u);
    // The walk names the entries that plug events use.
    EXPECT_EQ(FirstModule(), FindModule(kLampA + ".module"));
    // Walking sends no request to any device.
    EXPECT_EQ(zapisim::requests(kLampA).size(), 0u);
}

TEST_F(ModulesTest, SerialOfAModuleMetBeforeItsArrivalLoadsOnce) {
    StartDefaultBus();
    TZModule *m = FirstModule();
    ASSERT_NE(m, nullptr);
    // The unknown product id shows that the walk made this entry without an arrival having filled
    // it, so the serial has to come from a load of the device.
    EXPECT_EQ(m->productId, -1);
    EXPECT_EQ(m->GetSerialNumber(), kLampA);
    EXPECT_EQ(ApiJsonRequests(kLampA), 1u);
    // 1000 ms is far beyond the 5 ms for which a load is reused, yet a serial once known is given
    // from the field without a new request.
    zapisim::advanceClock(1000); // the cache lifetime plays no part
    EXPECT_EQ(m->GetSerialNumber(), kLampA);
    EXPECT_EQ(ApiJsonRequests(kLampA), 1u);
}

TEST_F(ModulesTest, SerialOfAnUnreachableModuleIsInvalidAndTriedAgain) {
    StartDefaultBus();
    TZModule *m = FirstModule();
    ASSERT_NE(m, nullptr);
    // The function lookup fails, and so does the refresh that would retry it.
    zapisim::failNextCalls("zapiGetFunction", 1, ZAPI_FUNCTION_NOT_FOUND, "gone");
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_IO_ERROR, "bus gone");
    // This call uses up both failures. The error kept is that of the refresh, the later of the
    // two, and nothing has reached the lamp, which is why the retry below brings the request count
    // to just one.
    EXPECT_EQ(m->GetSerialNumber(), "!INVALID!");
    EXPECT_EQ(m->serialNumber, "!INVALID!");
    EXPECT_EQ(m->LastErrorType, ZAPI_IO_ERROR);
    EXPECT_EQ(m->GetSerialNumber(), kLampA);
    EXPECT_EQ(ApiJsonRequests(kLampA), 1u);
}

TEST_F(ModulesTest, SerialOfAnArrivedModuleNeedsNoRequest) {
    StartDefaultBus();
    std::string message;
    ASSERT_EQ(UpdateDeviceList(message), 0) << message; // delivers the arrivals
    // The arrival has already filled the serial, product id and product name from the device info,
    // so reading the serial costs no request.
    TZModule *m = FindModule(kLampB + ".module");
    EXPECT_EQ(m->GetSerialNumber(), kLampB);
    EXPECT_NE(m->productId, -1);
    EXPECT_NE(m->productName, "!INVALID!");
    EXPECT_TRUE(zapisim::requests(kLampB).empty());
}

TEST_F(ModulesTest, LogicalNameIsReusedFor5Ms) {
    StartDefaultBus();
    TZModule *m = FindModule(kLampA + ".module");
    EXPECT_EQ(m->GetLogicalName(), "desk");
    // After 4 ms the first load still serves the name; one more makes 5 ms, and the load has
    // expired. The lifetime thus excludes its last tick.
    zapisim::advanceClock(4);
    EXPECT_EQ(m->GetLogicalName(), "desk");
    EXPECT_EQ(ApiJsonRequests(kLampA), 1u);
    zapisim::advanceClock(1);
    EXPECT_EQ(m->GetLogicalName(), "desk");
    EXPECT_EQ(ApiJsonRequests(kLampA), 2u);
}

TEST_F(ModulesTest, LogicalNameOfAnUnreachableModuleIsInvalidNotTheCachedOne) {
    StartDefaultBus();
    TZModule *m = FindModule(kLampA + ".module");
    ASSERT_EQ(m->GetLogicalName(), "desk");
    // Moves just past the lifetime, so that the getter has to go to the device and meets the two
    // failures set up next.
    zapisim::advanceClock(5);
    zapisim::failNextCalls("zapiGetFunction", 1, ZAPI_FUNCTION_NOT_FOUND, "gone");
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_IO_ERROR, "bus gone");
    // The getter reports the failure by its return value, while the field keeps the last name it
    // loaded. A reader of the field alone would not notice that the module is out of reach.
    EXPECT_EQ(m->GetLogicalName(), "!INVALID!");
    EXPECT_EQ(m->logicalName, "desk");
    EXPECT_EQ(m->LastErrorMessage, "bus gone");
}

// ---------------------------------------------------------------- saving

TEST_F(ModulesTest, SavePersistentSettingsSendsOneSetRequestAndWaitsForItsAnswer) {
    StartDefaultBus();
    TZModule *m = FindModule(kLampA + ".module");
    // On the manual clock this delay is the only thing that moves time during the save, so a
    // difference of exactly 30 proves that the call stayed until the answer was there.
    zapisim::setLatency(kLampA, 30, 0);
    const TickCount before = ApiTickCount();
    EXPECT_EQ(m->SavePersistentSettings(), 0);
    EXPECT_EQ(ApiTickCount() - before, 30u); // the manual clock moves only while it waits
    EXPECT_EQ(zapisim::requests(kLampA),
              (std::vector<std::string>{
                  "GET /api/module/persistentSettings?persistentSettings=1 HTTP/1.1\r\n\r\n"}));
    EXPECT_EQ(zapisim::lampState(kLampA)->saveCount, 1);
}

TEST_F(ModulesTest, SavePersistentSettingsPassesAFailureOn) {
    StartDefaultBus();
    TZModule *m = FindModule(kLampA + ".module");
    // The failure strikes on opening the request, before anything is sent, so the lamp's log must
    // stay empty while the code comes back both as the result and in LastErrorType.
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_DEVICE_NOT_FOUND, "unplugged");
    EXPECT_EQ(m->SavePersistentSettings(), ZAPI_DEVICE_NOT_FOUND);
    EXPECT_EQ(m->LastErrorType, ZAPI_DEVICE_NOT_FOUND);
    EXPECT_TRUE(zapisim::requests(kLampA).empty());
}

TEST_F(ModulesTest, SavePersistentSettingsReadsTheAnswerItGets) {
    StartDefaultBus();
    TZModule *m = FindModule(kLampA + ".module");
    // Longer than a message may be: 300 characters are cut to 253 and "..." is added, 256 in all.
    const std::string longReason(300, 'r');
    struct Case {
        std::string answer;
        ResultCode code;
        std::string message;
    };
    // For a refusal the body is the reason, and the status text stands in when the body is empty.
    // Control characters are replaced one by one, so the escape gives one "?" and the "\r\n" gives
    // two.
    const Case table[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"persistentSettings\":1}", 0, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n", kDeviceRefused, "the device answered 404 Not Found"},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\nflash\x1b[2J worn\r\nout", kDeviceRefused,
         "flash?[2J worn??out"},
        {"HTTP/1.1 500 Oops\r\n\r\n" + longReason, kDeviceRefused, std::string(253, 'r') + "..."},
        {"garbage", kUnexpectedJson, "unexpected JSON structure: data should start with HTTP/1.1 "},
        {"HTTP/1.1 200 OK\r\n\r\n{\"persistentSettings\":", kUnexpectedJson,
         "unexpected JSON structure: "},
    };
    for (const Case &c : table) {
        zapisim::answerRaw(kLampA, c.answer);
        // Without this, the message of the row before could satisfy the check of this one.
        m->LastErrorMessage.clear();
        EXPECT_EQ(m->SavePersistentSettings(), c.code) << c.answer;
        // The reader's message follows the prefix; the device's reason is the whole message.
        const std::string got = c.code == kDeviceRefused
                                    ? m->LastErrorMessage
                                    : m->LastErrorMessage.substr(0, c.message.size());
        if (c.code < 0) {
            EXPECT_EQ(got, c.message) << c.answer;
        }
    }
}

// What `action` writes on stderr. Through a pipe: a file would be bound by the file size
// limit an action may set.
std::string StderrOf(const std::function<void()> &action) {
    // Nothing reads the pipe until the action has returned, so the action may write no more than
    // the pipe can hold; beyond that it would block for good.
    int ends[2];
    if (pipe(ends) != 0) return "(no pipe)";
    // Text still buffered belongs to the old stderr and would otherwise end up in the pipe.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    // Descriptor 2 is now the only write end. Putting the saved one back below closes it, and that
    // is what lets the read loop reach the end of the data. A process forked inside the action and
    // still running would hold the pipe open.
    close(ends[1]);
    action();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(ends[0]);
    return text;
}

// Holds `lockFile` from another process until killed; the process id.
pid_t HoldLock(const std::string &lockFile) {
    // The child sends one byte once it has the lock, so the caller does not go on to a save while
    // the lock is still free.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Has the kernel kill the child when the test program dies. The parent may already have
        // died before this call took effect, so its id is compared afterwards.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        const int fd = open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        // The child leaves by _exit, which skips the exit handlers and stdio buffers it copied
        // from the test program.
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
        // An upper bound in case nobody kills the child; its end closes the descriptor and frees
        // the lock.
        sleep(60);
        _exit(0);
    }
    // With the parent's own write end closed, a child that fails before writing makes the read
    // return 0 instead of waiting for ever.
    close(ready[1]);
    char byte = 0;
    const bool held = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return held ? child : -1;
}

// A save that does not reach the state file is the lamp's failed flash write: the caller gets
// the code and the reason, the file stays as it is, and the lamp, its persistentSettings and
// this program's entry for it are as before, so that neither a later save of another lamp nor
// a power cycle brings the unsaved settings back.
TEST_F(ModulesTest, ASaveThatIsNotStoredFailsAndLeavesEverythingAsItWas) {
    zapitest::TempDir dir;
    const std::string file = dir / "lamps";
    const std::string header = "glimberry-zapi-state 1\n";
    const std::string keptA = "lamp " + kLampA +
                              " name=desk luminosity=50 colorLed1.name= colorLed2.name= "
                              "colorLed1.powerOn=0000FE colorLed2.powerOn=0000FE\n";
    // Other lamps' entries, as many as a start reads, but with no room left for this lamp's.
    std::string full = header;
    for (int i = 0;; ++i) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "lamp ZHUELMP1-F%05X name= luminosity=50 colorLed1.name= colorLed2.name= "
                      "colorLed1.powerOn=000000 colorLed2.powerOn=000000\n",
                      i);
        // Tested before the line is added, so the file stays within the limit and the room left is
        // less than one such line. Lamp A's entry is longer than these lines because of its name,
        // so it cannot fit.
        if (full.size() + std::strlen(line) > zapisim::kMaxStateFileSize) break;
        full += line;
    }
    ASSERT_GT(full.size() + keptA.size(), zapisim::kMaxStateFileSize);
    // The limit as found, needed to undo the write error case.
    rlimit fileSize{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &fileSize), 0);
    pid_t holder = -1;
    struct Case {
        const char *label;
        std::string stateFile;
        std::function<void()> arrange, undo;
        ResultCode code;
        const char *reason;
    };
    const auto none = [] {};
    // In each row `arrange` runs just before the save and `undo` straight after it, so the start
    // of the units and the later checks see normal conditions.
    const Case table[] = {
        {"stored", file, none, none, 0, ""},
        {"no state file: the lamp alone", "", none, none, 0, ""},
        {"a write error at the file layer", file,
         [&] {
             // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored,
             // it lets the write fail with "File too large" instead.
             signal(SIGXFSZ, SIG_IGN);
             rlimit tiny = fileSize;
             // 64 bytes hold the 23 of the header but not an entry after it. Only the soft limit
             // is lowered, since a process without privileges could not raise the hard one again.
             tiny.rlim_cur = 64;
             setrlimit(RLIMIT_FSIZE, &tiny);
         },
         [&] {
             setrlimit(RLIMIT_FSIZE, &fileSize);
             signal(SIGXFSZ, SIG_DFL);
         },
         kDeviceRefused, ": File too large"},
        {"the lock held by another program", file, [&] { holder = HoldLock(file + ".lock"); },
         [&] {
             // The guard matters because a failed HoldLock gives -1, and kill with -1 signals
             // every process it may reach. Waiting for the child makes sure that the lock is free
             // before the next save.
             if (holder > 0) kill(holder, SIGKILL);
             waitpid(holder, nullptr, 0);
         },
         kDeviceRefused, "has held its lock file "},
        {"past the limit a start reads", file, [&] { zapitest::WriteAll(file, full); },
         [&] { zapitest::WriteAll(file, header + keptA); }, kDeviceRefused,
         "more than the 1048576 a start reads; the file is left as it is"},
    };
    std::optional<ColorLedUnit> leds; // the colour LED unit, ended before the API unit
    for (const Case &c : table) {
        SCOPED_TRACE(c.label);
        // The old units end before the simulator is reset, and the file is written before the new
        // ones start, because a start reads the lamps' entries from it.
        leds.reset();
        api_.reset();
        zapisim::reset();
        zapisim::useManualClock(1000);
        zapitest::WriteAll(file, header + keptA);
        zapisim::setStateFile(c.stateFile);
        api_.emplace();
        leds.emplace();
        StartDefaultBus();
        TZModule *m = FindModule(kLampA + ".module");
        TZColorLed *led = FindColorLed(kLampA + ".colorLed1");
        // The file's entry gives lamp A 0000FE as its colour at power-on; without a state file the
        // simulated lamp starts with FF7F01.
        const int32_t powerOnBefore = c.stateFile.empty() ? 0xFF7F01 : 0x0000FE;
        ASSERT_EQ(zapisim::lampState(kLampA)->savedRgbColorAtPowerOn[0], powerOnBefore);
        // Changes the lamp's setting but not yet the file, so there is something unsaved for the
        // save to store or to lose.
        ASSERT_EQ(led->SetRgbColorAtPowerOn(0x00FE00), 0);

        c.arrange();
        // Read after `arrange`, which in one row replaces the whole file.
        const std::string before = zapitest::ReadAll(file);
        ResultCode result = 0;
        const std::string said = StderrOf([&] { result = m->SavePersistentSettings(); });
        // Read before `undo`, which in that same row writes the short file back.
        const std::string after = zapitest::ReadAll(file);
        c.undo();

        const bool stored = c.code == 0;
        EXPECT_EQ(result, c.code);
        if (!stored) {
            EXPECT_EQ(m->LastErrorType, c.code);
            // rfind from position 0 can match only at the start, so this checks the prefix without
            // searching the rest.
            EXPECT_EQ(
                m->LastErrorMessage.rfind("cannot save the lamp settings to " + file + ": ", 0), 0u)
                << m->LastErrorMessage;
            EXPECT_NE(m->LastErrorMessage.find(c.reason), std::string::npos) << m->LastErrorMessage;
            EXPECT_EQ(said, "zapi: " + m->LastErrorMessage + "\n");
            EXPECT_TRUE(after == before); // not EXPECT_EQ: a MiB of diff
        } else {
            EXPECT_EQ(said, "");
            // Compares two truths: the new colour is in the file exactly when a state file was
            // set. In the row without one, the save succeeds and the file keeps its old entry.
            EXPECT_EQ(after.find("colorLed1.powerOn=00FE00") != std::string::npos,
                      !c.stateFile.empty());
        }
        // 10 ms is past the lifetime of the last load, so the name getter loads again and brings
        // persistentSettings up to date with it.
        zapisim::advanceClock(10);
        EXPECT_EQ(m->GetLogicalName(), "desk");
        EXPECT_EQ(m->persistentSettings, stored ? 1 : 2); // saved, or still only modified

        // Another lamp's save writes the entry as the file had it.
        if (!stored) {
            // Saving lamp B writes the file anew with lamp A's entry in it, so an unsaved colour
            // left in this program's memory would show up there.
            ASSERT_EQ(FindModule(kLampB + ".module")->SavePersistentSettings(), 0);
            const std::string then = zapitest::ReadAll(file);
            EXPECT_NE(then.find(keptA), std::string::npos) << then.substr(0, 400);
            EXPECT_NE(then.find("lamp " + kLampB + " "), std::string::npos);
        }
        std::string error, message;
        // A restarted lamp shows its stored power-on colour: 00FE00 after a successful save, with
        // or without a state file, and otherwise the colour from before. The clock then moves on
        // so that the colour is loaded anew and not taken from the cache.
        ASSERT_TRUE(zapisim::powerCycle(kLampA, error)) << error;
        ASSERT_EQ(UpdateDeviceList(message), 0) << message;
        zapisim::advanceClock(10);
        EXPECT_EQ(led->GetRgbColor(), stored ? 0x00FE00 : powerOnBefore);
    }
    zapisim::reset(); // nothing left to write when the program ends
}

} // namespace
