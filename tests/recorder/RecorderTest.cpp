// The recorder's logic against the scripted audio library: levels and the capture at the size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Inputs.h"
#include "Recorder.h"
#include "ScriptedBass.h"

namespace {

struct PercentCase {
    float level;
    int percent;
};

class PercentTest : public ::testing::TestWithParam<PercentCase> {};

// Each level is scaled by 100. Halves go to the even neighbour: 12.5 → 12, 37.5 → 38, 62.5 → 62.
// Results stay within 0 to 100, so 1.7 gives 100 and −0.2 gives 0.
TEST_P(PercentTest, RoundsHalvesToEvenAndClamps) {
    EXPECT_EQ(recorder::PercentFromLevel(GetParam().level), GetParam().percent);
}

INSTANTIATE_TEST_SUITE_P(Levels, PercentTest,
                         ::testing::Values(PercentCase{0.0f, 0}, PercentCase{0.125f, 12}, PercentCase{0.375f, 38},
                                           PercentCase{0.625f, 62}, PercentCase{0.1f, 10}, PercentCase{0.7f, 70},
                                           PercentCase{0.994f, 99}, PercentCase{1.0f, 100},
                                           PercentCase{1.7f, 100}, PercentCase{-0.2f, 0}));

TEST(PercentLabel, IsNumberBlankPercent) {
    EXPECT_EQ(recorder::PercentLabel(75), "75 %");
    EXPECT_EQ(recorder::PercentLabel(0), "0 %");
}

// memcpy reads the field at any offset without an aligned load. The four bytes are taken in host
// order.
std::uint32_t Field32(const std::uint8_t* image, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, image + offset, 4);
    return v;
}

TEST(CaptureAtLimit, StoresWholeFramesThatFitThenEndsAndFinishesCleanly) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    scripted::Reset(script);
    // Room for 10 frames of samples after the header.
    recorder::WaveImage image(44 + 40);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);

    const std::vector<std::uint8_t> block(24, 0x5A);  // 6 frames
    // The first 6 frames (24 bytes) fit within the 10.
    EXPECT_TRUE(scripted::Deliver(block.data(), 24));
    // Only 16 bytes of room remain, so 4 whole frames of the 24-byte block are stored and the
    // capture stops.
    EXPECT_FALSE(scripted::Deliver(block.data(), 24)) << "the block that does not fit ends the capture";
    EXPECT_FALSE(scripted::CaptureRunning());
    EXPECT_EQ(image.Size(), 44u + 40u) << "the 4 frames that fit are kept";

    ASSERT_TRUE(rec.CaptureEndedByItself());
    EXPECT_EQ(rec.CaptureEndCause(), recorder::EndCause::LimitReached);
    ASSERT_TRUE(rec.RecordCommandStops()) << "the record command finishes the ended capture";
    EXPECT_EQ(rec.StopRecording(), recorder::StopOutcome::Playable);
    // The RIFF size is the image size less 8: 84 − 8 = 76.
    EXPECT_EQ(Field32(image.Data(), 4), 76u);
    // The data size is the image size less the 44-byte header.
    EXPECT_EQ(Field32(image.Data(), 40), 40u);
    EXPECT_EQ(rec.Commands().saveEnabled, true);
    EXPECT_FALSE(rec.RecordCommandStops());
}

TEST(CaptureAtLimit, TheLargestImageEndsTheCaptureWithItsSizeFieldsFull) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    // The double would copy a playable image of 4 GiB; the finished image is what is looked at here.
    script.streamHandle = 0;
    scripted::Reset(script);
    recorder::WaveImage image;
    // The test needs the full limit to reach the last frames, so it is skipped when a smaller
    // image was granted.
    if (image.Limit() != recorder::kMaxImageBytes) GTEST_SKIP() << "the system refused the whole range";
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    // A recording that has grown to two frames short of the end; the samples before are never
    // touched and cost no memory.
    const std::vector<std::uint8_t> block(24, 0x33);
    // This jumps straight to 12 bytes before the limit, so the image never has to fill everything
    // before it.
    image.SetPosition(recorder::kMaxImageBytes - 12);
    ASSERT_TRUE(image.Write(block.data(), 4));
    // After the 4 bytes written, 8 bytes of room remain: 2 frames of the 24-byte block are stored
    // and the rest is refused.
    EXPECT_FALSE(scripted::Deliver(block.data(), 24));
    EXPECT_FALSE(scripted::CaptureRunning());
    ASSERT_EQ(image.Size(), 4294967292u);

    EXPECT_EQ(rec.StopRecording(), recorder::StopOutcome::NotPlayable);
    // 4294967292 − 8. Both size fields still fit in 32 bits.
    EXPECT_EQ(Field32(image.Data(), 4), 4294967284u);
    // 4294967292 − 44.
    EXPECT_EQ(Field32(image.Data(), 40), 4294967248u);
    image.Clear();
}

TEST(SaveRunning, NoRecordingStartsAndTheCommandsComeBackAfterwards) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    scripted::Reset(script);
    recorder::WaveImage image(1u << 20);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    const std::vector<std::uint8_t> block(400, 0x21);
    ASSERT_TRUE(scripted::Deliver(block.data(), 400));
    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::Playable);
    const recorder::CommandStates recorded = rec.Commands();

    rec.BeginSave();
    EXPECT_TRUE(rec.Saving());
    EXPECT_FALSE(rec.Commands().recordEnabled);
    EXPECT_FALSE(rec.Commands().saveEnabled);
    scripted::ForgetCalls();
    // Busy is returned before any library call, as the empty call list shows next.
    EXPECT_EQ(rec.StartRecording(0), recorder::StartOutcome::Busy);
    EXPECT_TRUE(scripted::Calls().empty()) << "neither the stream nor the image is touched";
    // 44 + 400 bytes, unchanged by the refused start.
    EXPECT_EQ(image.Size(), 444u);

    rec.EndSave();
    EXPECT_FALSE(rec.Saving());
    EXPECT_TRUE(rec.Commands().recordEnabled);
    EXPECT_TRUE(rec.Commands().saveEnabled);
    // Ending the save restores play to the state it had before the save began.
    EXPECT_EQ(rec.Commands().playEnabled, recorded.playEnabled);
    EXPECT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
}

using Places = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Turns each gap into a (start, frames) pair so whole lists can be compared with EXPECT_EQ.
Places PlacesOf(const std::vector<BassGap>& gaps) {
    Places places;
    for (const BassGap& gap : gaps) places.emplace_back(gap.start, gap.frames);
    return places;
}

TEST(Gaps, EveryGapTheImageHoldsCutAtItsEndAndForgottenAtTheNextStart) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    scripted::Reset(script);
    recorder::WaveImage image(1u << 20);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    const std::vector<std::uint8_t> block(400, 0x21);  // 100 frames
    ASSERT_TRUE(scripted::Deliver(block.data(), 400));
    const std::vector<BassGap> inside = {{0, 3}, {10, 20}, {40, 1}, {50, 5}, {60, 5}, {70, 5}, {80, 5}};
    for (const BassGap& gap : inside) scripted::AddGap(gap.start, gap.frames);
    scripted::AddGap(90, 30);   // runs past the end
    scripted::AddGap(95, 0);    // nothing
    scripted::AddGap(100, 50);  // after the end
    EXPECT_TRUE(rec.Gaps().empty()) << "asked only once the recording is finished";

    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::Playable);
    Places expected = PlacesOf(inside);
    // The recording holds 100 frames. The gap at 90 is cut to 10 frames, the empty gap is dropped,
    // and the gap starting at frame 100 lies outside the recording and is dropped too.
    expected.emplace_back(90, 10);
    EXPECT_EQ(PlacesOf(rec.Gaps()), expected);

    // Starting again discards the gaps of the finished take.
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    EXPECT_TRUE(rec.Gaps().empty());
    ASSERT_TRUE(scripted::Deliver(block.data(), 400));
    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::Playable);
    EXPECT_TRUE(rec.Gaps().empty()) << "the new capture has none";
}

TEST(CaptureAtLimit, NoCallbackTargetWithoutRecording) {
    const std::uint8_t block[8] = {};
    // With a null last argument, the store returns 0 for the delivered block.
    EXPECT_EQ(recorder::StoreRecordedData(1, block, sizeof block, nullptr), 0);
}

// A stop that could not make a playback stream tries again only once the library reports a change
// or a reconnect, and from the first success on the take plays as after a good stop.
TEST(PlaybackAfterAll, StreamIsTriedAgainAfterEachReportedChangeUntilItIsMade) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    script.streamHandle = 0;
    scripted::Reset(script);
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);  // the counts are kept from here on
    recorder::WaveImage image(44 + 400);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    const std::vector<std::uint8_t> block(40, 0x11);
    ASSERT_TRUE(scripted::Deliver(block.data(), 40));
    EXPECT_FALSE(rec.RetryPlayback()) << "nothing to retry while recording";
    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::NotPlayable);
    // Counts stream creation attempts across the whole test. The stop made the first one.
    const auto tries = [] { return scripted::CallsOf("BASS_StreamCreateFile").size(); };
    ASSERT_EQ(tries(), 1u);

    EXPECT_FALSE(rec.RetryPlayback()) << "nothing reported since the stop";
    EXPECT_EQ(tries(), 1u);
    scripted::RaiseChange();
    EXPECT_FALSE(rec.RetryPlayback()) << "still no output";
    EXPECT_EQ(tries(), 2u);
    // While the stream is missing, save stays on but play and the sources stay off.
    EXPECT_FALSE(rec.Commands().playEnabled);
    EXPECT_TRUE(rec.Commands().saveEnabled);
    EXPECT_FALSE(rec.Commands().sourcesEnabled);

    // A reconnect alone is reason enough.
    scripted::Current().streamHandle = 200;
    // A higher connect count alone triggers a retry, with no change raised.
    ++scripted::Current().connects;
    EXPECT_TRUE(rec.RetryPlayback());
    EXPECT_EQ(tries(), 3u);
    EXPECT_EQ(recorder::PlayChannel, 200u);
    EXPECT_TRUE(rec.Commands().playEnabled);
    EXPECT_TRUE(rec.Commands().saveEnabled);
    EXPECT_TRUE(rec.Commands().sourcesEnabled);
    scripted::RaiseChange();
    // Once a stream exists, a reported change causes no further attempt, as the count staying at 3
    // shows.
    EXPECT_FALSE(rec.RetryPlayback()) << "the stream is there";
    EXPECT_EQ(tries(), 3u);
}

// A recording that cannot even start clears the image: no stream may be made over it afterwards.
TEST(PlaybackAfterAll, FailedNewRecordingForgetsTheMissingStream) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    script.streamHandle = 0;
    scripted::Reset(script);
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
    recorder::WaveImage image(44 + 400);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Started);
    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::NotPlayable);
    scripted::Current().recordHandle = 0;
    // The failed start clears the image that was waiting for a stream.
    ASSERT_EQ(rec.StartRecording(0), recorder::StartOutcome::Failed);
    scripted::Current().streamHandle = 200;
    scripted::RaiseChange();
    EXPECT_FALSE(rec.RetryPlayback()) << "the take it was for is gone";
    // Only the stop's own attempt was ever made; the later change caused none.
    EXPECT_EQ(scripted::CallsOf("BASS_StreamCreateFile").size(), 1u);
    EXPECT_FALSE(rec.Commands().playEnabled);
}

}  // namespace
