// Which reported levels of a source count as another program's change, on their own: the library's
// writes noted, then the levels the view shows, in order.
#include "LevelWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelvaro::audio {
namespace {

pa_cvolume Level(pa_volume_t left, pa_volume_t right) {
    pa_cvolume level{};
    level.channels = 2;
    level.values[0] = left;
    level.values[1] = right;
    return level;
}

constexpr pa_volume_t kNorm = PA_VOLUME_NORM;

// One step: the library writes `written` to the source (when set), or the view shows `shown`.
struct Step {
    std::optional<pa_cvolume> written;
    std::optional<pa_cvolume> shown;
    const char* source = "mic";
};

Step Write(pa_volume_t v, const char* source = "mic") { return {Level(v, v), std::nullopt, source}; }
Step Show(pa_volume_t left, pa_volume_t right) { return {std::nullopt, Level(left, right)}; }
Step Show(pa_volume_t v) { return Show(v, v); }

struct WatchCase {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t changes;
    float last;
};

class LevelWatchTest : public ::testing::TestWithParam<WatchCase> {};

// The connection's part: the view shows a level, a write accepted by the server shows at once, and
// each report of the server goes to the ledger with the level shown before it.
TEST_P(LevelWatchTest, CountsOnlyOtherProgramsChanges) {
    LevelLedger ledger;
    pa_cvolume shown = Level(kNorm / 2, kNorm / 2);
    for (const Step& step : GetParam().steps) {
        if (step.written) {
            ledger.Written(step.source, shown, *step.written);
            if (std::string(step.source) == "mic") shown = *step.written;
        }
        if (step.shown) {
            ledger.Reported("mic", shown, *step.shown);
            shown = *step.shown;
        }
    }
    EXPECT_EQ(ledger.Changes("mic"), GetParam().changes);
    EXPECT_NEAR(ledger.Last("mic"), GetParam().last, 1e-4);  // integer volumes of the server
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LevelWatchTest,
    ::testing::Values(
        WatchCase{"TheSameLevelAgainIsNoChange", {Show(kNorm / 2), Show(kNorm / 2 + 100)}, 0, 0.0f},
        WatchCase{"AnotherProgramsChangeCountsAtItsLoudestChannel", {Show(kNorm / 4, kNorm * 85 / 100)}, 1, 0.85f},
        WatchCase{"OwnWriteReportedBackIsNotCounted", {Write(kNorm / 5), Show(kNorm / 5)}, 0, 0.0f},
        // A server may report a written level back a step off.
        WatchCase{"OwnWriteReportedBackAStepOff", {Write(kNorm / 5), Show(kNorm / 5 + 1)}, 0, 0.0f},
        // A drag writes several before the first is reported; each report is the library's own.
        WatchCase{"ADragsReportsInAnyCoalescing",
                  {Write(kNorm / 10), Write(kNorm / 5), Write(kNorm * 3 / 10), Show(kNorm / 10), Show(kNorm * 3 / 10)},
                  0, 0.0f},
        // Once a write is reported, the older ones are taken: the same level set again later by
        // another program counts.
        WatchCase{"AnOwnLevelSetAgainElsewhereCounts",
                  {Write(kNorm / 10), Write(kNorm / 5), Show(kNorm / 5), Show(kNorm / 2), Show(kNorm / 10)}, 2, 0.1f},
        // The report of a write comes when the view shows it already: it is taken all the same.
        WatchCase{"AWriteReportedAsTheViewShowsItIsTaken",
                  {Write(kNorm * 4 / 5), Show(kNorm * 4 / 5), Show(kNorm * 3 / 5), Show(kNorm * 4 / 5)}, 2, 0.8f},
        // A write of the level shown may never be reported: it is not kept to be mistaken later.
        WatchCase{"AWriteOfTheLevelShownIsNotKept", {Write(kNorm / 2), Show(kNorm * 3 / 5), Show(kNorm / 2)}, 2, 0.5f},
        WatchCase{"AWriteToAnotherSourceIsNotThisOnes", {Write(kNorm / 5, "line"), Show(kNorm / 5)}, 1, 0.2f},
        WatchCase{"ABoostReadsAboveOne", {Show(kNorm * 3 / 2)}, 1, 1.5f}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture counts the source's changes from its start, and again from each time its source is
// back, keeping what it counted before.
TEST(LevelWatch, CountsTheChangesSinceItKnewTheLevel) {
    LevelWatch watch;
    watch.Know(3);
    watch.See(5);
    EXPECT_EQ(watch.Changes(), 2u);
    watch.Know(9);  // changed while it was away
    watch.See(10);
    EXPECT_EQ(watch.Changes(), 3u);
}

}  // namespace
}  // namespace pelvaro::audio
