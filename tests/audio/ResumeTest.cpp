// A capture goes on through a glitch, against a real server of each kind: an input that is back
// within the wait resumes with the time it was away as silence and one reported gap; one that is not
// back ends the capture where it went; a stalled server fails one call, not the connection.
#include "AudioTesting.h"
#include "TestHooks.h"
#include "Tone.h"

#include <algorithm>
#include <thread>

namespace pelvaro::test {
namespace {

constexpr double kRate = 96000.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<BassGap> GapsOf(BassHandle handle) {
    std::vector<BassGap> gaps(BASS_RecordGetGaps(handle, nullptr, 0));
    EXPECT_EQ(BASS_RecordGetGaps(handle, gaps.data(), static_cast<std::uint32_t>(gaps.size())), gaps.size());
    return gaps;
}

std::size_t FramesOf(CaptureLog& log) {
    std::lock_guard lock(log.mutex);
    return log.samples.size() / 2;
}

// The tone heard in frames [from, to) of the log.
double FrequencyIn(CaptureLog& log, double from, double to) {
    std::lock_guard lock(log.mutex);
    const auto first = static_cast<std::size_t>(from * kRate);
    const auto last = std::min(static_cast<std::size_t>(to * kRate), log.samples.size() / 2);
    if (last <= first + 9600) return 0.0;
    return DominantFrequency(log.samples.data() + first * 2, last - first, 2, 0, kRate);
}

double RmsIn(CaptureLog& log, double from, double to) {
    std::lock_guard lock(log.mutex);
    const auto first = static_cast<std::size_t>(from * kRate);
    const auto last = std::min(static_cast<std::size_t>(to * kRate), log.samples.size() / 2);
    if (last <= first) return -1.0;
    return Rms(log.samples.data() + first * 2, last - first, 2, 0);
}

// The recording is true to the clock: from the steady flow before the glitch (blocks `from` to `to`,
// after the start, where a source may hand over what it had buffered at once) to the steady flow at
// its end, as many frames came as time passed, within 0.2 % or 0.1 s, whichever is larger. Each side
// is the earliest a block came relative to its frames (LeadWithin): lateness does not count. With
// `sent`, what the server sent a plain stream beside the capture over the same time, the reference is
// that stream's flow rather than the clock: a loaded server may send less than the clock, and the
// library can deliver no more than it was sent.
void ExpectTrueToTheClock(CaptureLog& log, std::size_t from, std::size_t to, CaptureLog* sent = nullptr) {
    Clock::time_point origin, earlyFrom, earlyTo, lateFrom, lateTo;
    {
        std::lock_guard lock(log.mutex);
        const std::size_t n = log.lengths.size();
        ASSERT_GT(n, to + 25);
        origin = log.times[0];
        earlyFrom = log.times[from];
        earlyTo = log.times[to - 1];
        lateFrom = log.times[n - 25];
        lateTo = log.times[n - 1];
    }
    const double span = Seconds(lateTo - earlyFrom);
    const double drift = LeadWithin(log, origin, lateFrom, lateTo) - LeadWithin(log, origin, earlyFrom, earlyTo);
    const double sentDrift =
        sent == nullptr ? 0.0 : LeadWithin(*sent, origin, lateFrom, lateTo) - LeadWithin(*sent, origin, earlyFrom, earlyTo);
    EXPECT_NEAR(drift, sentDrift, std::max(0.002 * span, 0.1))
        << "recorded vs. " << (sent == nullptr ? "the clock" : "what the server sent") << " over " << span << " s"
        << (sent == nullptr ? "" : " (the server sent " + std::to_string(sentDrift) + " s vs. the clock)");
}

class Resume : public ServerTest {
public:
    PulseServer& Server() { return server_; }
    int InputOf(const std::string& name) const { return InputNamed(DescriptionOf(name)); }
    bool Choose(const std::string& name) {
        const bool listed = WaitUntil([&] {
            BASS_RecordTakeInputs();
            return InputOf(name) >= 0;
        });
        return listed && BASS_RecordSetInput(InputOf(name), kInputOn, -1.0f) != 0;
    }
};

// A glitch and how the input comes back from it.
struct Glitch {
    const char* name;
    const char* source;  // the input recorded
    double before;       // its tone before the glitch, and after it
    double after;
    std::function<bool(Resume&)> away;
    std::function<bool(Resume&)> back;
    // `back` returns as the input is back (a restarted server may serve its devices a while before
    // its session manager has settled, which is when Restart() returns).
    bool backReturnsAtOnce = true;
};

TEST_P(Resume, AnInputBackWithinTheWaitResumesWithItsAbsenceAsOneGapOfSilence) {
    audio::SetResumeWaitForTesting(std::chrono::seconds(15));
    const Glitch glitches[] = {
        {"the device unplugged and plugged back with another tone", "pelvaro_glitch", 660.0, 990.0,
         [](Resume& t) { return t.Server().RemoveSource("pelvaro_glitch"); },
         [](Resume& t) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             return t.Server().AddToneSource("pelvaro_glitch", 990.0);
         }},
        // Last: the server comes back on the same socket with its devices.
        {"the server killed and started again", PulseServer::kSineSource, PulseServer::kSineFrequency,
         PulseServer::kSineFrequency, [](Resume& t) {
             t.Server().Kill();
             return true;
         },
         // Away for longer than the tone source holds ahead of the clock, which the resumed stream
         // hands over at once and which belongs to the absence: a gap is left to see.
         [](Resume& t) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1000));
             return t.Server().Restart();
         },
         false},
    };
    for (const Glitch& glitch : glitches) {
        SCOPED_TRACE(glitch.name);
        if (glitch.source != std::string(PulseServer::kSineSource)) {
            ASSERT_TRUE(server_.AddToneSource(glitch.source, glitch.before));
        }
        ASSERT_TRUE(Choose(glitch.source));
        CaptureLog log;
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        ASSERT_NE(handle, 0u);
        const StoppedAtExit stopped(handle);
        ASSERT_TRUE(log.WaitForBlocks(60));
        const double framesAtLoss = static_cast<double>(FramesOf(log)) / kRate;
        const auto lost = Clock::now();
        ASSERT_TRUE(glitch.away(*this)) << server_.Logs();
        // Gone for certain from here on; a busy machine may take long to get here.
        const auto gone = Clock::now();
        const double framesWhenGone = static_cast<double>(FramesOf(log)) / kRate;
        EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning) << "the capture waits";
        ASSERT_TRUE(glitch.back(*this)) << server_.Logs();
        const auto back = Clock::now();
        EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
        ASSERT_TRUE(WaitUntil([&] {
            const auto gaps = GapsOf(handle);
            return !gaps.empty() && gaps[0].frames > 0;
        }, std::chrono::seconds(10))) << "the capture resumes";
        const auto resumed = Clock::now();
        const BassGap gap = GapsOf(handle).front();
        ASSERT_TRUE(WaitUntil([&] { return FramesOf(log) >= gap.start + gap.frames + 96000; }))
            << "and delivers the input's sound again";
        ASSERT_NE(BASS_ChannelStop(handle), 0);

        const auto gaps = GapsOf(handle);
        ASSERT_EQ(gaps.size(), 1u) << "one gap, told after the stop too";
        const double gapStart = static_cast<double>(gaps[0].start) / kRate;
        const double gapSeconds = static_cast<double>(gaps[0].frames) / kRate;
        EXPECT_GE(gapStart, framesAtLoss - 0.05) << "the gap is where the input went";
        EXPECT_LE(gapStart, framesWhenGone + 0.3);
        if (glitch.backReturnsAtOnce) {
            EXPECT_GE(gapSeconds, Seconds(back - gone) - 0.3) << "it covers the absence";
        }
        EXPECT_LE(gapSeconds, Seconds(resumed - lost) + 0.3);
        ExpectTrueToTheClock(log, 20, 55);
        EXPECT_NEAR(FrequencyIn(log, 0.1, gapStart - 0.05), glitch.before, 5.0);
        // Away from its edges, which a quick restart can bring close together.
        const double margin = std::min(0.05, gapSeconds / 4);
        EXPECT_EQ(RmsIn(log, gapStart + margin, gapStart + gapSeconds - margin), 0.0) << "the gap is silent";
        EXPECT_NEAR(FrequencyIn(log, gapStart + gapSeconds + 0.1, 1e9), glitch.after, 5.0);
        EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndStopped);
    }
}

// An input that stays away: the capture ends at the end of the wait, or at once when it is stopped
// meanwhile; either way the recording ends where the input went, without a gap.
struct Absence {
    const char* name;
    bool stopWhileWaiting;
    std::uint32_t reason;
};

// The capture that is stopped while it waits waits as long as the library does (30 s), so the stop
// comes while it waits however slowly the machine removes the source; the wait of the other is
// seen from before the loss, which no delay can make shorter.
TEST_P(Resume, AnInputThatStaysAwayEndsTheCaptureWhereItWent) {
    constexpr auto kWait = std::chrono::milliseconds(2500);
    const Absence absences[] = {{"gone for good", false, kEndInputGone},
                                {"stopped while waiting", true, kEndStopped}};
    int round = 0;
    for (const Absence& absence : absences) {
        SCOPED_TRACE(absence.name);
        audio::SetResumeWaitForTesting(absence.stopWhileWaiting ? std::chrono::seconds(30) : kWait);
        const std::string source = "pelvaro_away" + std::to_string(++round);
        ASSERT_TRUE(server_.AddToneSource(source, 700.0));
        ASSERT_TRUE(Choose(source));
        CaptureLog log;
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(log.WaitForBlocks(30));
        const auto lost = Clock::now();
        ASSERT_TRUE(server_.RemoveSource(source));
        const std::size_t framesAtLoss = FramesOf(log);

        if (absence.stopWhileWaiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning) << "still waiting for the input";
            const auto asked = Clock::now();
            EXPECT_NE(BASS_ChannelStop(handle), 0);
            // Well inside the 30 s it would wait, and above the 2 s no call may take.
            EXPECT_LT(Seconds(Clock::now() - asked), 2.5) << "a stop does not wait for the input";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
            EXPECT_GE(Clock::now() - lost, kWait) << "it waits for the input before it ends";
        }
        EXPECT_EQ(BASS_RecordGetEndReason(handle), absence.reason);
        EXPECT_TRUE(GapsOf(handle).empty()) << "the wait is not part of the recording";
        EXPECT_LT(static_cast<double>(FramesOf(log) - framesAtLoss) / kRate, 0.1) << "it ends at the loss";
        BASS_ChannelStop(handle);
    }
}

// A server stopped for 3 s: a level written meanwhile fails within a call's deadline; the capture
// and the connection stay, and the capture delivers again once the server goes on.
TEST_P(Resume, AStalledServerFailsOneCallAndTheCaptureGoesOn) {
    const int sine = InputOf(PulseServer::kSineSource);
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(10));
    const std::uint32_t connects = BASS_RecordGetConnects();
    ASSERT_TRUE(server_.Pause());
    const auto paused = Clock::now();
    const auto asked = Clock::now();
    EXPECT_EQ(BASS_RecordSetInput(sine, 0, 0.5f), 0) << "the write cannot be answered";
    EXPECT_LT(Seconds(Clock::now() - asked), 2.2) << "within a call's deadline";
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    std::this_thread::sleep_for(std::chrono::seconds(3) - (Clock::now() - paused));
    ASSERT_TRUE(server_.Resume());
    const std::size_t blocks = log.Blocks();
    EXPECT_TRUE(log.WaitForBlocks(blocks + 25)) << "it delivers again";
    EXPECT_EQ(BASS_RecordGetConnects(), connects) << "the connection was kept";
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
    EXPECT_NE(BASS_RecordSetInput(sine, 0, 0.5f), 0) << "and answers again";
    EXPECT_NE(BASS_ChannelStop(handle), 0);
}

// A callback that blocks for 5 s: the ring holds 4 s, and what did not fit comes back as silence.
// It blocks once the flow is steady: a server hands a new capture what it had buffered at once, in
// the first few hundred milliseconds.
struct SlowLog : CaptureLog {
    std::size_t blockAt = 60;
};

BassBool BlockOnce(BassHandle handle, const void* samples, std::uint32_t length, void* user) {
    auto* log = static_cast<SlowLog*>(user);
    if (log->Blocks() + 1 == log->blockAt) std::this_thread::sleep_for(std::chrono::seconds(5));
    return LogBlock(handle, samples, length, user);
}

TEST_P(Resume, DataDroppedBehindASlowCallbackComesBackAsSilenceAndOneGap) {
    SlowLog log;
    CaptureLog sent;
    ServerSideRecording beside(PulseServer::kSineSource, sent);
    ASSERT_TRUE(beside.Started()) << server_.Logs();
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &BlockOnce, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(log.blockAt + 350, std::chrono::seconds(20)));
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    beside.Stop();
    const auto gaps = GapsOf(handle);
    ASSERT_EQ(gaps.size(), 1u);
    // 5 s late, 4 s kept: what did not fit is what the server sent in the 5 s beyond the 4 s, and a
    // loaded server may have sent less than the clock meanwhile.
    Clock::time_point origin, before, blocked, unblocked;
    {
        std::lock_guard lock(log.mutex);
        origin = log.times[0];
        before = log.times[20];
        blocked = log.times[log.blockAt - 2];
        unblocked = log.times[log.blockAt - 1];
    }
    const double sentShort = LeadWithin(sent, origin, unblocked, unblocked + std::chrono::milliseconds(500)) -
                             LeadWithin(sent, origin, before, blocked);
    EXPECT_NEAR(static_cast<double>(gaps[0].frames) / kRate, 1.0 + sentShort, 0.3)
        << "5 s late, 4 s kept; the server sent " << sentShort << " s vs. the clock meanwhile";
    ExpectTrueToTheClock(log, 20, log.blockAt - 1, &sent);
}

INSTANTIATE_TEST_SUITE_P(Servers, Resume, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
