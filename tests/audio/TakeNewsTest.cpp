// What a running capture tells of its input against a real server of each kind: the changes of its
// level by another program (not the library's own writes), and its input away and back.
#include "AudioTesting.h"
#include "TestHooks.h"

#include <cmath>
#include <thread>

namespace pelvaro::test {
namespace {

class TakeNewsTest : public ServerTest {
protected:
    int Input(const std::string& name) const { return InputNamed(DescriptionOf(name)); }

    // Waits until the capture has counted a change to `percent` of another program; answers the
    // count then.
    static std::uint32_t ChangesOnceAt(BassHandle handle, int percent) {
        std::uint32_t changes = 0;
        const bool seen = WaitUntil([&] {
            float last = -1.0f;
            changes = BASS_RecordGetLevelChanges(handle, &last);
            return changes > 0 && std::lround(last * 100.0f) == percent;
        });
        EXPECT_TRUE(seen) << "a change to " << percent << " % counted";
        return changes;
    }

    // Sets the tone source's level to `level` through the library, and records it once that is
    // done; 0 when either failed.
    BassHandle RecordTheToneAt(float level, CaptureLog& log) const {
        const int input = Input(PulseServer::kSineSource);
        if (input < 0 || BASS_RecordSetInput(input, kInputOn, level) == 0) return 0;
        return BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    }
};

TEST_P(TakeNewsTest, LevelChangesOfOtherProgramsCountTheLibrarysOwnWritesDoNot) {
    const std::string source = PulseServer::kSineSource;
    CaptureLog log;
    const BassHandle handle = RecordTheToneAt(0.5f, log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    ASSERT_TRUE(log.WaitForBlocks(1));
    float last = -1.0f;
    EXPECT_EQ(BASS_RecordGetLevelChanges(handle, &last), 0u);
    EXPECT_EQ(last, -1.0f) << "no level to tell yet";

    ASSERT_TRUE(server_.PactlOk("set-source-volume " + source + " 70%"));
    EXPECT_EQ(ChangesOnceAt(handle, 70), 1u);

    // The slider's own writes, one and then a drag of several; the server reports each back before
    // it reports the next program's change, which is what the test waits for.
    const int input = Input(source);
    ASSERT_NE(BASS_RecordSetInput(input, 0, 0.4f), 0);
    for (const float level : {0.3f, 0.31f, 0.32f, 0.33f}) ASSERT_NE(BASS_RecordSetInput(input, 0, level), 0);
    ASSERT_TRUE(server_.PactlOk("set-source-volume " + source + " 85%"));
    EXPECT_EQ(ChangesOnceAt(handle, 85), 2u) << "the library's own writes are not counted";

    ASSERT_NE(BASS_ChannelStop(handle), 0);
    last = -1.0f;
    EXPECT_EQ(BASS_RecordGetLevelChanges(handle, &last), 2u) << "the count stays after the stop";
    EXPECT_EQ(std::lround(last * 100.0f), 85);
}

// The slider's level set before the take is no later change's own: another program that sets the
// source elsewhere and back to that level changed it twice.
TEST_P(TakeNewsTest, ALevelSetBeforeTheTakeIsNotTakenForAnotherProgramsChangeBackToIt) {
    const std::string source = PulseServer::kSineSource;
    CaptureLog log;
    const BassHandle handle = RecordTheToneAt(0.8f, log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    ASSERT_TRUE(log.WaitForBlocks(1));
    ASSERT_TRUE(server_.PactlOk("set-source-volume " + source + " 60%"));
    EXPECT_EQ(ChangesOnceAt(handle, 60), 1u);
    ASSERT_TRUE(server_.PactlOk("set-source-volume " + source + " 80%"));
    EXPECT_EQ(ChangesOnceAt(handle, 80), 2u);
}

TEST_P(TakeNewsTest, AnInputAwayAndBackIsToldAtOnceWithItsGapSettled) {
    audio::SetResumeWaitForTesting(std::chrono::seconds(15));
    const std::string source = "pelvaro_away";
    ASSERT_TRUE(server_.AddToneSource(source, 660.0));
    ASSERT_TRUE(WaitUntil([&] {
        BASS_RecordTakeInputs();
        return Input(source) >= 0;
    }));
    ASSERT_NE(BASS_RecordSetInput(Input(source), kInputOn, -1.0f), 0);
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    ASSERT_TRUE(log.WaitForBlocks(10));
    EXPECT_EQ(BASS_RecordGetAway(handle), 0);

    std::uint32_t changes = BASS_RecordGetChanges();
    ASSERT_TRUE(server_.RemoveSource(source));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) != 0; })) << "away once its source went";
    EXPECT_NE(BASS_RecordGetChanges(), changes) << "the program hears of it";
    EXPECT_EQ(BASS_RecordGetGaps(handle, nullptr, 0), 0u);

    // Away for longer than the tone source holds ahead of the clock, which the resumed stream hands
    // over at once and which belongs to the absence: a gap is left to see.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    changes = BASS_RecordGetChanges();
    ASSERT_TRUE(server_.AddToneSource(source, 660.0));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) == 0; })) << "back once it reads again";
    EXPECT_NE(BASS_RecordGetChanges(), changes);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    BassGap gap{};
    ASSERT_EQ(BASS_RecordGetGaps(handle, &gap, 1), 1u) << "the gap is there as soon as it is back";
    EXPECT_GT(gap.frames, 0u);
    const BassGap settled = gap;
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    ASSERT_EQ(BASS_RecordGetGaps(handle, &gap, 1), 1u);
    EXPECT_EQ(gap.start, settled.start);
    EXPECT_EQ(gap.frames, settled.frames) << "its length was settled when it was told";
}

INSTANTIATE_TEST_SUITE_P(Servers, TakeNewsTest, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
