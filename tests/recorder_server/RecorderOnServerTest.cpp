// Drills for the recorder on the real audio library and a private sound server: the size limit, the
// server or the input going away mid-recording, and tearing down during capture and playback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Bass.h"
#include "PulseServer.h"
#include "Recorder.h"
#include "TakeFileBacking.h"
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

// A take given back at the start, then cut to nothing by another program while it plays: the playback
// reads the lost pages as silence and ends, the program lives, and a save refuses the zeros.
TEST_P(RecorderOnServer, ATakeFileCutWhileItPlaysPlaysToItsEndAndIsNotSavedAsSilence) {
    TempFolder takes;
    const std::uint32_t dataBytes = 2 * 384000;
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    header.dataSize = dataBytes;
    header.riffSize = 36 + dataBytes;
    std::vector<std::uint8_t> left(sizeof header + dataBytes + 8192, 0x35);
    std::memcpy(left.data(), &header, sizeof header);
    const std::string takePath = takes.File("take-1700000000000-00000001.wav");
    {
        const int fd = open(takePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, left.data(), left.size()), static_cast<ssize_t>(left.size()));
        close(fd);
    }
    recorder::WaveImage image(recorder::kMaxImageBytes, "", takes.File(""));
    recorder::Recorder rec(image);
    ASSERT_TRUE(rec.TakeOverLeftTake().has_value());
    ASSERT_TRUE(rec.Commands().playEnabled);
    rec.Play();
    ASSERT_EQ(truncate(takePath.c_str(), 0), 0);
    ASSERT_TRUE(WaitFor([] { return BASS_ChannelIsActive(recorder::PlayChannel) == kChannelStopped; }, 30s))
        << "the playback plays on to its end";
    EXPECT_TRUE(rec.PagesLost());
    EXPECT_EQ(rec.TakeFault(), recorder::StorageFault::FileCut);

    TempFolder saves;
    const recorder::SaveResult saved = rec.Save(saves.File("gekuerzt.wav"));
    EXPECT_FALSE(saved.ok);
    EXPECT_TRUE(saved.unreadable) << saved.error;
    EXPECT_FALSE(std::filesystem::exists(saves.File("gekuerzt.wav")));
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

// A pipe source of its own at the capture's rate, fed in real time by a thread of the test: a tone
// at half scale on the left and, on the right, a stamp of the feed's frame (its frame count in steps
// of 1024, always below half scale), so the take's first frame tells where in the feed it began.
// On request it writes a burst at full scale on both sides, at the top or at the bottom of the range.
class BurstSource {
public:
    static constexpr const char* kName = "pelvaro_bursts";
    static constexpr const char* kDescription = "Stoesse";
    static constexpr std::int64_t kRate = 96000;
    static constexpr std::int64_t kBurstFrames = 4800;  // 50 ms
    static constexpr int kStampShift = 10;

    explicit BurstSource(const PulseServer& server) : server_(server), fifo_(server.Folder() + "/bursts.fifo") {}
    ~BurstSource() {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        if (out_ >= 0) close(out_);
        if (!module_.empty()) server_.PactlOk("unload-module " + module_);
    }

    bool Load() {
        module_ = server_.Pactl(std::string("load-module module-pipe-source source_name=") + kName + " file=" + fifo_ +
                                " format=s16le rate=96000 channels=2 source_properties=device.description=" +
                                kDescription);
        while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
        if (module_.empty()) return false;
        // Not blocking: the feeder must be able to stop while a server does not read.
        out_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (out_ < 0) return false;
        // Room for a whole fragment of the server's graph and the lead beside it: a server that reads
        // a fragment at once (PipeWire's quantum follows the fragment a capture asks for) finds it there.
        fcntl(out_, F_SETPIPE_SZ, 1 << 19);
        feeder_ = std::thread(&BurstSource::Feed, this);
        return pelvaro::test::WaitUntil([&] { return server_.HasSource(kName); }) &&
               server_.PactlOk(std::string("set-source-volume ") + kName + " 100%");
    }

    // Asks for a burst of `level` at the next frame written; answers the feed frame it begins at.
    std::int64_t Burst(std::int16_t level) {
        burstLevel_ = level;
        burstAt_ = -1;
        burstWanted_ = true;
        pelvaro::test::WaitUntil([&] { return burstAt_.load() >= 0; });
        return burstAt_.load();
    }

    // Whether the feed went on without skipping ahead between feed frames `from` and `to`.
    bool FedWithoutSkip(std::int64_t from, std::int64_t to) const {
        const std::lock_guard lock(skipsMutex_);
        for (const auto& [skipFrom, skipTo] : skips_)
            if (skipFrom < to && skipTo > from) return false;
        return true;
    }

    // The feed frame of a take's frame `index` whose right channel holds `stamp`.
    static std::int64_t FeedFrameOf(std::int16_t stamp, std::int64_t index) {
        return (std::int64_t{stamp} << kStampShift) + (1 << kStampShift) / 2 - index;
    }

private:
    void Feed() {
        constexpr std::int64_t kChunk = 960;  // 10 ms
        constexpr std::int64_t kLead = 38400;  // 400 ms ahead of the clock
        const auto start = std::chrono::steady_clock::now();
        std::int64_t written = 0;
        std::int64_t burstLeft = 0;
        std::vector<std::int16_t> chunk(kChunk * 2);
        while (!stop_) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            const std::int64_t due = elapsed.count() * kRate / 1'000'000 + kLead;
            // While nobody records a server may stop reading: the feed goes on from now.
            if (due - written > 2 * kLead) {
                const std::lock_guard lock(skipsMutex_);
                skips_.push_back({written, due - kLead});
                written = due - kLead;
            }
            while (written < due && !stop_) {
                if (burstWanted_.exchange(false)) {
                    burstLeft = kBurstFrames;
                    burstAt_ = written;
                }
                for (std::int64_t i = 0; i < kChunk; ++i, --burstLeft) {
                    const std::int64_t n = written + i;
                    const bool burst = burstLeft > 0;
                    chunk[i * 2] = burst ? burstLevel_.load()
                                         : static_cast<std::int16_t>(std::lround(
                                               16384.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n % kRate) / kRate)));
                    chunk[i * 2 + 1] = burst ? burstLevel_.load() : static_cast<std::int16_t>((n >> kStampShift) & 0x3FFF);
                }
                if (!WriteAll(chunk.data(), chunk.size() * 2)) return;
                written += kChunk;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    bool WriteAll(const void* data, std::size_t bytes) {
        const auto* at = static_cast<const char*>(data);
        while (bytes > 0) {
            if (stop_) return false;
            const ssize_t n = write(out_, at, bytes);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (errno == EAGAIN) std::this_thread::sleep_for(1ms);
                continue;
            }
            if (n <= 0) return false;
            at += n;
            bytes -= static_cast<std::size_t>(n);
        }
        return true;
    }

    const PulseServer& server_;
    const std::string fifo_;
    std::string module_;
    int out_ = -1;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> burstWanted_{false};
    std::atomic<std::int64_t> burstAt_{-1};
    std::atomic<std::int16_t> burstLevel_{32767};
    mutable std::mutex skipsMutex_;
    std::vector<std::pair<std::int64_t, std::int64_t>> skips_;  // feed frames skipped, [from, to)
};

// Waits until the library has followed a change on the server.
bool ChangeSeenAfter(std::uint32_t before) {
    return WaitFor([before] { return BASS_RecordGetChanges() != before; }, 15s);
}

// On PipeWire the graph runs at the capture's rate, so the samples come through unchanged.
void ForceRate(const PulseServer& server) {
    if (server.Kind() != ServerKind::PipeWire) return;
    const std::string runtime = "'" + server.Folder() + "/runtime'";
    const std::string command = "env -u PIPEWIRE_REMOTE XDG_RUNTIME_DIR=" + runtime + " PIPEWIRE_RUNTIME_DIR=" +
                                runtime + " pw-metadata -n settings 0 clock.force-rate 96000 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_P(RecorderOnServer, ClippedPlacesAndAMutedInputAreFoundInTheTake) {
    ForceRate(server_);
    BurstSource source(server_);
    ASSERT_TRUE(source.Load()) << server_.Logs();
    int input = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            const int count = BASS_RecordTakeInputs();
            for (int i = 0; i < count; ++i)
                if (std::strcmp(BASS_RecordGetInputName(i), BurstSource::kDescription) == 0) input = i;
            return input >= 0;
        },
        15s));
    ASSERT_NE(BASS_RecordSetInput(input, kInputOn, -1.0f), 0);

    recorder::WaveImage image;
    recorder::Recorder rec(image);

    // Two bursts more than a second apart, one at each end of the range: two places, where the feed
    // put them.
    ASSERT_EQ(rec.StartRecording(input), recorder::StartOutcome::Started);
    std::this_thread::sleep_for(700ms);
    const std::int64_t first = source.Burst(32767);
    std::this_thread::sleep_for(1500ms);
    const std::int64_t second = source.Burst(-32768);
    std::this_thread::sleep_for(1s);
    rec.StopRecording();
    {
        const auto* samples = reinterpret_cast<const std::int16_t*>(image.Data() + 44);
        const std::int64_t frames = static_cast<std::int64_t>((image.Size() - 44) / 4);
        // Read 0.3 s in, before the first burst: what a resumed source first hands on may be older.
        const std::int64_t stamped = 3 * BurstSource::kRate / 10;
        ASSERT_GT(frames, stamped);
        const std::int64_t takeStart = BurstSource::FeedFrameOf(samples[stamped * 2 + 1], stamped);
        const recorder::ClipSummary& clips = rec.Clips();
        ASSERT_EQ(clips.places, 2u) << "the first at " << clips.first[0].start << ", " << clips.first[0].frames
                                    << " frames; the bursts at " << first - takeStart << " and "
                                    << second - takeStart;
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const std::int64_t expected = (i == 0 ? first : second) - takeStart;
            EXPECT_NEAR(static_cast<double>(clips.first[i].start), static_cast<double>(expected), 0.2 * 96000);
            EXPECT_EQ(clips.first[i].frames, static_cast<std::uint64_t>(BurstSource::kBurstFrames));
        }
        EXPECT_FALSE(clips.Silent());
        EXPECT_FALSE(rec.InputMuted());
    }

    // A second's take with the source muted on the server, or not.
    const auto takeWithMute = [&](bool mute) {
        const std::uint32_t before = BASS_RecordGetChanges();
        ASSERT_TRUE(server_.PactlOk(std::string("set-source-mute ") + BurstSource::kName + (mute ? " 1" : " 0")));
        ASSERT_TRUE(ChangeSeenAfter(before));
        ASSERT_EQ(rec.StartRecording(input), recorder::StartOutcome::Started);
        std::this_thread::sleep_for(1s);
        rec.StopRecording();
        ASSERT_GT(image.Size(), 44u + 96000u);
    };

    // Muted: the take is silent, and the input was muted.
    takeWithMute(true);
    EXPECT_TRUE(rec.Clips().Silent());
    EXPECT_EQ(rec.Clips().places, 0u);
    EXPECT_TRUE(rec.InputMuted());

    // Unmuted again: nothing to tell.
    takeWithMute(false);
    EXPECT_FALSE(rec.Clips().Silent());
    EXPECT_EQ(rec.Clips().places, 0u);
    EXPECT_FALSE(rec.InputMuted());
    EXPECT_TRUE(rec.Gaps().empty());

    // Muted for a while during the take, as the capture reads: not silent, but the input was muted.
    ASSERT_EQ(rec.StartRecording(input), recorder::StartOutcome::Started);
    std::this_thread::sleep_for(500ms);
    for (const char* mute : {" 1", " 0"}) {
        const std::uint32_t before = BASS_RecordGetChanges();
        ASSERT_TRUE(server_.PactlOk(std::string("set-source-mute ") + BurstSource::kName + mute));
        ASSERT_TRUE(ChangeSeenAfter(before));
    }
    std::this_thread::sleep_for(500ms);
    rec.StopRecording();
    EXPECT_FALSE(rec.Clips().Silent());
    EXPECT_TRUE(rec.InputMuted());
}

// A one-channel microphone on the first input of a stereo interface: sound on the left, digital
// silence on the right, played into a sink of its own whose monitor is recorded.
TEST_P(RecorderOnServer, ASourceWhoseRightChannelIsDigitalSilenceIsToldAsLeftOnly) {
    ASSERT_TRUE(server_.PactlOk("load-module module-null-sink sink_name=pelvaro_left "
                                "sink_properties=device.description=Linksmikrofon"));
    ASSERT_TRUE(server_.PactlOk("set-default-sink pelvaro_left"));
    int input = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            const int count = BASS_RecordTakeInputs();
            for (int i = 0; i < count; ++i)
                if (std::strstr(BASS_RecordGetInputName(i), "Linksmikrofon") != nullptr) input = i;
            return input >= 0;
        },
        15s));
    ASSERT_NE(BASS_RecordSetInput(input, kInputOn, -1.0f), 0);

    TempFolder folder;
    const std::string path = folder.File("links.wav");
    {
        std::vector<std::uint8_t> wav = pelvaro::test::MakeToneWav(440.0, 4.0, 48000, 2);
        for (std::size_t at = 44 + 2; at + 1 < wav.size(); at += 4) wav[at] = wav[at + 1] = 0;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), file), wav.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    std::thread player([&] { server_.PlayFile(path); });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{player};
    // The tone plays once the sink runs with it.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string sinks = server_.Pactl("list short sinks");
            const std::size_t line = sinks.find("pelvaro_left");
            return line != std::string::npos && sinks.substr(line, sinks.find('\n', line) - line).find("RUNNING") !=
                                                    std::string::npos;
        },
        15s))
        << server_.Pactl("list short sinks");

    recorder::WaveImage image;
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(input), recorder::StartOutcome::Started);
    std::this_thread::sleep_for(1500ms);
    rec.StopRecording();
    EXPECT_TRUE(rec.Clips().heard) << server_.Pactl("list short sink-inputs");
    EXPECT_EQ(rec.Clips().OnlySide(), recorder::ClipSummary::Side::Left);
}

// A take that crosses 4 GiB: the seam begins it 1.5 s of sound before the line past which a save is
// RF64, its sound up to there a hole of its take file, so a few seconds of real capture cross it.
constexpr std::uint64_t kCrossingStart = recorder::kMaxWavImageBytes - 3 * pelvaro::kBytesPerSecond / 2;
// How far past the line the take runs before it is stopped or killed.
constexpr std::uint64_t kPastTheLine = 2 * pelvaro::kBytesPerSecond;

// Skips (fails under CI) where the file system of `folder` cannot hold a sparse file past 4 GiB.
#define NEED_SPARSE_PAST_4GIB(folder)                                                              \
    do {                                                                                           \
        const std::string why = SparsePast4GiB(folder);                                            \
        if (!why.empty()) {                                                                        \
            const char* ci = std::getenv("CI");                                                    \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << why;                         \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (false)

std::string SparsePast4GiB(const std::string& folder) {
    const std::string path = folder + "/sparse-probe";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "no probe file: " + std::string(std::strerror(errno));
    const char byte = 1;
    const off_t at = static_cast<off_t>(5ull << 30);
    struct stat status {};
    const bool written = pwrite(fd, &byte, 1, at) == 1 && fstat(fd, &status) == 0;
    close(fd);
    unlink(path.c_str());
    if (!written) return "the test folder's file system holds no sparse file past 4 GiB: " + std::string(std::strerror(errno));
    if (status.st_blocks * 512 > (64 << 20)) return "the test folder's file system stores holes in full";
    return "";
}

// What the head of the take file at `path` tells: its id, and the data size (the ds64 chunk's where
// it is RF64).
struct TakeHead {
    std::string id;
    std::uint64_t dataBytes = 0;
};
TakeHead ReadTakeHead(const std::string& path) {
    std::uint8_t head[48] = {};
    std::uint32_t dataField = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const bool read = pread(fd, head, sizeof head, 0) == sizeof head &&
                      pread(fd, &dataField, 4, static_cast<off_t>(recorder::ImageAt() + 40)) == 4;
    close(fd);
    if (!read) return {};
    TakeHead told{std::string(reinterpret_cast<const char*>(head), 4), dataField};
    if (told.id == "RF64") std::memcpy(&told.dataBytes, head + 28, 8);
    return told;
}

// The take file in `folder`; "" while there is none.
std::string OnlyTakeFile(const std::string& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.path().filename().string().rfind("take-", 0) == 0) return entry.path().string();
    return "";
}

// Waits until the take file in `folder` is RF64 and tells kPastTheLine past the line; answers the
// data size it then tells, 0 where that did not come.
std::uint64_t AwaitPastTheLine(const std::string& folder) {
    std::uint64_t told = 0;
    WaitFor(
        [&] {
            const TakeHead head = ReadTakeHead(OnlyTakeFile(folder));
            if (head.id == "RF64" && head.dataBytes >= recorder::kMaxWavImageBytes - 44 + kPastTheLine)
                told = head.dataBytes;
            return told != 0;
        },
        60s);
    return told;
}

// The output of `command`, trimmed; "" where it failed.
std::string Output(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        if (pclose(pipe) != 0) out.clear();
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

// The frames sox, soundfile (libsndfile) and ffprobe find in `path`, as "sox soundfile ffprobe"; sox
// reads an RF64 file through to its end (about a minute for 4 GiB), so it can be left out ("-").
std::string FramesByReaders(const std::string& path, bool withSox = true) {
    const std::string quoted = "'" + path + "'";
    return (withSox ? Output("soxi -s " + quoted) : "-") + " " +
           Output("/usr/bin/python3 -c 'import soundfile, sys; print(soundfile.info(sys.argv[1]).frames)' " + quoted) +
           " " + Output("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " + quoted);
}

// `frames` frames from frame `first` of `path` as soundfile reads them, the raw samples.
std::vector<std::uint8_t> SoundfileReads(const std::string& path, std::uint64_t first, std::uint64_t frames,
                                         const std::string& scratch) {
    const std::string command = "/usr/bin/python3 -c 'import soundfile, sys; d, _ = soundfile.read(sys.argv[1], "
                                "start=int(sys.argv[2]), frames=int(sys.argv[3]), dtype=\"int16\"); "
                                "open(sys.argv[4], \"wb\").write(d.tobytes())' '" +
                                path + "' " + std::to_string(first) + " " + std::to_string(frames) + " '" + scratch +
                                "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(scratch, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks that the stamps of the feed (right channel, one step per 1024 feed frames) go on without a
// frame lost or doubled over the image's bytes [from, to), also across the line; stretches the
// library told as gaps (frames from the take's start) are left out. Where `exact` is false (the
// take of a process whose gaps are not known) the stamps need only go on, never back. Answers the
// problems.
std::string StampsContinue(const std::uint8_t* image, std::uint64_t from, std::uint64_t to,
                           const std::vector<BassGap>& gaps, const BurstSource& feed, bool exact = true) {
    const auto right = [&](std::uint64_t frame) {
        std::int16_t sample;
        std::memcpy(&sample, image + 44 + frame * 4 + 2, 2);
        return sample;
    };
    const std::uint64_t first = (from - 44) / 4;
    const std::uint64_t last = (to - 44) / 4;
    const std::uint64_t line = (recorder::kMaxWavImageBytes - 44) / 4;
    const auto inGap = [&](std::uint64_t a, std::uint64_t b) {
        for (const BassGap& gap : gaps)
            if (gap.start < b && gap.start + gap.frames > a) return true;
        return false;
    };
    std::uint64_t previous = 0;
    std::uint64_t checked = 0;
    bool acrossTheLine = false;
    std::string problems;
    const auto silent = [&](std::uint64_t frame) {
        std::int32_t both;
        std::memcpy(&both, image + 44 + frame * 4, 4);
        return both == 0;
    };
    for (std::uint64_t frame = first + 1; frame < last; ++frame) {
        if (right(frame) == right(frame - 1)) continue;
        if (silent(frame) || silent(frame - 1)) {
            // Silence the library put in for a gap of its own: the feed is checked again after it.
            previous = 0;
            continue;
        }
        // A feed that fell behind on a busy machine skips ahead itself: not the take's loss.
        const std::int64_t fedFrom = std::int64_t{right(previous)} << BurstSource::kStampShift;
        const std::int64_t fedTo = (std::int64_t{right(frame)} + 1) << BurstSource::kStampShift;
        if (previous != 0 && !inGap(previous, frame) && feed.FedWithoutSkip(fedFrom, fedTo)) {
            ++checked;
            acrossTheLine = acrossTheLine || (previous <= line && frame > line);
            const bool onePeriod =
                frame - previous == 1024 && right(frame) == static_cast<std::int16_t>((right(previous) + 1) & 0x3FFF);
            if (exact ? !onePeriod : right(frame) < right(previous))
                problems += "the feed jumps between frames " + std::to_string(previous) + " and " +
                            std::to_string(frame) + "; ";
        }
        previous = frame;
    }
    if (checked < 200) problems += "only " + std::to_string(checked) + " steps of the feed; ";
    if (!acrossTheLine) problems += "no step of the feed checked across the line; ";
    return problems;
}

// The tone source on the server, chosen as the input; -1 where it did not come.
int ChooseBurstSource() {
    int input = -1;
    WaitFor(
        [&] {
            const int count = BASS_RecordTakeInputs();
            for (int i = 0; i < count; ++i)
                if (std::strcmp(BASS_RecordGetInputName(i), BurstSource::kDescription) == 0) input = i;
            return input >= 0;
        },
        15s);
    if (input >= 0 && BASS_RecordSetInput(input, kInputOn, -1.0f) == 0) return -1;
    return input;
}


// A take folder whose file system holds sparse files past 4 GiB, and the stamped feed on the server.
class CrossingTest : public RecorderOnServer {
protected:
    void SetUp() override {
        RecorderOnServer::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        NEED_SPARSE_PAST_4GIB(takes_.File(""));
        ForceRate(server_);
        source_.emplace(server_);  // once the server has its folder, where the feed's pipe goes
        ASSERT_TRUE(source_->Load()) << server_.Logs();
    }
    TempFolder takes_;
    std::optional<BurstSource> source_;
};

TEST_P(CrossingTest, ATakeCrossesFourGibibytesWithoutALostFrameAndIsSavedAsRf64ThatReadersReadWhole) {
    const TempFolder& takes = takes_;
    const int input = ChooseBurstSource();
    ASSERT_GE(input, 0);
    recorder::WaveImage image(recorder::kMaxTakeBytes, "", takes.File(""));
    image.StartNextTakeAt(kCrossingStart);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(input), recorder::StartOutcome::Started);
    ASSERT_TRUE(image.FileBacked());
    ASSERT_GT(image.Limit(), recorder::kMaxWavImageBytes + 60 * pelvaro::kBytesPerSecond)
        << "the take folder's disk or the address space holds no take past 4 GiB";
    const std::uint64_t told = AwaitPastTheLine(takes.File(""));
    ASSERT_NE(told, 0u) << "the take file never told a take past the line";
    rec.StopRecording();
    ASSERT_TRUE(image.SettleStorage(60s));
    EXPECT_EQ(image.Fault(), recorder::StorageFault::None);
    EXPECT_TRUE(image.StorageGaps().empty());
    ASSERT_GE(image.Size(), 44 + told);
    const std::uint64_t frames = (image.Size() - 44) / 4;
    // Saturated in the image's own header, which nobody reads as a file.
    EXPECT_EQ(Field32(image.Data(), 4), 0xFFFFFFFFu);
    EXPECT_EQ(Field32(image.Data(), 40), 0xFFFFFFFFu);
    EXPECT_EQ(StampsContinue(image.Data(), kCrossingStart + pelvaro::kBytesPerSecond / 10, image.Size(), rec.Gaps(), *source_),
              "");

    // The finished take file, RF64 now, and its save, read whole by each reader.
    const std::string expected = std::to_string(frames) + " " + std::to_string(frames) + " " + std::to_string(frames);
    const std::string takeFile = OnlyTakeFile(takes.File(""));
    EXPECT_EQ(ReadTakeHead(takeFile).id, "RF64");
    EXPECT_EQ(FramesByReaders(takeFile, false), "- " + std::to_string(frames) + " " + std::to_string(frames))
        << "the take file; sox reads one in the kill test";
    TempFolder saves;
    const std::string saved = saves.File("lang.wav");
    const recorder::SaveResult result = rec.Save(saved);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(std::filesystem::file_size(saved), 80 + frames * 4);
    EXPECT_EQ(ReadTakeHead(saved).id, "RF64");
    EXPECT_EQ(FramesByReaders(saved), expected) << "the save";
    // The sound at both ends of what was captured: the first second before the line, the last past it.
    const std::uint64_t firstCaptured = (kCrossingStart - 44) / 4;
    for (const std::uint64_t at : {firstCaptured, frames - 96000}) {
        SCOPED_TRACE(at);
        const std::vector<std::uint8_t> read = SoundfileReads(saved, at, 96000, saves.File("part.raw"));
        EXPECT_TRUE(read == std::vector<std::uint8_t>(image.Data() + 44 + at * 4, image.Data() + 44 + (at + 96000) * 4));
    }
    std::filesystem::remove(saved);
}

// Run by the kill test below in a process of its own: records the tone source into a take that
// begins just before the line, until it is killed.
TEST(CrossingChild, RecordsPastTheLineUntilKilled) {
    const char* folder = std::getenv("PELVARO_CROSSING_TAKES");
    if (folder == nullptr) GTEST_SKIP() << "run by the kill test of a take past 4 GiB, in a process of its own";
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
    const int input = ChooseBurstSource();
    ASSERT_GE(input, 0);
    recorder::WaveImage image(recorder::kMaxTakeBytes, "", folder);
    image.StartNextTakeAt(kCrossingStart);
    recorder::Recorder rec(image);
    ASSERT_EQ(rec.StartRecording(input), recorder::StartOutcome::Started);
    std::this_thread::sleep_for(120s);  // a watchdog only: the test kills this process long before
    ADD_FAILURE() << "not killed";
}

TEST_P(CrossingTest, ATakeKilledPastFourGibibytesIsGivenBackWhole) {
    const TempFolder& takes = takes_;
    {
        recorder::WaveImage probe(recorder::kMaxTakeBytes, "", takes.File(""));
        recorder::WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        ASSERT_TRUE(probe.BeginImage(header) && probe.FileBacked());
        ASSERT_GT(probe.Limit(), recorder::kMaxWavImageBytes + 60 * pelvaro::kBytesPerSecond)
            << "the take folder's disk or the address space holds no take past 4 GiB";
        probe.Clear();
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("PELVARO_CROSSING_TAKES", takes.File("").c_str(), 1);
        execl(self.c_str(), self.c_str(), "--gtest_filter=CrossingChild.*", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::uint64_t told = AwaitPastTheLine(takes.File(""));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recording process ended before it was killed";
    ASSERT_NE(told, 0u) << "the take file never told a take past the line";

    // What the file told at the kill is given back, every frame of it, and any reader reads it whole.
    const std::string takeFile = OnlyTakeFile(takes.File(""));
    const TakeHead head = ReadTakeHead(takeFile);
    EXPECT_EQ(head.id, "RF64");
    EXPECT_GE(head.dataBytes, told);
    const std::string frames = std::to_string(head.dataBytes / 4);
    EXPECT_EQ(FramesByReaders(takeFile), frames + " " + frames + " " + frames);
    recorder::WaveImage image(recorder::kMaxTakeBytes, "", takes.File(""));
    recorder::Recorder rec(image);
    const auto take = rec.TakeOverLeftTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->frames, head.dataBytes / 4);
    EXPECT_TRUE(image.FileBacked()) << "mapped in place, not copied";
    EXPECT_EQ(image.Size(), 44 + head.dataBytes);
    EXPECT_EQ(StampsContinue(image.Data(), kCrossingStart + pelvaro::kBytesPerSecond / 10, image.Size(), {}, *source_, false),
              "");
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderOnServer, ServerKinds(), ServerKindName);
INSTANTIATE_TEST_SUITE_P(Servers, CrossingTest, ServerKinds(), ServerKindName);

}  // namespace
