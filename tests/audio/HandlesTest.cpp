// Zero, released, unknown and wrong-kind handles given to every function that takes one.
#include "AudioTesting.h"
#include "Tone.h"

namespace pelvaro::test {
namespace {

// A running capture and a stream over a two-second tone.
class HandlesTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        capture_ = BASS_RecordStart(96000, 2, 0, &LogBlock, &log_);
        stream_ = BASS_StreamCreateFile(1, image_.data(), 0, image_.size(), 0);
        ASSERT_NE(capture_, 0u);
        ASSERT_NE(stream_, 0u);
    }

    const std::vector<std::uint8_t> image_ = MakeToneWav(440.0, 2.0);
    CaptureLog log_;
    BassHandle capture_ = 0;
    BassHandle stream_ = 0;
};

// Every handle-taking function refuses `handle` and changes nothing.
void ExpectRefused(BassHandle handle, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped);
    EXPECT_EQ(BASS_ChannelPlay(handle, 1), 0);
    EXPECT_EQ(BASS_ChannelPlay(handle, 0), 0);
    EXPECT_EQ(BASS_ChannelStop(handle), 0);
    EXPECT_EQ(BASS_StreamFree(handle), 0);
}

TEST_P(HandlesTest, ZeroReleasedAndUnknownHandlesAreRefusedWithoutHarm) {
    const BassHandle capture = capture_, stream = stream_;
    const auto& image = image_;
    ASSERT_NE(BASS_ChannelPlay(stream, 1), 0);

    ExpectRefused(0, "zero");
    ExpectRefused(std::max(capture, stream) + 1000, "unknown");
    ExpectRefused(0xFFFFFFFFu, "largest");

    // Channels that were never touched by the refusals still run.
    EXPECT_EQ(BASS_ChannelIsActive(capture), kChannelRunning);
    EXPECT_EQ(BASS_ChannelIsActive(stream), kChannelRunning);

    // A capture is no stream: the stream functions refuse it and leave it running.
    EXPECT_EQ(BASS_StreamFree(capture), 0);
    EXPECT_EQ(BASS_ChannelPlay(capture, 1), 0);
    EXPECT_EQ(BASS_ChannelIsActive(capture), kChannelRunning);

    ASSERT_NE(BASS_ChannelStop(capture), 0);
    ASSERT_NE(BASS_StreamFree(stream), 0);
    ExpectRefused(capture, "released capture");
    ExpectRefused(stream, "released stream");

    // New handles never repeat a released one.
    const BassHandle next = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(next, 0u);
    EXPECT_NE(next, capture);
    EXPECT_NE(next, stream);
}

TEST_P(HandlesTest, TheFreeCallsReleaseTheirChannelsHandles) {
    const BassHandle capture = capture_, stream = stream_;

    ASSERT_NE(BASS_RecordFree(), 0);
    ExpectRefused(capture, "capture after BASS_RecordFree");
    EXPECT_NE(BASS_ChannelPlay(stream, 1), 0) << "the output side is not touched by BASS_RecordFree";

    ASSERT_NE(BASS_Free(), 0);
    ExpectRefused(stream, "stream after BASS_Free");
    EXPECT_EQ(BASS_RecordFree(), 0);
    EXPECT_EQ(BASS_Free(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, HandlesTest, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
