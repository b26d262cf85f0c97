// Capture against a real server: timing, format and tone, steady blocks, and how a capture ends.
#include "AudioTesting.h"
#include "TestHooks.h"
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

namespace pelvaro::test {
namespace {

class CaptureTest : public ServerTest {};

constexpr double kRate = 96000.0;

// Frames per second a log received over the capture's run (`times`, the capture's block times): from
// its flow in the first third of the run to that in the last third (LeadWithin), so lateness of the
// reader does not count.
double RateOver(CaptureLog& log, const std::vector<Clock::time_point>& times) {
    const auto first = times.front();
    const auto last = times.back();
    const auto third = (last - first) / 3;
    const double gained = LeadWithin(log, first, last - third, last) - LeadWithin(log, first, first, first + third);
    return kRate * (1.0 + gained / std::chrono::duration<double>(2 * third).count());
}

TEST_P(CaptureTest, FromTheSineSourceComeSteadyBlocksOfStereo440Hz) {
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    ASSERT_TRUE(log.WaitForBlocks(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped);

    std::lock_guard lock(log.mutex);
    ASSERT_GE(log.lengths.size(), 10u);
    const std::uint32_t block = log.lengths.front();
    EXPECT_EQ(block % 4, 0u) << "blocks hold whole stereo 16-bit frames";
    EXPECT_TRUE(std::all_of(log.lengths.begin(), log.lengths.end() - 1,
                            [&](std::uint32_t n) { return n == block; }))
        << "blocks are of steady size";
    EXPECT_LE(log.lengths.back(), block) << "the stop's last block carries what is left";
    EXPECT_EQ(log.lengths.back() % 4, 0u);
    EXPECT_LE(block, 96000u * 4 / 10) << "blocks of at most 0.1 s";
    // The tone source runs in real time: 2 s after the first block, nearly 2 s are there.
    EXPECT_GE(log.samples.size() / 2, 2u * 96000u * 90 / 100);

    const std::size_t frames = log.samples.size() / 2;
    const std::size_t skip = 9600;
    ASSERT_GT(frames, skip + 96000);
    const std::int16_t* body = log.samples.data() + skip * 2;
    for (unsigned channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(DominantFrequency(body, frames - skip, 2, channel, kRate), 440.0, 2.0)
            << "channel " << channel;
        EXPECT_GT(Rms(body, frames - skip, 2, channel), 0.05) << "channel " << channel;
    }
}

// The server's own clock drives the null sink: a tone played into it comes out of its monitor in
// real time, in fragments of the size asked for. The frames delivered are checked against what the
// server sent a plain stream beside the capture over the same time, and that against the time that
// passed, loosely: a server on a loaded machine is not always scheduled in time and then sends less
// than the clock (and its player may fall silent for a moment), which is no fault of the library.
// (The tone source's pace is set by a writer process, which a loaded machine may wake late.)
TEST_P(CaptureTest, AsManyFramesComeAsTimePasses) {
    // The flow is measured block by block as the server sends it; QuietTest.cpp measures a quiet
    // loop's take as a whole.
    audio::SetQuietReadForTesting(false);
    struct Restore {
        ~Restore() { audio::SetQuietReadForTesting(true); }
    } restore;
    const std::string tonePath = server_.Folder() + "/played.wav";
    {
        const auto tone = MakeToneWav(440.0, 5.0);
        std::ofstream file(tonePath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size()));
        ASSERT_TRUE(file.good());
    }
    ASSERT_NE(BASS_RecordSetInput(InputNamed(DescriptionOf(PulseServer::kNullMonitor)), kInputOn, -1.0f), 0);
    std::thread player([&] { server_.PlayFile(tonePath); });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{player};
    ASSERT_TRUE(WaitUntil([&] { return !server_.Pactl("list short sink-inputs").empty(); }));

    CaptureLog sent;
    ServerSideRecording beside(PulseServer::kNullMonitor, sent);
    ASSERT_TRUE(beside.Started()) << server_.Logs();
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const auto click = Clock::now();
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    beside.Stop();

    // The flow while the take ran: what the stop hands on at once (silence for what the server
    // never sent, up to the click) is no part of it.
    const auto before = [&](CaptureLog& of) {
        std::vector<Clock::time_point> times;
        std::lock_guard lock(of.mutex);
        for (const auto time : of.times) {
            if (time < click) times.push_back(time);
        }
        return times;
    };
    {
        std::lock_guard lock(log.mutex);
        ASSERT_GE(log.lengths.size(), 10u) << "the source must deliver in fragments, not in one burst";
    }
    const std::vector<Clock::time_point> times = before(log);
    ASSERT_GE(times.size(), 10u);
    const double delivered = RateOver(log, times);
    // The plain stream's flow over the same stretch; where a loaded machine woke its reader too
    // seldom to have a block in each end of it, over the stretch it read instead.
    double sentRate = RateOver(sent, times);
    if (std::isnan(sentRate)) {
        const std::vector<Clock::time_point> sentTimes = before(sent);
        ASSERT_GE(sentTimes.size(), 10u) << "the plain stream beside the capture read";
        sentRate = RateOver(sent, sentTimes);
    }
    EXPECT_NEAR(delivered / sentRate, 1.0, 0.02) << "delivered " << delivered << " frames/s, the server sent "
                                                 << sentRate;
    EXPECT_NEAR(sentRate / kRate, 1.0, 0.25) << "the server sends in real time";

    // Its tone, wherever it carries one: in windows of 0.1 s that are not silent, the middle reading.
    std::lock_guard lock(log.mutex);
    const std::size_t frames = log.samples.size() / 2;
    ASSERT_GT(frames, 9600u + 96000u);
    EXPECT_NEAR(SoundingFrequency(log.samples.data() + 9600 * 2, frames - 9600, 2, 0, kRate, 9600, 10), 440.0, 2.0)
        << "the tone is there, in at least 10 windows of 0.1 s";
}

TEST_P(CaptureTest, NoCallbackComesAfterStopReturns) {
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(3));
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    const std::size_t blocks = log.Blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Blocks(), blocks);
    EXPECT_EQ(BASS_ChannelStop(handle), 0) << "a stopped capture's handle is released";
}

TEST_P(CaptureTest, NoCallbackComesAfterRecordFreeReturns) {
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(3));
    ASSERT_NE(BASS_RecordFree(), 0);
    const std::size_t blocks = log.Blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Blocks(), blocks);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped);
}

TEST_P(CaptureTest, ACallbackAnsweringZeroEndsTheCapture) {
    CaptureLog log;
    log.answerZeroAt = 5;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.Blocks(), 5u);
    EXPECT_NE(BASS_ChannelStop(handle), 0) << "an ended capture is still released by stop";
}

TEST_P(CaptureTest, CapturesRunSideBySideAndEachStopsAlone) {
    CaptureLog first, second;
    const BassHandle a = BASS_RecordStart(96000, 2, 0, &LogBlock, &first);
    const BassHandle b = BASS_RecordStart(48000, 1, 0, &LogBlock, &second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(first.WaitForBlocks(2));
    ASSERT_TRUE(second.WaitForBlocks(2));
    ASSERT_NE(BASS_ChannelStop(a), 0);
    const std::size_t stopped = first.Blocks();
    const std::size_t going = second.Blocks();
    ASSERT_TRUE(second.WaitForBlocks(going + 5));
    EXPECT_EQ(first.Blocks(), stopped);
    EXPECT_EQ(BASS_ChannelIsActive(b), kChannelRunning);
    ASSERT_NE(BASS_ChannelStop(b), 0);
    EXPECT_EQ(second.lengths.front() % 2, 0u) << "a mono block holds whole frames";
    EXPECT_LT(second.lengths.front(), first.lengths.front()) << "each capture has its own format";
}

TEST_P(CaptureTest, BadArgumentsAreRefused) {
    CaptureLog log;
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0, nullptr, &log), 0u);
    EXPECT_EQ(BASS_RecordStart(96000, 2, 0x100, &LogBlock, &log), 0u);
    EXPECT_EQ(BASS_RecordStart(0, 2, 0, &LogBlock, &log), 0u);
    EXPECT_EQ(BASS_RecordStart(96000, 0, 0, &LogBlock, &log), 0u);
    EXPECT_EQ(BASS_RecordStart(96000, 99, 0, &LogBlock, &log), 0u);
    EXPECT_EQ(log.Blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
