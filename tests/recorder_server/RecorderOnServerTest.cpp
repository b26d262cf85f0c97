// Drills for the recorder on the real audio library and a private sound server: the size limit, the
// server or the input going away mid-recording, and tearing down during capture and playback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Bass.h"
#include "PulseServer.h"
#include "Recorder.h"
#include "ServerKinds.h"
#include "TestHooks.h"
#include "Tone.h"

using pelvaro::test::KindName;
using pelvaro::test::PulseServer;
using pelvaro::test::ServerKind;
using pelvaro::test::ServerKindName;
using pelvaro::test::ServerKinds;
using namespace std::chrono_literals;

namespace {

std::uint32_t Field32(const std::uint8_t* image, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, image + offset, 4);
    return v;
}

// Waits until `done` holds or `limit` passes; answers whether it held.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A fresh folder for saved files, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelvaro-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The sizes in the header agree with the image, and the samples are whole frames.
void ExpectFinished(const recorder::WaveImage& image) {
    ASSERT_GE(image.Size(), 44u);
    EXPECT_EQ(Field32(image.Data(), 4), image.Size() - 8);
    EXPECT_EQ(Field32(image.Data(), 40), image.Size() - 44);
    EXPECT_EQ((image.Size() - 44) % 4, 0u);
    EXPECT_EQ(image.Position(), 0u);
}

// The parameter is the server kind, or a tuple that begins with it.
template <typename Param>
class RecorderOnServerOf : public ::testing::TestWithParam<Param> {
protected:
    RecorderOnServerOf() : server_(pelvaro::test::KindOf(this->GetParam())) {}

    void SetUp() override {
        PELVARO_NEED_SERVER(server_.Kind());
        // An input that goes for good ends its capture a second later, not after the library's wait.
        pelvaro::audio::SetResumeWaitForTesting(std::chrono::seconds(1));
        ASSERT_TRUE(server_.Start()) << "the private server did not come up:\n" << server_.Logs();
        ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
        ASSERT_NE(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0);
        selected_ = FindDefaultInput();
        ASSERT_GE(selected_, 0);
    }
    void TearDown() override {
        BASS_RecordFree();
        BASS_Free();
    }

    static int FindDefaultInput() {
        for (int i = 0; BASS_RecordGetInputName(i) != nullptr; ++i) {
            float level = 0;
            if ((BASS_RecordGetInput(i, &level) & kInputOff) == 0) return i;
        }
        return -1;
    }

    PulseServer server_;
    int selected_ = -1;
};

class RecorderOnServer : public RecorderOnServerOf<ServerKind> {};

TEST_P(RecorderOnServer, CaptureAtTheSizeLimitEndsCleanlyAndIsFinishedByTheRecordCommand) {
    // A quarter second of room.
    recorder::WaveImage image(44 + 96000);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(selected_), recorder::StartOutcome::Started);
    ASSERT_TRUE(WaitFor([] { return BASS_ChannelIsActive(recorder::RecChannel) == kChannelStopped; }, 10s))
        << "the capture ends by itself at the limit";
    EXPECT_EQ(image.Size(), 44u + 96000u);
    ASSERT_TRUE(rec.RecordCommandStops());
    EXPECT_EQ(rec.StopRecording(), recorder::StopOutcome::Playable);
    ExpectFinished(image);
    EXPECT_FALSE(rec.RecordCommandStops());
}

enum class Loss { ServerKilled, InputUnloaded };

class LossTest : public RecorderOnServerOf<std::tuple<ServerKind, Loss>> {
protected:
    Loss Param() const { return std::get<1>(GetParam()); }
};

TEST_P(LossTest, RecordingSurvivesAndIsSavedWithEveryFrameThatArrived) {
    recorder::WaveImage image;
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(selected_), recorder::StartOutcome::Started);
    // The image belongs to the capture thread while it runs: only time tells how much has arrived.
    std::this_thread::sleep_for(1s);

    if (Param() == Loss::ServerKilled) {
        server_.Kill();
    } else {
        ASSERT_TRUE(server_.RemoveSource(PulseServer::kSineSource));
    }
    ASSERT_TRUE(WaitFor([] { return BASS_ChannelIsActive(recorder::RecChannel) == kChannelStopped; }, 10s));
    const std::uint64_t arrived = image.Size();
    EXPECT_GT(arrived, 44u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(image.Size(), arrived) << "nothing arrives after the capture ended";

    ASSERT_TRUE(rec.RecordCommandStops());
    rec.StopRecording();
    ExpectFinished(image);
    EXPECT_EQ(image.Size(), arrived);
    EXPECT_TRUE(rec.Commands().saveEnabled);

    TempFolder folder;
    const std::string path = folder.File("verloren.wav");
    const recorder::SaveResult saved = rec.Save(path);
    ASSERT_TRUE(saved.ok) << saved.error;
    const auto samples = pelvaro::test::ReadWavFile(path);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->channels, 2u);
    EXPECT_EQ(samples->rate, 96000u);
    EXPECT_EQ(samples->Frames(), (arrived - 44) / 4);
}

INSTANTIATE_TEST_SUITE_P(Drills, LossTest,
                         ::testing::Combine(ServerKinds(),
                                            ::testing::Values(Loss::ServerKilled, Loss::InputUnloaded)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param) == Loss::ServerKilled
                                                    ? "ServerKilled_"
                                                    : "InputUnloaded_") +
                                    KindName(std::get<0>(info.param));
                         });

TEST_P(RecorderOnServer, ServerKilledDuringPlaybackLeavesTheRecordingSavable) {
    recorder::WaveImage image;
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(selected_), recorder::StartOutcome::Started);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(rec.StopRecording(), recorder::StopOutcome::Playable);
    ASSERT_GT(image.Size(), 44u + 384000u);
    rec.Play();
    std::this_thread::sleep_for(200ms);
    server_.Kill();
    ASSERT_TRUE(WaitFor([] { return BASS_ChannelIsActive(recorder::PlayChannel) == kChannelStopped; }, 10s));
    rec.Play();  // answers failure, harmlessly

    TempFolder folder;
    const std::string path = folder.File("gespielt.wav");
    ASSERT_TRUE(rec.Save(path).ok);
    const auto samples = pelvaro::test::ReadWavFile(path);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->Frames(), (image.Size() - 44) / 4);
}

// Shutting down in the window's order (recording side, output side, then the image) while a capture
// or a playback runs, many times over: the sanitizer builds catch a late callback or a late read.
TEST_P(RecorderOnServer, ShutdownDuringCaptureAndPlaybackRepeatedly) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto image = std::make_unique<recorder::WaveImage>();
        auto rec = std::make_unique<recorder::Recorder>(*image);
        ASSERT_EQ(rec->StartRecording(selected_), recorder::StartOutcome::Started);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 5 * 10));
        if (round % 2 == 1) {
            rec->StopRecording();
            rec->Play();
            std::this_thread::sleep_for(20ms);
        }
        BASS_RecordFree();
        BASS_Free();
        rec.reset();
        image.reset();
        ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
        ASSERT_NE(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0);
        selected_ = FindDefaultInput();
        ASSERT_GE(selected_, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderOnServer, ServerKinds(), ServerKindName);

}  // namespace
