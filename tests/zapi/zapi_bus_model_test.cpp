// The full-speed bus model against the manual clock: when each answer can be read whole, by
// the rules of one answer at a time per device, one packet per device per frame, the bus's
// packets per frame and the latency; and the bound the benches report against.
#include <algorithm>
#include <cstdio>

#include "zapi_test_util.h"

namespace {

using zapisim::DeviceKind;
using zapitest::ErrBuf;

// The manual clock is set to this tick before anything is sent, so how long an answer takes
// depends only on advanceClock calls and not on real time.
constexpr uint64_t kStart = 1000;

// Pads to five digits, so index 1 gives ZHUELMP1-00001. The nine-character prefix, any int and the
// terminator fit in 24 bytes.
std::string LampSerial(int i) {
    char text[24];
    std::snprintf(text, sizeof text, "ZHUELMP1-%05d", i);
    return text;
}

// A test sends its requests without moving the clock, lets Collect move it while reading, then
// compares finishing times. Inside the fixture the bare name BusModel means this class, so the
// simulator's enum has to be written zapisim::BusModel.
class BusModel : public zapitest::ZapiTest {
protected:
    struct Pending {
        std::string serial;
        zapiRequestHandle handle{};
        std::string answer;
        // A value of -1 marks a request still open. Collect counts from its own first poll, which
        // is kStart only if the clock has not moved since it was set.
        int64_t doneAt = -1; // ms after kStart the answer was whole, or the read failed
        int32_t result = 0;
    };

    // Opens and writes a GET of /api.json to `serial` at the present tick, reading nothing.
    Pending Send(const std::string &serial) {
        std::string root, path;
        PathOf(serial, root, path);
        // The path is joined to api.json with no separator, so it has to end in a slash itself.
        const std::string text = "GET " + path + "api.json HTTP/1.1\r\n\r\n";
        Pending p;
        p.serial = serial;
        ErrBuf err;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; a failed open is recorded and the code goes on.
        EXPECT_RESULT(zapiRequestOpen(&p.handle, root.c_str(), err.text), ZAPI_SUCCESS);
        EXPECT_RESULT(zapiRequestWrite(&p.handle, text.data(), int32_t(text.size()), err.text),
                      ZAPI_SUCCESS);
        return p;
    }

    // Reads every request at each tick, one millisecond at a time, until all ended.
    static void Collect(std::vector<Pending> &all, uint64_t maxMs = 400) {
        // The first poll comes before any advance, so an answer ready at once gets 0. If maxMs
        // runs out, the requests left over keep doneAt at -1 and their handles stay open.
        for (uint64_t t = 0; t <= maxMs; ++t) {
            bool open = false;
            for (Pending &p : all) {
                // An ended request has had its handle closed and must not be read again.
                if (p.doneAt >= 0) continue;
                ErrBuf err;
                // Drains all that is readable at this tick. End of answer is tested before each
                // read, so an answer whose last bytes were just taken is finished in this tick and
                // not the next.
                for (;;) {
                    if (zapiRequestEOF(&p.handle, err.text) == 1) {
                        p.doneAt = int64_t(t);
                        break;
                    }
                    char buf[ZAPI_READ_MAX + 1];
                    const int32_t n =
                        zapiRequestReadNonBlock(&p.handle, buf, ZAPI_READ_MAX, err.text);
                    // Bytes read before the failure stay in answer, which lets a test check how
                    // far a faulty answer came.
                    if (n < 0) {
                        p.result = n;
                        p.doneAt = int64_t(t);
                        break;
                    }
                    // Nothing more can arrive while the manual clock stands still, so looping on
                    // here would never end.
                    if (n == 0) break;
                    p.answer.append(buf, size_t(n));
                }
                if (p.doneAt >= 0)
                    zapiRequestClose(&p.handle);
                else
                    open = true;
            }
            // Returns before advancing, so the clock stays at the tick in which the last request
            // ended.
            if (!open) return;
            // Moves only after every open request was polled, so all of them are measured at the
            // same tick.
            zapisim::advanceClock(1);
        }
    }

    // Sorting drops which request finished when. The tables therefore fix how many answers end at
    // each tick, not which device the bus serves first.
    static std::vector<int64_t> SortedDone(const std::vector<Pending> &all) {
        std::vector<int64_t> done;
        for (const Pending &p : all)
            done.push_back(p.doneAt);
        std::sort(done.begin(), done.end());
        return done;
    }
};

struct Case {
    const char *name;
    bool model;
    int lamps;                        // ZHUELMP1-00000.. on the bus; lamp 1 sits behind a hub
    size_t bytes;                     // every lamp's answer, exactly
    // Zero means no delay and no rate limit.
    uint32_t firstByteMs, bytesPerMs; // every lamp's latency
    // A repeated index sends a second request to the same lamp.
    std::vector<int> sends;           // lamp indices, one request each, written in this order
    std::vector<int64_t> done;        // ms until each answer is whole, sorted
};

TEST_F(BusModel, AnswersArriveAsTheRulesLetThem) {
    auto repeat = [](int n, int64_t value) { return std::vector<int64_t>(size_t(n), value); };
    auto cat = [](std::vector<int64_t> a, const std::vector<int64_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto range = [](int n) {
        std::vector<int> v;
        for (int i = 0; i < n; ++i)
            v.push_back(i);
        return v;
    };
    // With the model on, a frame is 1 ms and a packet 64 bytes: 65 bytes take 2 frames, and a
    // delay of 5 with 128 bytes gives 5 + 2 = 7. In the last row 38 lamps need 76 packets, 4
    // frames at 19 each. Going round, every lamp has one packet after frame 2, so 19 finish at 3
    // and 19 at 4; serving the first 19 to their end would give 2 and 4.
    const std::vector<Case> cases = {
        {"off: the whole answer at once", false, 1, 1024, 0, 0, {0}, {0}},
        {"off: the first byte's delay alone", false, 1, 1024, 7, 0, {0}, {7}},
        {"off: two requests to one device do not wait for each other",
         false,
         1,
         1024,
         3,
         0,
         {0, 0},
         {3, 3}},
        {"1 KiB is 16 packets, one per frame", true, 1, 1024, 0, 0, {0}, {16}},
        {"a packet is readable at the end of its frame", true, 1, 1, 0, 0, {0}, {1}},
        {"a short last packet is a whole frame", true, 1, 65, 0, 0, {0}, {2}},
        {"the first-byte delay comes before the packets", true, 1, 128, 5, 0, {0}, {7}},
        {"the byte rate limits further", true, 1, 64, 0, 16, {0}, {4}},
        {"a byte rate above a packet per frame changes nothing", true, 1, 1024, 0, 1000, {0}, {16}},
        {"one device answers in order, one at a time", true, 1, 640, 0, 0, {0, 0}, {10, 20}},
        {"the delay comes again before the second answer", true, 1, 640, 2, 0, {0, 0}, {12, 24}},
        {"devices answer side by side; a hub does not serialise",
         true,
         3,
         640,
         0,
         0,
         {0, 1, 2},
         {10, 10, 10}},
        {"19 packets per frame for the whole bus", true, 20, 64, 0, 0, range(20),
         cat(repeat(19, 1), {2})},
        {"the bus's share goes round every device", true, 38, 128, 0, 0, range(38),
         cat(repeat(19, 3), repeat(19, 4))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zapisim::reset();
        std::vector<zapisim::DeviceSpec> bus;
        for (int i = 0; i < c.lamps; ++i)
            bus.push_back({DeviceKind::Lamp, LampSerial(i), "", i == 1 ? "ZHUBHUB1-00001" : ""});
        // The hub goes in at index 1, ahead of lamp 1, which names it as its parent. With a single
        // lamp there is no hub.
        if (c.lamps > 1) bus.insert(bus.begin() + 1, {DeviceKind::Hub, "ZHUBHUB1-00001", "", ""});
        Start(bus);
        zapisim::useManualClock(kStart);
        zapisim::setBusModel(c.model ? zapisim::BusModel::UsbFullSpeed : zapisim::BusModel::Off);
        for (int i = 0; i < c.lamps; ++i) {
            zapisim::answerRaw(LampSerial(i), std::string(c.bytes, 'x'), -1);
            zapisim::setLatency(LampSerial(i), c.firstByteMs, c.bytesPerMs);
        }
        std::vector<Pending> all;
        // The clock does not move between sends, so all requests of a row start at the same tick.
        for (int i : c.sends)
            all.push_back(Send(LampSerial(i)));
        Collect(all);
        for (const Pending &p : all) {
            EXPECT_RESULT(p.result, ZAPI_SUCCESS);
            EXPECT_EQ(p.answer.size(), c.bytes);
        }
        EXPECT_EQ(SortedDone(all), c.done);
    }
}

TEST_F(BusModel, AFaultStopsItsAnswerWhereItSays) {
    Start({{DeviceKind::Lamp, LampSerial(0), "", ""}});
    zapisim::useManualClock(kStart);
    zapisim::setBusModel(zapisim::BusModel::UsbFullSpeed);
    zapisim::answerRaw(LampSerial(0), std::string(1024, 'x'), -1);
    // Whole, the answer would take 16 frames; the fault cuts it within the second packet.
    zapisim::injectRequestFault(LampSerial(0), zapisim::RequestFault::FailAfterBytes, 100);
    std::vector<Pending> all{Send(LampSerial(0))};
    Collect(all);
    EXPECT_RESULT(all[0].result, ZAPI_IO_ERROR);
    EXPECT_EQ(all[0].answer.size(), 100u);
    EXPECT_EQ(all[0].doneAt, 2) << "64 bytes in the first frame, 36 in the second";
}

TEST_F(BusModel, AStalledRequestHoldsBackTheNextOneUntilClosed) {
    Start({{DeviceKind::Lamp, LampSerial(0), "", ""}});
    zapisim::useManualClock(kStart);
    zapisim::setBusModel(zapisim::BusModel::UsbFullSpeed);
    zapisim::answerRaw(LampSerial(0), std::string(64, 'x'), -1);
    zapisim::injectRequestFault(LampSerial(0), zapisim::RequestFault::Stall);
    Pending stalled = Send(LampSerial(0));
    std::vector<Pending> next{Send(LampSerial(0))};
    // Without the stall, two 64-byte answers would be whole after 2 ms, so 3 ms is enough to show
    // that the second one is held back.
    zapisim::advanceClock(3);
    ErrBuf err;
    char buf[ZAPI_READ_MAX + 1];
    EXPECT_EQ(zapiRequestReadNonBlock(&next[0].handle, buf, ZAPI_READ_MAX, err.text), 0)
        << "answered before the stalled request ended";
    // The stalled request is not in the list given to Collect, so it is closed by hand, and this
    // is what lets the next one begin.
    zapiRequestClose(&stalled.handle);
    // Counting starts here, at kStart + 3, so the single packet is whole at 1.
    Collect(next);
    EXPECT_RESULT(next[0].result, ZAPI_SUCCESS);
    EXPECT_EQ(next[0].doneAt, 1) << "begins in the frame the stalled one was closed in";
}

// A full bus of real answers: even loads fill every frame, so the last answer is whole at
// the bound, behind hubs too.
TEST_F(BusModel, AFullBusEndsAtItsBound) {
    std::vector<zapisim::DeviceSpec> bus;
    std::vector<std::string> lamps;
    // Hubs are listed before the lamps that name them. 4 hubs and 122 lamps make 126 devices,
    // within the 127 addresses of a USB bus.
    for (int h = 0; h < 4; ++h)
        bus.push_back({DeviceKind::Hub, "ZHUBHUB1-0000" + std::to_string(h), "", ""});
    for (int i = 0; i < 122; ++i) {
        lamps.push_back(LampSerial(i));
        bus.push_back(
            {DeviceKind::Lamp, lamps.back(), "", "ZHUBHUB1-0000" + std::to_string(i % 4)});
    }
    Start(bus);
    zapisim::useManualClock(kStart);
    zapisim::setBusModel(zapisim::BusModel::UsbFullSpeed);
    const uint64_t bound = zapisim::apiJsonBoundMs(lamps);
    // Keeps the final comparison from passing on a trivial bound. At 16 packets per lamp, 122
    // lamps need 1952 packets, or 103 frames at 19 each; Collect's limit of 400 has to stay above
    // the bound.
    EXPECT_GE(bound, 100u) << "about 1 KiB per lamp";
    std::vector<Pending> all;
    for (const std::string &serial : lamps)
        all.push_back(Send(serial));
    Collect(all);
    for (const Pending &p : all) {
        EXPECT_RESULT(p.result, ZAPI_SUCCESS);
        EXPECT_NE(p.answer.find("200 OK"), std::string::npos);
    }
    // Equality shows that the bound is reached exactly, neither early nor late. An unfinished
    // request sorts first as -1 and is caught by the checks above.
    EXPECT_EQ(uint64_t(SortedDone(all).back()), bound);
}

TEST_F(BusModel, TheBusVariableTurnsItOnForAProgramRun) {
    zapitest::SavedEnvironment saved({"ZAPI_SIM_BUS", "ZAPI_SIM_DEVICES", "ZAPI_SIM_LATENCY_MS"});
    // A device list or latency from the caller's environment would change the bus and the times
    // measured below.
    unsetenv("ZAPI_SIM_DEVICES");
    unsetenv("ZAPI_SIM_LATENCY_MS");
    // The value has to match exactly: other case, a shortened name or a leading space makes
    // initialisation fail.
    for (const char *bad : {"usb", "USB-FULL-SPEED", "on", " off"}) {
        setenv("ZAPI_SIM_BUS", bad, 1);
        ErrBuf err;
        testing::internal::CaptureStderr();
        EXPECT_RESULT(zapiInitAPI(0, err.text), ZAPI_CONFIG_ERROR) << "'" << bad << "'";
        testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix only, leaving the rest of the message free.
        EXPECT_EQ(err.str().rfind("ZAPI_SIM_BUS is malformed: '", 0), 0u) << err.str();
        zapisim::reset();
    }
    // An empty value is accepted and means off.
    const std::pair<const char *, zapisim::BusModel> good[] = {
        {"usb-full-speed", zapisim::BusModel::UsbFullSpeed},
        {"off", zapisim::BusModel::Off},
        {"", zapisim::BusModel::Off},
    };
    for (const auto &[text, model] : good) {
        setenv("ZAPI_SIM_BUS", text, 1);
        zapisim::useManualClock(kStart);
        ErrBuf err;
        ASSERT_RESULT(zapiInitAPI(0, err.text), ZAPI_SUCCESS) << err.str();
        ASSERT_RESULT(zapiRegisterHub("usb", err.text), ZAPI_SUCCESS) << err.str();
        EXPECT_EQ(zapisim::busModel(), model) << "'" << text << "'";
        // No devices are set up here, so this serial has to be on the bus the simulator offers
        // when ZAPI_SIM_DEVICES is unset.
        std::vector<Pending> all{Send("ZHUELMP1-00A1F")};
        Collect(all);
        // Off, the answer is whole at the first poll, at 0; with the model on it needs at least
        // one frame.
        EXPECT_EQ(all[0].doneAt > 0, model == zapisim::BusModel::UsbFullSpeed)
            << "'" << text << "'";
        zapisim::reset();
    }
}

// Needs no started bus: busBoundMs works from the loads passed in, the latencies set by serial and
// the current model.
TEST(BusBound, IsTheSlowestDeviceOrTheWholeBus) {
    zapisim::reset();
    zapisim::setLatency("A", 5, 0);
    zapisim::setLatency("B", 0, 16);
    struct Row {
        const char *name;
        bool model;
        std::vector<zapisim::BusLoad> loads;
        uint64_t bound;
    };
    // Off, 64 bytes at 16 per ms end at 3, since the first 16 are there at 0; on, they take 4. Two
    // 64-byte loads for A give 2 × (5 + 1) = 12. In the share row each of 20 devices needs 19
    // frames alone, but together they have 380 packets, which is 20 frames at 19 each.
    const std::vector<Row> rows = {
        {"off: the delay", false, {{"A", {1024}}}, 5},
        {"off: the byte rate, first bytes at once", false, {{"B", {64}}}, 3},
        {"off: no wait between answers", false, {{"A", {10, 10}}}, 5},
        {"on: delay then packets", true, {{"A", {1024}}}, 21},
        {"on: answers one after another", true, {{"A", {1024, 1024}}}, 42},
        {"on: a device named twice is one device", true, {{"A", {64}}, {"A", {64}}}, 12},
        {"on: the byte rate", true, {{"B", {64}}}, 4},
        {"on: the bus's share",
         true,
         {{"C", {1216}}, {"D", {1216}}, {"E", {1216}}, {"F", {1216}}, {"G", {1216}},
          {"H", {1216}}, {"I", {1216}}, {"J", {1216}}, {"K", {1216}}, {"L", {1216}},
          {"M", {1216}}, {"N", {1216}}, {"O", {1216}}, {"P", {1216}}, {"Q", {1216}},
          {"R", {1216}}, {"S", {1216}}, {"T", {1216}}, {"U", {1216}}, {"V", {1216}}},
         20},
        {"nothing", true, {}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Only the model changes between rows; a reset here would risk losing the latencies of A
        // and B, which all rows share.
        zapisim::setBusModel(row.model ? zapisim::BusModel::UsbFullSpeed : zapisim::BusModel::Off);
        EXPECT_EQ(zapisim::busBoundMs(row.loads), row.bound);
    }
    zapisim::reset();
}

} // namespace
