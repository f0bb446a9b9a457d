// The window's heal and back-off schedule on its own: which pass reads which lamp, and when a
// lamp that failed is read again.
#include "heal_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Pass = HealSchedule::Pass;

const int lampA = 0, lampB = 0;
const void *const a = &lampA;
const void *const b = &lampB;

// One step of a lamp's history: the updates made before it, the pass, whether the read went
// well; then what the schedule says.
struct Step {
    int updatesBefore;
    Pass pass;
    bool fine;
    bool pending;
    int32_t untilHealed;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

TEST(HealSchedule, FailuresWaitTwiceAsLongEachTimeUpToTheLongestPause) {
    const Case cases[] = {
        {"a good read forgets", {{0, Pass::Full, true, false, 0}}},
        {"the first pause is one update", {{0, Pass::Full, false, true, 1}}},
        {"then two, then four",
         {{0, Pass::Full, false, true, 1},
          {1, Pass::Heal, false, true, 2},
          {2, Pass::Heal, false, true, 4}}},
        {"a retry does not lengthen the pause",
         {{0, Pass::Full, false, true, 1}, {0, Pass::Retry, false, true, 1}}},
        {"healed after failures",
         {{0, Pass::Full, false, true, 1}, {1, Pass::Heal, true, false, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HealSchedule schedule;
        for (const Step &step : c.steps) {
            for (int i = 0; i < step.updatesBefore; ++i)
                schedule.Updated();
            schedule.Track({a}, step.pass, {{a, step.fine}});
            EXPECT_EQ(schedule.Pending(), step.pending);
            EXPECT_EQ(schedule.UpdatesUntilHealed(), step.untilHealed);
        }
    }
}

TEST(HealSchedule, ThePauseStopsGrowingAtTheLongest) {
    HealSchedule schedule;
    uint64_t lastPause = 0;
    for (int failure = 0; failure < 40; ++failure) {
        schedule.Track({a}, Pass::Heal, {{a, false}});
        const auto pause = static_cast<uint64_t>(schedule.UpdatesUntilHealed());
        EXPECT_LE(pause, HealSchedule::kLongestPause);
        EXPECT_GE(pause, lastPause);
        lastPause = pause;
        while (!schedule.Due())
            schedule.Updated();
    }
    EXPECT_EQ(lastPause, HealSchedule::kLongestPause);
}

TEST(HealSchedule, EachPassReadsWhatItShould) {
    HealSchedule schedule;
    schedule.Track({a, b}, Pass::Full, {{a, false}, {b, true}});
    const struct {
        Pass pass;
        const void *lamp;
        bool listed;
        bool reads;
    } cases[] = {
        {Pass::Full, b, true, true},  // a full rebuild reads everything
        {Pass::Heal, b, true, false}, // a heal leaves a good listed lamp alone
        {Pass::Heal, b, false, true}, // and reads one it has not seen
        {Pass::Heal, a, true, false}, // a failed one only once its pause is over
        {Pass::Retry, a, true, true}, // a retry at once
    };
    for (const auto &c : cases)
        EXPECT_EQ(schedule.PassReads(c.lamp, c.pass, c.listed), c.reads)
            << int(c.pass) << (c.lamp == a ? " a" : " b") << " listed " << c.listed;
    schedule.Updated();
    EXPECT_TRUE(schedule.Due());
    EXPECT_TRUE(schedule.PassReads(a, Pass::Heal, true));
}

TEST(HealSchedule, AFailedWalkIsDueAtOnceAndALampGoneIsForgotten) {
    HealSchedule schedule;
    schedule.ListWalked(false);
    EXPECT_TRUE(schedule.Pending());
    EXPECT_TRUE(schedule.Due());
    EXPECT_EQ(schedule.UpdatesUntilHealed(), 1);
    schedule.ListWalked(true);
    schedule.Track({a}, Pass::Full, {{a, false}});
    EXPECT_FALSE(schedule.Due());
    schedule.Track({}, Pass::Full, {});
    EXPECT_FALSE(schedule.Pending());
}

} // namespace
