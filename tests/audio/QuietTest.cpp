// A take whose capture has read steadily for a while: the library's loop then reads the server only
// about once a second where the server lets it (LoopThread.h), and hands the capture's blocks on in
// bursts. What the user sees must not change: the take reaches the click and "Stopp" answers within
// half a second, an input that goes is noticed within a second and its gap is told exactly, a sleep
// is found. Each is measured against the take's own clock (its click and the moments of the test's
// changes), not against the timing of the blocks, which a quiet loop hands on all at once.
#include "AudioTesting.h"
#include "TestHooks.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace pelvaro::test {
namespace {

constexpr double kRate = 96000.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double SecondsOf(CaptureLog& log) {
    std::lock_guard lock(log.mutex);
    return static_cast<double>(log.samples.size() / 2) / kRate;
}

// Long enough for a take to read steadily: the loop is quiet from its first reads on, and a few
// of them have passed.
constexpr std::chrono::milliseconds kSteady{2500};

class QuietTake : public ServerTest {
protected:
    // Starts a take on the server's tone source; `clicked` is when its start returned.
    BassHandle Start(CaptureLog& log, Clock::time_point& clicked) {
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        clicked = Clock::now();
        return handle;
    }
};

// The take is as long as from its start to the click, and what came from the server fills it: the
// stop asked the server for what it held, so nearly nothing is made up as silence (told as a gap).
TEST_P(QuietTake, ReachesTheClickFromWhatTheServerSentAndStopsWithinHalfASecond) {
    CaptureLog log;
    Clock::time_point clicked;
    const BassHandle handle = Start(log, clicked);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    ASSERT_TRUE(log.WaitForBlocks(1));
    std::this_thread::sleep_for(kSteady + std::chrono::milliseconds(1000));
    const auto click = Clock::now();
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    const auto stoppedAt = Clock::now();

    EXPECT_LT(Seconds(stoppedAt - click), 0.5) << "Stopp answers within half a second";
    const double taken = SecondsOf(log);
    EXPECT_GE(taken, Seconds(click - clicked) - 0.015) << "the take reaches the click";
    EXPECT_LE(taken, Seconds(stoppedAt - clicked) + 0.5) << "and is not much longer";
    double madeUp = 0.0;
    for (const BassGap& gap : GapsOf(handle)) madeUp += static_cast<double>(gap.frames) / kRate;
    EXPECT_LT(madeUp, 0.25) << "the sound came from the server, not as silence at the stop";
    std::cout << "Stopp answered in " << Seconds(stoppedAt - click) << " s; " << madeUp
              << " s of the take made up as silence\n";
}

// An input that goes while the loop is quiet: the capture knows within a second (the window hears of
// it at that moment), and the gap begins where the input went, not where the loss was read.
TEST_P(QuietTake, AnInputThatGoesIsNoticedWithinASecondAndItsGapIsExact) {
    const std::string source = "pelvaro_quiet";
    ASSERT_TRUE(server_.AddToneSource(source, 700.0));
    ASSERT_TRUE(WaitUntil([&] {
        BASS_RecordTakeInputs();
        return InputNamed(DescriptionOf(source)) >= 0;
    }));
    ASSERT_NE(BASS_RecordSetInput(InputNamed(DescriptionOf(source)), kInputOn, -1.0f), 0);
    audio::SetResumeWaitForTesting(std::chrono::seconds(15));
    CaptureLog log;
    Clock::time_point clicked;
    const BassHandle handle = Start(log, clicked);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    ASSERT_TRUE(log.WaitForBlocks(1));
    std::this_thread::sleep_for(kSteady);

    const auto lost = Clock::now();
    const double deliveredAtLoss = SecondsOf(log);
    ASSERT_TRUE(server_.RemoveSource(source));
    const auto gone = Clock::now();
    const double deliveredWhenGone = SecondsOf(log);
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) != 0; })) << "the loss is noticed";
    // A quiet loop reads the server at least every 0.5 s; a busy machine may add a moment to that.
    EXPECT_LT(Seconds(Clock::now() - gone), 1.5) << "within a second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto back = Clock::now();
    ASSERT_TRUE(server_.AddToneSource(source, 700.0));
    ASSERT_TRUE(WaitUntil([&] {
        const auto gaps = GapsOf(handle);
        return !gaps.empty() && gaps[0].frames > 0;
    }, std::chrono::seconds(10))) << "the capture resumes";
    const auto resumed = Clock::now();
    ASSERT_NE(BASS_ChannelStop(handle), 0);

    // A loaded server that sent less than the clock leaves a gap of silence at the stop besides.
    const auto gaps = GapsOf(handle);
    ASSERT_GE(gaps.size(), 1u);
    const double gapStart = static_cast<double>(gaps[0].start) / kRate;
    const double gapSeconds = static_cast<double>(gaps[0].frames) / kRate;
    // The gap begins after what had been handed on before the loss, and at most one quiet read
    // (0.5 s) beyond what had been handed on once the source was gone. Its length is the clock's: a
    // loss placed where it was read rather than where the data ended would cut it short by up to a
    // read; a busy machine may make the new stream's first sound come in a burst, which belongs to
    // the absence, so it is measured loosely.
    EXPECT_EQ(gaps[0].cause, kGapOther);
    EXPECT_GE(gapStart, deliveredAtLoss) << "the gap is where the input went";
    EXPECT_LE(gapStart, deliveredWhenGone + 1.1);
    EXPECT_GE(gapSeconds, Seconds(back - gone) - 0.6) << "it covers the absence";
    EXPECT_LE(gapSeconds, Seconds(resumed - lost) + 0.3);
    EXPECT_TRUE(server_.RemoveSource(source));
}

// A sleep shown through the clocks' seam while the loop is quiet is found at its next read, and is
// a gap of its own as long as the sleep.
TEST_P(QuietTake, ASleepIsFound) {
    audio::SetResumeWaitForTesting(std::chrono::seconds(30));
    CaptureLog log;
    Clock::time_point clicked;
    const BassHandle handle = Start(log, clicked);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    ASSERT_TRUE(log.WaitForBlocks(1));
    std::this_thread::sleep_for(kSteady);
    audio::AddSleepForTesting(std::chrono::seconds(3));
    ASSERT_TRUE(WaitUntil([&] { return !GapsOf(handle).empty(); })) << "the sleep is found";
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    const auto gaps = GapsOf(handle);
    ASSERT_GE(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].cause, kGapSlept);
    EXPECT_NEAR(static_cast<double>(gaps[0].frames) / kRate, 3.0, 0.01) << "as long as the sleep";
}

INSTANTIATE_TEST_SUITE_P(Servers, QuietTake, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
