// The lamp list heals by itself: a plug event the library could not describe, a callback
// registration it refused, or a rebuild that met a failure leaves the list right again
// after the next device-list updates, without another plug, and never changes the choice.
#include "app_fixture.h"

#include <cstdio>

extern "C" {
#include "zapi.h"
}

namespace {

const std::string kA = "ZHUELMP1-0000A", kB = "ZHUELMP1-0000B", kC = "ZHUELMP1-0000C";

class Heal : public AppTest {
protected:
    static void Plug(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::plug(Lamp(serial), error)) << error;
    }
    static void Unplug(const std::string &serial) {
        std::string error;
        ASSERT_TRUE(zapisim::unplug(serial, error)) << error;
    }
    static void FailNext(const char *function, int count = 1) {
        zapisim::failNextCalls(function, count, ZAPI_IO_ERROR, "passing failure");
    }
    void ExpectChosen(const std::string &serial) {
        ASSERT_NE(form_->ChosenModule(), nullptr);
        EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), serial);
    }
};

struct LostEventCase {
    const char *label;
    const char *failing; // the zapi function that fails once, inside the plug callback
    bool plug;           // plug kC, else unplug kB
};
void PrintTo(const LostEventCase &c, std::ostream *os) {
    *os << c.label;
}

class LostEvent : public Heal, public ::testing::WithParamInterface<LostEventCase> {};

// The library described the device again when it handed the event over.
TEST_P(LostEvent, ListIsRightAfterTheUpdateThatHadTheFailure) {
    Open({Lamp(kA), Lamp(kB)});
    if (GetParam().plug)
        Plug(kC);
    else
        Unplug(kB);
    zapisim::beforeNextCall("zapiUpdateDeviceList", [&] { FailNext(GetParam().failing); });
    TickToUpdate();
    if (GetParam().plug)
        EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B", "ZHUELMP1-0000C"}));
    else
        EXPECT_EQ(Entries(), QStringList{"ZHUELMP1-0000A"});
    EXPECT_FALSE(form_->HealPending());
}

INSTANTIATE_TEST_SUITE_P(
    Events, LostEvent,
    ::testing::Values(LostEventCase{"arrivalUndescribed", "zapiGetDeviceInfo", true},
                      LostEventCase{"removalUndescribed", "zapiGetDeviceInfo", false}),
    CaseLabel());

// A registration the library refused is tried again at each update, and the window is told
// to look again because events were missed meanwhile.
TEST_F(Heal, RefusedRemovalRegistrationIsTriedAgain) {
    // Refused at start-up and again when the window installs its listener.
    FailNext("zapiRegisterDeviceRemovalCallback", 2);
    Open({Lamp(kA), Lamp(kB)});
    ASSERT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B"}));
    Unplug(kB);
    TickToUpdate();
    TickToUpdate();
    EXPECT_EQ(Entries(), QStringList{"ZHUELMP1-0000A"});
    // And the removals after that come as events again.
    Unplug(kA);
    TickToUpdate();
    EXPECT_TRUE(Entries().isEmpty());
}

TEST_F(Heal, RefusedArrivalRegistrationIsTriedAgain) {
    // Refused at start-up and once more at the first retry.
    FailNext("zapiRegisterDeviceArrivalCallback", 2);
    Open({Lamp(kA)});
    Plug(kB);
    // Applied while the library has no arrival callback: that event is gone for good.
    char message[ZAPI_ERRMSG_SIZE] = "";
    zapiUpdateDeviceList(message);
    TickToUpdate();
    TickToUpdate();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B"}));
    // Arrivals come as events again.
    Plug(kC);
    TickToUpdate();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B", "ZHUELMP1-0000C"}));
}

// Today's failure in the walk must not take the list, and with it the user's choice.
TEST_F(Heal, FailedWalkKeepsTheListAndTheChoice) {
    Open({Lamp(kA), Lamp(kB)});
    form_->ComboBox1->setCurrentIndex(1);
    Expire();
    FailNext("zapiGetFunctionsByClass");
    form_->RefreshDeviceList();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B"}));
    ExpectChosen(kB);
    EXPECT_TRUE(form_->HealPending());

    TickToUpdate();
    EXPECT_FALSE(form_->HealPending());
    ExpectChosen(kB);
    Expire();
    zapisim::clearTraces();
    form_->HTrackBar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_FALSE(SetRequests(kB, "hslColor").empty());
    EXPECT_TRUE(SetRequests(kA).empty());
}

TEST_F(Heal, AnUnreadableNameKeepsTheEntryAndHealsAfterTheUpdate) {
    Open({Lamp(kA, "desk"), Lamp(kB, "shelf")});
    form_->ComboBox1->setCurrentIndex(1);
    Expire();
    zapisim::answerRaw(kB, "garbage", -1);
    form_->RefreshDeviceList();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A (desk)", "ZHUELMP1-0000B (shelf)"}));
    ExpectChosen(kB);
    EXPECT_TRUE(form_->HealPending());

    // Still failing: the update heals nothing yet, and changes nothing either.
    TickToUpdate();
    EXPECT_TRUE(form_->HealPending());
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A (desk)", "ZHUELMP1-0000B (shelf)"}));

    // Failed twice: read again after a pause of two updates.
    zapisim::clearRawAnswers(kB);
    Expire();
    EXPECT_EQ(form_->UpdatesUntilHealed(), 2);
    TickToUpdate();
    EXPECT_TRUE(form_->HealPending());
    TickToUpdate();
    EXPECT_FALSE(form_->HealPending());
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A (desk)", "ZHUELMP1-0000B (shelf)"}));
    ExpectChosen(kB);
}

// A lamp not listed before has no entry to keep: it shows as the rule says until the new
// try right after the rebuild reads it again.
TEST_F(Heal, ANewLampWithAnUnreadableNameHeals) {
    Open({Lamp(kA)});
    Plug(kB);
    // The first request after the plug is the one for the new lamp's name; it fails once.
    std::vector<QStringList> seen;
    zapisim::beforeNextCall("zapiRequestOpen", [&] {
        zapisim::answerRaw(kB, "garbage", 1);
        zapisim::beforeNextCall("zapiRequestOpen", [&] { seen.push_back(Entries()); });
    });
    TickToUpdate();
    EXPECT_EQ(seen, (std::vector<QStringList>{{"ZHUELMP1-0000A", "ZHUELMP1-0000B (!INVALID!)"}}));
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B"}));
    EXPECT_FALSE(form_->HealPending());
}

// A fault that outlasts the new try heals at the next update, and the choice stays.
TEST_F(Heal, ANewLampStillUnreadableHealsAtTheNextUpdate) {
    Open({Lamp(kA)});
    Plug(kB);
    zapisim::beforeNextCall("zapiRequestOpen", [] { zapisim::answerRaw(kB, "garbage", 2); });
    TickToUpdate();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B (!INVALID!)"}));
    EXPECT_TRUE(form_->HealPending());
    ExpectChosen(kA);

    TickToUpdate();
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-0000A", "ZHUELMP1-0000B"}));
    EXPECT_FALSE(form_->HealPending());
    ExpectChosen(kA);
}

// ---------------------------------------------------------------- a lamp that keeps failing

struct BackoffCase {
    const char *label;
    std::string answer; // what the failing lamp answers to every request
};
void PrintTo(const BackoffCase &c, std::ostream *os) {
    *os << c.label;
}

class Backoff : public Heal, public ::testing::WithParamInterface<BackoffCase> {};

// One lamp of twenty fails for a minute: it is tried at growing pauses, the others are not
// read again, and it heals at the first try after its fault ends.
TEST_P(Backoff, AFailingLampIsTriedAtGrowingPausesAndOnlyItIsRead) {
    std::vector<zapisim::DeviceSpec> bus;
    std::vector<std::string> serials;
    for (int n = 1; n <= 20; ++n) {
        char serial[20];
        std::snprintf(serial, sizeof serial, "ZHUELMP1-%05d", n);
        serials.push_back(serial);
        bus.push_back(Lamp(serial, "n" + std::to_string(n)));
    }
    const std::string failing = serials[6];
    Start(bus);
    zapisim::answerRaw(failing, GetParam().answer, -1);
    form_.reset(CreateForm1());
    Settle();
    FirstFrame();
    const QString failingLabel = QString::fromStdString(failing + " (!INVALID!)");
    ASSERT_EQ(Entries().size(), 20);
    EXPECT_EQ(Entries()[6], failingLabel);
    EXPECT_TRUE(form_->HealPending());
    ExpectChosen(serials[0]);

    std::vector<int> tried;
    zapisim::clearTraces();
    for (int update = 1; update <= 22; ++update) {
        Expire();
        const size_t before = zapisim::requests(failing).size();
        TickToUpdate();
        if (zapisim::requests(failing).size() > before) tried.push_back(update);
    }
    EXPECT_EQ(tried, (std::vector<int>{1, 3, 7, 15}));
    for (const std::string &serial : serials) {
        if (serial != failing) {
            EXPECT_TRUE(zapisim::requests(serial).empty()) << serial;
        }
    }
    EXPECT_EQ(Entries().size(), 20);
    EXPECT_EQ(Entries()[6], failingLabel);
    EXPECT_EQ(form_->UpdatesUntilHealed(), 31 - 22);

    // Answering again: read at the next try, and then left alone.
    zapisim::clearRawAnswers(failing);
    for (int update = 23; update <= 31; ++update) {
        Expire();
        TickToUpdate();
    }
    EXPECT_FALSE(form_->HealPending());
    EXPECT_EQ(Entries()[6], QString::fromStdString(failing + " (n7)"));
    ExpectChosen(serials[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Backoff,
    ::testing::Values(BackoffCase{"noHttp", "garbage"},
                      BackoffCase{"malformed", "HTTP/1.1 200 OK\r\n\r\n{\"module\":]"},
                      BackoffCase{"serverError", "HTTP/1.1 500 Internal Server Error\r\n\r\n"}),
    CaseLabel());

} // namespace
