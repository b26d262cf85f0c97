// Inputs against a real server: names and order, which one is on, levels both ways, vanished inputs.
#include "AudioTesting.h"
#include "Tone.h"

#include <cmath>
#include <sstream>
#include <thread>

namespace pelvaro::test {
namespace {

// Each test runs against the server_ that ServerTest provides, and once for each server kind given
// to the suite below.
class InputsTest : public ServerTest {};

std::vector<std::string> LibraryInputs() {
    std::vector<std::string> names;
    // The walk runs from index 0 until BASS_RecordGetInputName answers null, so the list ends at
    // the first missing index; each name is copied into a string at once.
    for (int i = 0; const char* name = BASS_RecordGetInputName(i); ++i) names.emplace_back(name);
    return names;
}

// Captures about `seconds` from the input that is on and answers what came.
std::vector<std::int16_t> CaptureFor(double seconds) {
    CaptureLog log;
    // Captures at 96000 Hz and 2 channels; LogBlock appends each block to the local log, so the
    // capture is stopped before the log goes out of scope.
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    EXPECT_NE(handle, 0u);
    if (handle == 0) return {};
    // The cast truncates the block count: 0.5 s waits for 25 blocks.
    EXPECT_TRUE(log.WaitForBlocks(static_cast<std::size_t>(seconds * 50)));
    EXPECT_NE(BASS_ChannelStop(handle), 0);
    // The samples are copied out under the same mutex that guards them.
    std::lock_guard lock(log.mutex);
    return log.samples;
}

TEST_P(InputsTest, ListTheServersSourcesInOrderWithOnlyTheDefaultOn) {
    std::vector<std::string> expected;
    std::istringstream sources(server_.Pactl("list short sources"));
    // Each short line starts with the source's index and then its name; only the name is kept and
    // turned into its description, so the expected list keeps the server's order.
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        expected.push_back(DescriptionOf(name));
    }
    ASSERT_EQ(expected.size(), 2u) << "the private server has the sine source and the null monitor";
    EXPECT_EQ(LibraryInputs(), expected);
    // A negative index has no name.
    EXPECT_EQ(BASS_RecordGetInputName(-1), nullptr);

    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    ASSERT_GE(sine, 0);
    for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
        float level = -1.0f;
        const std::uint32_t flags = BASS_RecordGetInput(i, &level);
        ASSERT_NE(flags, kInputError);
        // Exactly one input is on: the off flag is clear for the sine source, which is the
        // default, and set for the other; both start at full level.
        EXPECT_EQ((flags & kInputOff) == 0, i == sine) << "input " << i;
        EXPECT_FLOAT_EQ(level, 1.0f);
    }
    // One past the end and -1 fail both ways: a get answers kInputError and a set answers 0.
    EXPECT_EQ(BASS_RecordGetInput(static_cast<int>(expected.size()), nullptr), kInputError);
    EXPECT_EQ(BASS_RecordGetInput(-1, nullptr), kInputError);
    EXPECT_EQ(BASS_RecordSetInput(static_cast<int>(expected.size()), kInputOff, -1.0f), 0);
    EXPECT_EQ(BASS_RecordSetInput(-1, kInputOn, -1.0f), 0);
}

TEST_P(InputsTest, LevelWrittenIsWhatTheServerReportsAndKeepsTheBalance) {
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    // Flags 0 leave the on/off state alone and write only the level: 0.5 becomes 32768, half of
    // the 65536 that a level above 1.0 gives below.
    ASSERT_NE(BASS_RecordSetInput(sine, 0, 0.5f), 0);
    EXPECT_EQ(SourceVolumes(PulseServer::kSineSource), (std::vector<long>{32768, 32768}));

    // Set 40 %/80 % on the monitor, then write 0.4; the ratio must stay.
    const int monitor = InputNamed(DescriptionOf(PulseServer::kNullMonitor));
    // 26214 and 52429 are 40 % and 80 % of 65536.
    ASSERT_TRUE(server_.PactlOk(std::string("set-source-volume ") + PulseServer::kNullMonitor +
                                " 26214 52429"));
    // The louder channel is set to 0.4 and the other keeps its ratio: 52429 becomes 26214 and
    // 26214 becomes 13107, and the tolerance of 2 allows for rounding.
    ASSERT_NE(BASS_RecordSetInput(monitor, 0, 0.4f), 0);
    const auto volumes = SourceVolumes(PulseServer::kNullMonitor);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_NEAR(volumes[0], 13107, 2);
    EXPECT_NEAR(volumes[1], 26214, 2);

    // A negative level leaves it; a level above 1.0 is 100 %.
    ASSERT_NE(BASS_RecordSetInput(sine, 0, -1.0f), 0);
    EXPECT_EQ(SourceVolumes(PulseServer::kSineSource), (std::vector<long>{32768, 32768}));
    ASSERT_NE(BASS_RecordSetInput(sine, 0, 3.0f), 0);
    EXPECT_EQ(SourceVolumes(PulseServer::kSineSource), (std::vector<long>{65536, 65536}));
}

TEST_P(InputsTest, LevelSetOnTheServerIsWhatTheLibraryReads) {
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    const int monitor = InputNamed(DescriptionOf(PulseServer::kNullMonitor));
    struct Case {
        const char* source;
        int input;
        const char* volume;
        float expected;
    };
    for (const Case& c : {Case{PulseServer::kSineSource, sine, "30%", 0.3f},
                          Case{PulseServer::kSineSource, sine, "0", 0.0f},
                          Case{PulseServer::kSineSource, sine, "150%", 1.0f},
                          Case{PulseServer::kNullMonitor, monitor, "20% 70%", 0.7f}}) {
        ASSERT_TRUE(server_.PactlOk(std::string("set-source-volume ") + c.source + " " + c.volume));
        // The library reads its own view of the server, which follows the server's events.
        float level = -1.0f;
        // The test polls for up to 2 s; level is captured by reference so the failure message
        // shows the last value read.
        EXPECT_TRUE(WaitUntil([&] {
            return BASS_RecordGetInput(c.input, &level) != kInputError && std::abs(level - c.expected) < 0.001f;
        }, std::chrono::seconds(2))) << c.source << " at " << c.volume << " reads " << level;
    }
}

TEST_P(InputsTest, SwitchingChoosesTheCaptureSourceButNotTheServerDefault) {
    const int sine = InputNamed(DescriptionOf(PulseServer::kSineSource));
    const int monitor = InputNamed(DescriptionOf(PulseServer::kNullMonitor));
    // Switching the monitor on turns the sine source off, but the server's default source stays
    // the sine source.
    ASSERT_NE(BASS_RecordSetInput(monitor, kInputOn, -1.0f), 0);
    EXPECT_EQ(BASS_RecordGetInput(monitor, nullptr) & kInputOff, 0u);
    EXPECT_EQ(BASS_RecordGetInput(sine, nullptr) & kInputOff, kInputOff) << "only one input is on";
    EXPECT_EQ(server_.Pactl("get-default-source"), std::string(PulseServer::kSineSource) + "\n");

    // Nothing plays into the null sink: its monitor gives silence, the sine source a tone.
    const auto silent = CaptureFor(0.5);
    ASSERT_FALSE(silent.empty());
    // The frame count is half the sample count because the two channels are interleaved; the RMS
    // is taken on channel 0.
    EXPECT_LT(Rms(silent.data(), silent.size() / 2, 2, 0), 0.001);
    ASSERT_NE(BASS_RecordSetInput(sine, kInputOn, -1.0f), 0);
    const auto tone = CaptureFor(0.5);
    ASSERT_FALSE(tone.empty());
    EXPECT_GT(Rms(tone.data(), tone.size() / 2, 2, 0), 0.05);

    // With every input off there is nothing to capture from.
    ASSERT_NE(BASS_RecordSetInput(sine, kInputOff, -1.0f), 0);
    EXPECT_EQ(BASS_RecordGetInput(sine, nullptr) & kInputOff, kInputOff);
    CaptureLog log;
    // With no input on, the start answers 0 instead of a handle.
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0, &LogBlock, &log), 0u);
}

TEST_P(InputsTest, AnInputWhoseSourceVanishedFailsButKeepsItsName) {
    // The library is freed before pelvaro_extra is added and initialised after it, so its first
    // list already holds the new source.
    BASS_RecordFree();
    ASSERT_TRUE(server_.AddToneSource("pelvaro_extra", 880));
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
    const std::string description = DescriptionOf("pelvaro_extra");
    const int extra = InputNamed(description);
    ASSERT_GE(extra, 0);
    ASSERT_NE(BASS_RecordGetInput(extra, nullptr), kInputError);

    ASSERT_TRUE(server_.RemoveSource("pelvaro_extra"));
    // The removal reaches the library through the server's events, so the test polls until the
    // input reads as an error.
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetInput(extra, nullptr) == kInputError; }));
    float level = 0.25f;
    EXPECT_EQ(BASS_RecordGetInput(extra, &level), kInputError);
    // A failed read leaves the caller's level as it was.
    EXPECT_EQ(level, 0.25f);
    EXPECT_EQ(BASS_RecordSetInput(extra, kInputOn, 0.5f), 0);
    EXPECT_EQ(BASS_RecordGetInputName(extra), description) << "names stay until the list is taken again";
    // The sine source's input still works after the other source is gone.
    EXPECT_NE(BASS_RecordGetInput(InputNamed(DescriptionOf(PulseServer::kSineSource)), nullptr),
              kInputError);
}

INSTANTIATE_TEST_SUITE_P(Servers, InputsTest, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
