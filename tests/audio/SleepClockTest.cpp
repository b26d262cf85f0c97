// The time slept is read from two clocks at one moment: a thread stopped between the reads is not
// taken for a sleep, and a real sleep is told in full.
#include "SleepClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelvaro::audio {
namespace {

// Clocks of a test: the monotonic clock runs with real time, the boot-time clock ahead of it by the
// time slept. The thread reading them stalls once, after the read numbered `stallAfter` (1-based),
// for `stallMicros`: real time, and both clocks, go on meanwhile.
struct ScriptedClocks {
    std::int64_t now = 1'000'000'000;
    std::int64_t slept = 7'000'000;
    int reads = 0;
    int stallAfter = 0;
    std::int64_t stallMicros = 0;
    std::vector<clockid_t> order;

    std::int64_t Read(clockid_t clock) {
        order.push_back(clock);
        const std::int64_t value = clock == CLOCK_BOOTTIME ? now + slept : now;
        now += 3;  // each read takes a moment
        if (++reads == stallAfter) now += stallMicros;
        return value;
    }
};

ScriptedClocks* gClocks = nullptr;
std::int64_t ReadScripted(clockid_t clock) { return gClocks->Read(clock); }

struct StallCase {
    const char* name;
    int stallAfter;  // 0: no stall
    std::int64_t stallMicros;
};

class SleepClockTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(SleepClockTest, AStallBetweenTheReadsIsNoSleep) {
    ScriptedClocks clocks;
    clocks.stallAfter = GetParam().stallAfter;
    clocks.stallMicros = GetParam().stallMicros;
    gClocks = &clocks;
    const std::int64_t slept = SleptSinceBoot(&ReadScripted);
    EXPECT_NEAR(static_cast<double>(slept), 7'000'000.0, 10.0) << "the sleep since the boot, and no stall in it";
    ASSERT_GE(clocks.order.size(), 3u);
    EXPECT_EQ(clocks.order[0], CLOCK_MONOTONIC);
    EXPECT_EQ(clocks.order[1], CLOCK_BOOTTIME);
    EXPECT_EQ(clocks.order[2], CLOCK_MONOTONIC);
    EXPECT_EQ(clocks.order.size(), GetParam().stallAfter == 0 ? 3u : 6u) << "read again once after a stall";
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, SleepClockTest,
    ::testing::Values(StallCase{"None", 0, 0},
                      // Stopped after the first monotonic read: boot-time read half a second later.
                      StallCase{"BeforeTheBootTimeRead", 1, 500'000},
                      // Stopped after the boot-time read: the monotonic clock read half a second later.
                      StallCase{"AfterTheBootTimeRead", 2, 500'000}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread that stalls on every try: the narrowest try is taken, and what it misreads is at most
// its window, on the short side, never a sleep that was none.
TEST(SleepClock, StallsOnEveryTryGiveTheNarrowestTry) {
    struct EveryTry {
        std::int64_t now = 1'000'000;
        int reads = 0;
        std::int64_t Read(clockid_t clock) {
            const std::int64_t value = clock == CLOCK_BOOTTIME ? now + 5'000'000 : now;
            ++reads;
            // After each boot-time read: 300 ms on the first tries, 4 ms on the fifth.
            if (clock == CLOCK_BOOTTIME) now += reads == 14 ? 4'000 : 300'000;
            return value;
        }
    };
    static EveryTry clocks;
    const std::int64_t slept = SleptSinceBoot([](clockid_t clock) { return clocks.Read(clock); });
    EXPECT_LE(slept, 5'000'000);
    EXPECT_GE(slept, 5'000'000 - 4'000);
    EXPECT_EQ(clocks.reads, 3 * kClockReadTries);
}

}  // namespace
}  // namespace pelvaro::audio
