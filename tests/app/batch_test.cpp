// Plug events come in batches (the arrival registration, each device-list update, a flood of
// them); each batch costs one rebuild, which leaves the list, the choice, the status line and
// the sliders as a rebuild per event would have.
#include "app_fixture.h"

#include <QAbstractItemModel>
#include <cstdio>

namespace {

std::string Serial(int n) {
    char serial[20];
    std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", n);
    return serial;
}

class Batch : public AppTest {
protected:
    // Counts the rebuilds from now on by their first entry: a rebuild empties the list,
    // then adds the entries from the top (every case here lists lamps).
    void CountRebuilds() {
        QObject::connect(form_->ComboBox1->model(), &QAbstractItemModel::rowsInserted, form_.get(),
                         [this](const QModelIndex &, int first, int) {
                             if (first == 0) ++rebuilds_;
                         });
    }
    void ExpectShowing(const std::string &serial) {
        ASSERT_NE(form_->ChosenModule(), nullptr);
        EXPECT_EQ(form_->ChosenModule()->GetSerialNumber(), serial);
        const int32_t shown = form_->HTrackBar->value() << 16 | form_->STrackBar->value() << 8 |
                              form_->LTrackBar->value();
        EXPECT_EQ(shown, LampHsl(serial, 0));
    }
    int rebuilds_ = 0;
};

// The window opens with one rebuild that reads each lamp once and no hub, and the first
// update after it, with nothing changed, reads nothing again.
TEST_F(Batch, OpeningReadsEachLampOnceAndTheFirstUpdateNothing) {
    const std::string hub = "ZHUBHUB1-00001";
    std::vector<zapisim::DeviceSpec> bus{{zapisim::DeviceKind::Hub, hub, "", ""}};
    for (int n = 1; n <= 6; ++n)
        bus.push_back(Lamp(Serial(n), n == 2 ? "desk" : "", n > 4 ? hub : ""));
    Start(bus);
    SetLampHsl(Serial(1), 0x406080);
    zapisim::clearTraces();
    form_.reset(new TForm1);
    Form1 = form_.get();
    CountRebuilds();
    form_->FormCreate(form_.get());
    EXPECT_EQ(rebuilds_, 1);
    EXPECT_FALSE(form_->RefreshQueued()) << "the registration's walk asks for no other";
    Settle();
    FirstFrame();
    EXPECT_EQ(rebuilds_, 1);
    EXPECT_EQ(Entries(), (QStringList{"ZHUELMP1-00001", "ZHUELMP1-00002 (desk)", "ZHUELMP1-00003",
                                      "ZHUELMP1-00004", "ZHUELMP1-00005", "ZHUELMP1-00006"}));
    EXPECT_EQ(form_->StatusBar1->PanelText(), QStringLiteral("6 devices connected"));
    ExpectShowing(Serial(1));
    // A name each, and the chosen lamp's colour; at most one more request than that.
    EXPECT_EQ(ApiJsonRequests(hub), 0u);
    size_t requests = 0;
    for (int n = 1; n <= 6; ++n) {
        EXPECT_GE(ApiJsonRequests(Serial(n)), 1u) << Serial(n);
        requests += ApiJsonRequests(Serial(n));
    }
    EXPECT_LE(requests, 6u + 2u);

    Expire();
    zapisim::clearTraces();
    TickToUpdate();
    EXPECT_EQ(rebuilds_, 1);
    for (int n = 1; n <= 6; ++n)
        EXPECT_TRUE(zapisim::requests(Serial(n)).empty()) << Serial(n);

    // A lamp pulled and put back between two updates is a change: the list is read again.
    std::string error;
    ASSERT_TRUE(zapisim::unplug(Serial(3), error)) << error;
    ASSERT_TRUE(zapisim::plug(Lamp(Serial(3)), error)) << error;
    Expire();
    zapisim::clearTraces();
    TickToUpdate();
    EXPECT_EQ(rebuilds_, 2);
    EXPECT_EQ(ApiJsonRequests(Serial(3)), 1u);
    EXPECT_EQ(Entries().size(), 6);
}

struct BatchCase {
    const char *label;
    std::vector<int> plugged;   // lamps plugged in the batch, in order
    std::vector<int> unplugged; // lamps pulled in the batch, after the plugs
    std::vector<int> listed;    // the lamps listed after it
    int chosen;                 // the lamp chosen after it; lamp 3 was chosen before
};
void PrintTo(const BatchCase &c, std::ostream *out) {
    *out << c.label;
}

std::vector<int> Range(int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n)
        numbers.push_back(n);
    return numbers;
}

class Batches : public Batch, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batches, OneRebuildLeavesWhatARebuildPerEventWould) {
    const BatchCase &c = GetParam();
    std::vector<zapisim::DeviceSpec> bus;
    for (int n = 1; n <= 4; ++n)
        bus.push_back(Lamp(Serial(n)));
    Open(bus);
    for (int n = 1; n <= 4; ++n)
        SetLampHsl(Serial(n), 0x102030 * n);
    form_->ComboBox1->setCurrentIndex(2);
    Expire();
    CountRebuilds();

    std::string error;
    for (int n : c.plugged)
        ASSERT_TRUE(zapisim::plug(Lamp(Serial(n)), error)) << error;
    for (int n : c.unplugged)
        ASSERT_TRUE(zapisim::unplug(Serial(n), error)) << error;
    zapisim::clearTraces();
    UpdateDevices();

    EXPECT_EQ(rebuilds_, 1);
    QStringList expected;
    for (int n : c.listed)
        expected << QString::fromStdString(Serial(n));
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(form_->StatusBar1->PanelText(),
              QString::number(expected.size()) + QStringLiteral(" devices connected"));
    ExpectShowing(Serial(c.chosen));
    // The read-back moved the sliders; what they sent went to the chosen lamp alone.
    for (int n = 1; n <= 60; ++n)
        if (n != c.chosen) {
            EXPECT_TRUE(SetRequests(Serial(n), "hslColor").empty()) << Serial(n);
        }
}

std::vector<int> FloodListed() {
    std::vector<int> listed = {1, 2, 3, 4};
    for (int n = 10; n <= 60; n += 2)
        listed.push_back(n);
    return listed;
}
std::vector<int> Odd(std::vector<int> numbers) {
    std::erase_if(numbers, [](int n) { return n % 2 == 0; });
    return numbers;
}

INSTANTIATE_TEST_SUITE_P(
    Plugs, Batches,
    ::testing::Values(BatchCase{"twoPluggedOnePulled", {5, 6}, {2}, {1, 3, 4, 5, 6}, 3},
                      BatchCase{"theChosenPulled", {}, {3}, {1, 2, 4}, 1},
                      BatchCase{"aFlood", Range(10, 60), Odd(Range(10, 60)), FloodListed(), 3},
                      BatchCase{"pluggedAndPulledAgain", {7}, {7}, {1, 2, 3, 4}, 3}),
    CaseLabel());

} // namespace
