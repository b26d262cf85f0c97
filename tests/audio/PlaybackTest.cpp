// Playback against a real server: the image comes out of the null sink, restarts, and is read no
// more once it is stopped or freed.
#include "AudioTesting.h"
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pelvaro::test {
namespace {

class PlaybackTest : public ServerTest {};

constexpr double kToneHz = 660.0;

// An image in pages of its own, so that the test can forbid every access to it: a read by the
// library after it promised to stop reading then ends the test with a fault.
class GuardedImage {
public:
    explicit GuardedImage(const std::vector<std::uint8_t>& image) : size_(image.size()) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (size_ + page - 1) / page * page;
        void* memory = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        bytes_ = static_cast<std::uint8_t*>(memory);
        std::memcpy(bytes_, image.data(), size_);
    }
    ~GuardedImage() {
        if (bytes_ != nullptr) munmap(bytes_, mapped_);
    }
    const std::uint8_t* Data() const { return bytes_; }
    std::size_t Size() const { return size_; }
    bool Forbid() { return mprotect(bytes_, mapped_, PROT_NONE) == 0; }
    bool Allow() { return mprotect(bytes_, mapped_, PROT_READ) == 0; }

private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    std::uint8_t* bytes_ = nullptr;
};

// Frames of `samples` louder than silence: how long a tone sounded.
double SoundingSeconds(const Samples& samples) {
    std::size_t loud = 0;
    for (std::size_t i = 0; i < samples.Frames(); ++i) {
        if (std::abs(samples.data[i * samples.channels]) > 1000) ++loud;
    }
    // A sine spends a share of its time near zero; count whole cycles by the share above the mark.
    const double shareAbove = 1.0 - 2.0 / std::numbers::pi * std::asin(1000.0 / (0.5 * 32767.0));
    return static_cast<double>(loud) / shareAbove / samples.rate;
}

std::string WavPath(const PulseServer& server) { return server.Folder() + "/monitor.wav"; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_P(PlaybackTest, TheImageComesOutOfTheNullSinkWithItsTone) {
    const auto image = MakeToneWav(kToneHz, 1.5);
    auto recording = server_.RecordMonitor(WavPath(server_));
    ASSERT_TRUE(recording);
    const BassHandle handle = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped) << "a new stream waits for play";
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }))
        << "playback must end once its frames are played";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the monitor's last fragment
    ASSERT_TRUE(recording->Stop());

    const auto heard = ReadWavFile(WavPath(server_));
    ASSERT_TRUE(heard);
    ASSERT_EQ(heard->channels, 2u);
    EXPECT_NEAR(SoundingFrequency(heard->data.data(), heard->Frames(), 2, 0, heard->rate, heard->rate / 10, 10), kToneHz,
                3.0);
    EXPECT_NEAR(SoundingFrequency(heard->data.data(), heard->Frames(), 2, 1, heard->rate, heard->rate / 10, 10), kToneHz,
                3.0);
    EXPECT_NEAR(SoundingSeconds(*heard), 1.5, 0.15) << "the whole image, once";
    EXPECT_NE(BASS_StreamFree(handle), 0);
}

TEST_P(PlaybackTest, RestartWhilePlayingPlaysFromTheFirstFrameAgain) {
    const auto image = MakeToneWav(kToneHz, 1.0);
    const BassHandle handle = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(handle, 0u);
    const auto start = Clock::now();
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
    // Half a second, then the whole second again: never less, however loaded the machine.
    EXPECT_GE(Seconds(Clock::now() - start), 1.4);

    // Once ended, play with restart starts it again.
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
}

TEST_P(PlaybackTest, TheEmptyImageOfAStopBeforeAnyBlockPlaysAndEnds) {
    const auto image = MakeToneWav(kToneHz, 0.0);
    ASSERT_EQ(image.size(), 44u);
    const BassHandle handle = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    EXPECT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
}

TEST_P(PlaybackTest, AnOffsetIntoABiggerBufferIsHonoured) {
    const auto tone = MakeToneWav(kToneHz, 0.2);
    std::vector<std::uint8_t> buffer(100 + tone.size(), 0xAB);
    std::copy(tone.begin(), tone.end(), buffer.begin() + 100);
    EXPECT_EQ(BASS_StreamCreateFile(1, buffer.data(), 0, buffer.size(), 0), 0u);
    const BassHandle handle = BASS_StreamCreateFile(1, buffer.data(), 100, tone.size(), 0);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(BASS_StreamFree(handle), 0);
}

// An RF64 image of `dataBytes` whose first frames are `tone`'s and the rest silence, in address space
// that costs only the pages written: a take of about 23 h.
class LongImage {
public:
    LongImage(const std::vector<std::uint8_t>& tone, std::uint64_t dataBytes) {
        std::vector<std::uint8_t> header(tone.begin(), tone.begin() + 44);
        std::memcpy(header.data(), "RF64", 4);
        std::memset(header.data() + 4, 0xFF, 4);
        std::memset(header.data() + 40, 0xFF, 4);
        std::vector<std::uint8_t> ds64 = {'d', 's', '6', '4', 28, 0, 0, 0};
        ds64.resize(8 + 28, 0);
        for (int i = 0; i < 8; ++i) ds64[16 + i] = static_cast<std::uint8_t>(dataBytes >> (8 * i));
        header.insert(header.begin() + 12, ds64.begin(), ds64.end());
        size_ = header.size() + dataBytes;
        // Only the pages written are writable, so that even a system that commits no memory it cannot
        // back grants the rest.
        void* memory = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) return;
        if (mprotect(memory, header.size() + tone.size(), PROT_READ | PROT_WRITE) != 0) {
            munmap(memory, size_);
            return;
        }
        bytes_ = static_cast<std::uint8_t*>(memory);
        std::memcpy(bytes_, header.data(), header.size());
        std::memcpy(bytes_ + header.size(), tone.data() + 44, tone.size() - 44);
    }
    ~LongImage() {
        if (bytes_ != nullptr) munmap(bytes_, size_);
    }
    LongImage(const LongImage&) = delete;
    LongImage& operator=(const LongImage&) = delete;
    const std::uint8_t* Data() const { return bytes_; }
    std::uint64_t Size() const { return size_; }

private:
    std::uint64_t size_ = 0;
    std::uint8_t* bytes_ = nullptr;
};

std::uint64_t FileBytes(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

TEST_P(PlaybackTest, ATakeOfAnyLengthPlaysFromItsStart) {
    LongImage image(MakeToneWav(kToneHz, 1.0), 30ull << 30);
    ASSERT_NE(image.Data(), nullptr);
    auto recording = server_.RecordMonitor(WavPath(server_));
    ASSERT_TRUE(recording);
    const BassHandle handle = BASS_StreamCreateFile(1, image.Data(), 0, image.Size(), 0);
    ASSERT_NE(handle, 0u) << "an RF64 image past 4 GiB is playable";
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    // 1.5 s of the monitor's stereo at 48000 frames/s at most: the tone's second and some silence.
    ASSERT_TRUE(WaitUntil([&] { return FileBytes(WavPath(server_)) > 44 + 3 * 48000 * 4 / 2; }));
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning) << "hours of it are still to come";
    ASSERT_TRUE(recording->Stop());
    EXPECT_NE(BASS_StreamFree(handle), 0);

    const auto heard = ReadWavFile(WavPath(server_));
    ASSERT_TRUE(heard);
    EXPECT_NEAR(SoundingFrequency(heard->data.data(), heard->Frames(), heard->channels, 0, heard->rate,
                                  heard->rate / 10, 5),
                kToneHz, 3.0);
    EXPECT_NEAR(SoundingSeconds(*heard), 1.0, 0.15) << "its first second, once";
}

// Each way of ending a playing stream: afterwards no byte of the image may be read.
struct Ending {
    const char* name;
    BassBool (*end)(BassHandle);
    bool handleStays;  // stop pauses; the free calls release the handle
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class PlaybackEnding : public ServerTestOf<std::tuple<ServerKind, Ending>> {
protected:
    const Ending& Param() const { return std::get<1>(GetParam()); }
};

TEST_P(PlaybackEnding, WhilePlayingReadsTheImageNoMore) {
    GuardedImage image(MakeToneWav(kToneHz, 3.0));
    ASSERT_NE(image.Data(), nullptr);
    const BassHandle handle = BASS_StreamCreateFile(1, image.Data(), 0, image.Size(), 0);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(BASS_ChannelPlay(handle, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);

    ASSERT_NE(Param().end(handle), 0);
    ASSERT_TRUE(image.Forbid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a read now would fault
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped);
    ASSERT_TRUE(image.Allow());

    if (Param().handleStays) {
        ASSERT_NE(BASS_ChannelPlay(handle, 0), 0) << "a stopped stream plays on";
        EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
        EXPECT_NE(BASS_StreamFree(handle), 0);
    } else {
        EXPECT_EQ(BASS_ChannelPlay(handle, 1), 0);
        EXPECT_EQ(BASS_StreamFree(handle), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PlaybackEnding,
    ::testing::Combine(ServerKinds(),
                       ::testing::Values(Ending{"ChannelStop", &BASS_ChannelStop, true},
                                         Ending{"StreamFree", &BASS_StreamFree, false},
                                         Ending{"Free", [](BassHandle) { return BASS_Free(); }, false})),
    [](const auto& info) {
        return std::string(std::get<1>(info.param).name) + "_" + KindName(std::get<0>(info.param));
    });

TEST_P(PlaybackTest, UnplayableImagesAndBadArgumentsAreRefused) {
    auto image = MakeToneWav(kToneHz, 0.1);
    EXPECT_EQ(BASS_StreamCreateFile(0, image.data(), 0, image.size(), 0), 0u) << "files are not offered";
    EXPECT_EQ(BASS_StreamCreateFile(1, nullptr, 0, image.size(), 0), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), 0, 0, 0), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), 0, image.size(), 4), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), 0, image.size() - 1, 0), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), UINT64_MAX, image.size(), 0), 0u);
    image[34] = 8;  // 8-bit samples
    EXPECT_EQ(BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, PlaybackTest, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
