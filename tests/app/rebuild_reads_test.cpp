// How the window's rebuild reaches the lamps, with every device answering after 2 ms of the
// manual clock: every lamp asked at once, one /api.json each and none to a hub or sensor, the
// answers serving the whole rebuild however long it takes; a lamp whose answer fails is
// listed as it would be alone and costs the others no more than its own wait.
#include "app_fixture.h"

#include <QCoreApplication>
#include <algorithm>
#include <functional>

extern "C" {
#include "zapi.h"
}

namespace {

using zapisim::DeviceKind;
using zapisim::DeviceSpec;

constexpr uint32_t kAnswerMs = 2;
const std::string kHub1 = "ZHUBHUB1-00001", kHub2 = "ZHUBHUB1-00002";
const std::string kSensor = "ZHUTEMP1-00001", kLower = "zhuelmp1-000ff";

std::string Serial(int n) {
    return "ZHUELMP1-0000" + std::to_string(n);
}

class RebuildReads : public AppTest {
protected:
    // Lamps 1..8, named "lamp-N" when odd, 3 and 6 behind a hub each; a sensor, and a device
    // whose serial is a lamp's in lower case.
    static std::vector<DeviceSpec> Bus() {
        std::vector<DeviceSpec> bus = {{DeviceKind::Hub, kHub1, "", ""},
                                       {DeviceKind::Hub, kHub2, "", ""},
                                       {DeviceKind::Sensor, kSensor, "", ""},
                                       {DeviceKind::Sensor, kLower, "", ""}};
        for (int n = 1; n <= 8; ++n)
            bus.push_back(Lamp(Serial(n), n % 2 ? "lamp-" + std::to_string(n) : "",
                               n == 3   ? kHub1
                               : n == 6 ? kHub2
                                        : ""));
        return bus;
    }
    static QString Label(int n) {
        return QString::fromStdString(Serial(n) +
                                      (n % 2 ? " (lamp-" + std::to_string(n) + ")" : ""));
    }
    static QStringList Labels(const std::vector<int> &lamps) {
        QStringList labels;
        for (int n : lamps)
            labels << Label(n);
        return labels;
    }
    static void AnswerSlowly() {
        for (const std::string &serial : zapisim::pluggedSerials())
            zapisim::setLatency(serial, kAnswerMs, 0);
    }
    void OpenSlowly() {
        Start(Bus());
        AnswerSlowly();
        started_ = zapiGetTickCount();
        form_.reset(CreateForm1());
        Settle();
        FirstFrame();
    }
    static size_t ApiJson(const std::string &serial) { return ApiJsonRequests(serial); }
    // Every lamp but `except` asked exactly `each` times, nothing else asked.
    static void ExpectAsked(size_t each, const std::vector<std::string> &except = {}) {
        for (const std::string &serial : zapisim::pluggedSerials()) {
            if (std::find(except.begin(), except.end(), serial) != except.end()) continue;
            const bool lamp = serial.rfind("ZHUELMP1", 0) == 0;
            EXPECT_EQ(ApiJson(serial), lamp ? each : 0u) << serial;
        }
    }
    uint64_t Elapsed() const { return zapiGetTickCount() - started_; }
    static void Plug(const DeviceSpec &device) {
        std::string error;
        ASSERT_TRUE(zapisim::plug(device, error)) << error;
        zapisim::setLatency(device.serial, kAnswerMs, 0);
    }

    uint64_t started_ = 0;
};

// One at a time, eight answers and the chosen lamp's second one would take 18 ms.
TEST_F(RebuildReads, OpeningAsksEveryLampOnceAndAllAtOnce) {
    OpenSlowly();
    EXPECT_EQ(Entries(), Labels({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), Serial(1));
    ExpectAsked(1);
    EXPECT_LE(Elapsed(), 3 * kAnswerMs);
}

// A plug and a pull long after the last rebuild: every lamp read again, at once, and the
// choice kept.
TEST_F(RebuildReads, APlugAndAPullAskEveryLampOnceAndAllAtOnce) {
    OpenSlowly();
    form_->ComboBox1->setCurrentIndex(4); // lamp 5
    const QString attic = QString::fromStdString(Serial(9) + " (attic)");
    for (const bool plug : {true, false}) {
        SCOPED_TRACE(plug ? "plug" : "pull");
        Expire();
        if (plug) {
            Plug(Lamp(Serial(9), "attic", kHub1));
        } else {
            std::string error;
            ASSERT_TRUE(zapisim::unplug(Serial(2), error)) << error;
        }
        zapisim::clearTraces();
        started_ = zapiGetTickCount();
        TickToUpdate();
        EXPECT_EQ(Entries(), plug ? Labels({1, 2, 3, 4, 5, 6, 7, 8}) << attic
                                  : Labels({1, 3, 4, 5, 6, 7, 8}) << attic);
        EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), Serial(5));
        ExpectAsked(1);
        EXPECT_LE(Elapsed(), 3 * kAnswerMs);
    }
}

// What the read collected serves the rebuild to its end, however long it takes: the chosen
// lamp's colour comes from the same answer as its name, though far more than 5 ms passed.
TEST_F(RebuildReads, TheReadServesTheWholeRebuildHoweverLongItTakes) {
    OpenSlowly();
    form_->ComboBox1->setCurrentIndex(3); // lamp 4
    Expire();
    zapisim::clearTraces();
    // Every function lookup after the read takes 10 ms.
    bool slow = false;
    std::function<void()> crawl = [&] {
        if (!slow) return;
        zapisim::advanceClock(10);
        zapisim::beforeNextCall("zapiGetFunctionInfo", crawl);
    };
    zapisim::beforeNextCall("zapiRequestOpen", [&] {
        slow = true;
        zapisim::beforeNextCall("zapiGetFunctionInfo", crawl);
    });
    form_->RefreshDeviceList();
    slow = false;
    EXPECT_EQ(Entries(), Labels({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), Serial(4));
    ExpectAsked(1);
}

enum class Shown { Invalid, Named, Gone };

struct FaultCase {
    const char *label;
    void (*arm)(const std::string &serial);
    bool stalls; // waits out the stand-in's 5 s timeout
    Shown shown; // unreadable; read at the second try that follows a failed request; unplugged
};
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.label;
}

class RebuildFaults : public RebuildReads, public ::testing::WithParamInterface<FaultCase> {};

// Two new lamps fail alike among healthy ones: each is listed as it would be alone, the
// others complete and read once each, and the wait is one failure's, not two.
TEST_P(RebuildFaults, AFailingLampIsListedAloneAndHoldsUpNoOther) {
    OpenSlowly();
    form_->ComboBox1->setCurrentIndex(1); // lamp 2
    Expire();
    const std::string bad1 = Serial(9), bad2 = "ZHUELMP1-0000A";
    Plug(Lamp(bad1, "attic", kHub2));
    Plug(Lamp(bad2, "cellar"));
    std::string ignored;
    mivra::UpdateDeviceList(ignored); // the arrivals, handed over
    zapisim::clearTraces();
    GetParam().arm(bad1);
    GetParam().arm(bad2);
    started_ = zapiGetTickCount();
    form_->RefreshDeviceList();
    const uint64_t elapsed = Elapsed();
    Settle();
    QStringList expected = Labels({1, 2, 3, 4, 5, 6, 7, 8});
    if (GetParam().shown == Shown::Invalid)
        expected << QString::fromStdString(bad1 + " (!INVALID!)")
                 << QString::fromStdString(bad2 + " (!INVALID!)");
    if (GetParam().shown == Shown::Named)
        expected << QString::fromStdString(bad1 + " (attic)")
                 << QString::fromStdString(bad2 + " (cellar)");
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(form_->HealPending(), GetParam().shown == Shown::Invalid);
    EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), Serial(2));
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ(ApiJson(Serial(n)), 1u) << Serial(n);
    EXPECT_LE(elapsed, (GetParam().stalls ? 5000 : 0) + 4 * kAnswerMs + 10);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RebuildFaults,
    ::testing::Values(
        FaultCase{"garbage", [](const std::string &s) { zapisim::answerRaw(s, "garbage", -1); },
                  false, Shown::Invalid},
        FaultCase{"refused",
                  [](const std::string &s) {
                      zapisim::answerRaw(s, "HTTP/1.1 500 Internal Error\r\n\r\n", -1);
                  },
                  false, Shown::Invalid},
        FaultCase{"failsAfterBytes",
                  [](const std::string &s) {
                      zapisim::injectRequestFault(s, zapisim::RequestFault::FailAfterBytes, 20);
                  },
                  false, Shown::Named},
        FaultCase{"stalls",
                  [](const std::string &s) {
                      zapisim::injectRequestFault(s, zapisim::RequestFault::Stall);
                  },
                  true, Shown::Named},
        FaultCase{"vanishes",
                  [](const std::string &s) {
                      zapisim::injectRequestFault(s, zapisim::RequestFault::Vanish, 20);
                  },
                  false, Shown::Gone}),
    CaseLabel());

} // namespace
