// Drills: an input's source goes away during a capture; the server dies during a capture and during
// a playback. Nothing may crash or hang, calls answer failure, and the free calls still release.
#include "AudioTesting.h"
#include "Tone.h"

#include <thread>

namespace pelvaro::test {
namespace {

class DrillTest : public ServerTest {};

TEST_P(DrillTest, SourceUnloadedDuringACaptureEndsItRatherThanMovingOn) {
    // The recording side is freed and initialised again after the tone source is added below, so
    // the input list it takes at init already holds pelvaro_drill and InputNamed can find it.
    BASS_RecordFree();
    ASSERT_TRUE(server_.AddToneSource("pelvaro_drill", 1000));
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
    const int drill = InputNamed(DescriptionOf("pelvaro_drill"));
    ASSERT_GE(drill, 0);
    ASSERT_NE(BASS_RecordSetInput(drill, kInputOn, -1.0f), 0);

    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    // Three blocks show the capture is delivering before the source goes, so its ending can only
    // come from the removal.
    ASSERT_TRUE(log.WaitForBlocks(3));
    ASSERT_TRUE(server_.RemoveSource("pelvaro_drill"));

    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }))
        << "the capture must end with its source";
    // Blocks are counted once the channel reports stopped; any block arriving in the next 300 ms
    // would mean the capture went on from some other source.
    const std::size_t blocks = log.Blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Blocks(), blocks) << "the capture must not move to another source";
    // The removal reaches the library as a server event, so the input's index is polled until
    // GetInput answers kInputError for it.
    EXPECT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(drill, nullptr) == kInputError; }));
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0, &LogBlock, &log), 0u) << "the input that is on is gone";
    // Stopping a capture that has already ended on its own still answers success.
    EXPECT_NE(BASS_ChannelStop(handle), 0);

    // The other inputs work on.
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    // The server's sine source was never touched by the removal, so switching it on must work as
    // before.
    ASSERT_NE(BASS_RecordSetInput(sine, kInputOn, -1.0f), 0);
    CaptureLog again;
    const BassHandle next = BASS_RecordStart(96000, 2, 0, &LogBlock, &again);
    ASSERT_NE(next, 0u);
    EXPECT_TRUE(again.WaitForBlocks(3));
    EXPECT_NE(BASS_RecordFree(), 0);
}

TEST_P(DrillTest, ServerKilledDuringACapture) {
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(3));
    // Kill takes the server away while blocks are still flowing; the channel must then come to
    // rest on its own, without a stop call.
    server_.Kill();

    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
    const std::size_t blocks = log.Blocks();
    // 0.25 is a marker: a failing GetInput must leave the caller's level exactly as it was.
    float level = 0.25f;
    EXPECT_EQ(BASS_RecordGetInput(0, &level), kInputError);
    EXPECT_EQ(level, 0.25f);
    EXPECT_EQ(BASS_RecordSetInput(0, kInputOn, 0.5f), 0);
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0, &LogBlock, &log), 0u);
    // Stop, RecordFree and then a failing RecordInit together show that releasing works with no
    // server, while opening needs one.
    EXPECT_NE(BASS_ChannelStop(handle), 0);
    EXPECT_EQ(log.Blocks(), blocks);
    EXPECT_NE(BASS_RecordFree(), 0);
    EXPECT_EQ(BASS_RecordInit(kDefaultDevice), 0) << "no server to open";
}

TEST_P(DrillTest, ServerKilledDuringAPlayback) {
    const auto image = MakeToneWav(440.0, 5.0);
    const BassHandle handle = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    // The wait lets the stream actually play on the server before it dies, so the kill hits a
    // running playback.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_.Kill();

    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
    // After the loss, playing again and creating a new stream both fail, while StreamFree and Free
    // below still answer success.
    EXPECT_EQ(BASS_ChannelPlay(handle, 1), 0);
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0), 0u);
    EXPECT_NE(BASS_StreamFree(handle), 0);
    EXPECT_NE(BASS_Free(), 0);
    EXPECT_EQ(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0) << "no server to open";
}

INSTANTIATE_TEST_SUITE_P(Servers, DrillTest, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
