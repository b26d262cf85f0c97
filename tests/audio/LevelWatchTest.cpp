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

TEST_P(LevelWatchTest, CountsOnlyOtherProgramsChanges) {
    OwnLevels own;
    LevelWatch watch;
    watch.Know(Level(kNorm / 2, kNorm / 2));
    for (const Step& step : GetParam().steps) {
        if (step.written) own.Note(step.source, *step.written);
        if (step.shown) watch.See(*step.shown, [&](const pa_cvolume& level) { return own.Take("mic", level); });
    }
    EXPECT_EQ(watch.Changes(), GetParam().changes);
    EXPECT_NEAR(watch.Last(), GetParam().last, 1e-4);  // integer volumes of the server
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
        WatchCase{"AWriteToAnotherSourceIsNotThisOnes", {Write(kNorm / 5, "line"), Show(kNorm / 5)}, 1, 0.2f},
        WatchCase{"ABoostReadsAboveOne", {Show(kNorm * 3 / 2)}, 1, 1.5f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LevelWatch, NothingIsCountedBeforeTheLevelIsKnown) {
    LevelWatch watch;
    watch.See(Level(kNorm / 5, kNorm / 5), [](const pa_cvolume&) { return false; });
    EXPECT_EQ(watch.Changes(), 0u);
}

}  // namespace
}  // namespace pelvaro::audio
