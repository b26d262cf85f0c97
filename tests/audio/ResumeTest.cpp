// A capture goes on through a glitch, against a real server of each kind: an input that is back
// within the wait resumes with the time it was away as silence and one reported gap; one that is not
// back ends the capture where it went; a stalled server fails one call, not the connection.
#include "AudioTesting.h"
#include "TestHooks.h"
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelvaro::test {
namespace {

constexpr double kRate = 96000.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t FramesOf(CaptureLog& log) {
    std::lock_guard lock(log.mutex);
    return log.samples.size() / 2;
}

// The frame at `seconds`, to the nearest: a time made from a frame count (a gap's start) is that
// frame again, not the one before it, as cutting off the fraction could give.
std::size_t FrameAt(double seconds) { return static_cast<std::size_t>(std::llround(std::max(0.0, seconds) * kRate)); }

// The tone heard in frames [from, to) of the log.
double FrequencyIn(CaptureLog& log, double from, double to) {
    std::lock_guard lock(log.mutex);
    const std::size_t first = FrameAt(from);
    const std::size_t last = std::min(FrameAt(to), log.samples.size() / 2);
    if (last <= first + 9600) return 0.0;
    return DominantFrequency(log.samples.data() + first * 2, last - first, 2, 0, kRate);
}

double RmsIn(CaptureLog& log, double from, double to) {
    std::lock_guard lock(log.mutex);
    const std::size_t first = FrameAt(from);
    const std::size_t last = std::min(FrameAt(to), log.samples.size() / 2);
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

// Where the click stands on the log's own time line, in seconds of sound: the steady flow of blocks
// `from` to `to` gives the most sound delivered ahead of the time passed (as above), and the click
// is that far ahead too.
double SoundAtTheClick(CaptureLog& log, std::size_t from, std::size_t to, Clock::time_point click) {
    std::lock_guard lock(log.mutex);
    if (log.lengths.size() <= to) return -1.0;
    std::uint64_t bytes = 0;
    double early = -1e9;
    for (std::size_t i = 0; i < to; ++i) {
        bytes += log.lengths[i];
        if (i >= from) early = std::max(early, static_cast<double>(bytes) / 4.0 / kRate - Seconds(log.times[i] - log.times[0]));
    }
    return early + Seconds(click - log.times[0]);
}

// What a stopped take holds: the frames delivered reach the click, within the stop's latency, and
// every gap told lies inside them.
constexpr double kStopLatency = 0.15;

void ExpectTheTakeReachesTheClick(CaptureLog& log, BassHandle handle, double atClick) {
    const double delivered = static_cast<double>(FramesOf(log)) / kRate;
    EXPECT_NEAR(delivered, atClick, kStopLatency) << "the take reaches the click";
    for (const BassGap& gap : GapsOf(handle)) {
        EXPECT_LE(static_cast<double>(gap.start + gap.frames) / kRate, delivered) << "a gap told lies inside the take";
    }
}

// A source the capture can connect to that hands over nothing yet: a device plugged back whose first
// data takes its time. Answers its module, or "" when it could not be loaded.
std::string AddSourceWithoutSound(PulseServer& server, const std::string& name) {
    std::string module = server.Pactl("load-module module-pipe-source source_name=" + name + " file=" +
                                      server.Folder() + "/" + name + ".quiet.fifo format=s16le rate=48000 channels=2");
    while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
    if (module.empty() || !WaitUntil([&] { return server.HasSource(name); })) return "";
    return module;
}

bool RemoveModule(PulseServer& server, const std::string& module, const std::string& name) {
    return server.PactlOk("unload-module " + module) && WaitUntil([&] { return !server.HasSource(name); });
}

// These look at each block as the server sends it (where a gap begins against the blocks delivered
// so far, the pace of the flow over a fraction of a second): the library's loop reads the server as
// its packets come. QuietTest.cpp holds what a quiet loop must keep of them.
class Resume : public ServerTest {
public:
    void SetUp() override {
        audio::SetQuietReadForTesting(false);
        ServerTest::SetUp();
    }
    void TearDown() override {
        ServerTest::TearDown();
        audio::SetQuietReadForTesting(true);
    }
    PulseServer& Server() { return server_; }
    int InputOf(const std::string& name) const { return InputNamed(DescriptionOf(name)); }
    bool Choose(const std::string& name) {
        const bool listed = WaitUntil([&] {
            BASS_RecordTakeInputs();
            return InputOf(name) >= 0;
        });
        return listed && BASS_RecordSetInput(InputOf(name), kInputOn, -1.0f) != 0;
    }
    // A capture of a tone source `name` added for it; 0 when it could not be started.
    BassHandle RecordANewTone(const std::string& name, CaptureLog& log) {
        if (!server_.AddToneSource(name, 700.0) || !Choose(name)) return 0;
        return BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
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

// An input that does not read again within the wait ends the capture where it went, without a gap,
// with the reason that holds at the end of the wait; the wait runs from the moment the input first
// went.
enum class AfterTheLoss { Nothing, BackWithoutSoundAndGoneAgain, ServerGoesToo };

struct Absence {
    const char* name;
    AfterTheLoss after;
    std::uint32_t reason;
    // PipeWire's pipe source hands over silence as soon as a stream is on it, so there a stream on
    // a source without sound reads at once: the row needs PulseAudio's, which waits for its writer.
    bool needsASourceThatWaits = false;
};

TEST_P(Resume, AnInputThatDoesNotReadAgainWithinTheWaitEndsTheCaptureWhereItWent) {
    constexpr auto kWait = std::chrono::milliseconds(3000);
    const Absence absences[] = {
        {"gone for good", AfterTheLoss::Nothing, kEndInputGone},
        {"back without sound and gone again before its first read", AfterTheLoss::BackWithoutSoundAndGoneAgain,
         kEndInputGone, true},
        // Last: the server stays down.
        {"the input goes, then the server", AfterTheLoss::ServerGoesToo, kEndServerGone},
    };
    audio::SetResumeWaitForTesting(kWait);
    int round = 0;
    for (const Absence& absence : absences) {
        SCOPED_TRACE(absence.name);
        if (absence.needsASourceThatWaits && server_.Kind() != ServerKind::PulseAudio) continue;
        const std::string source = "pelvaro_away" + std::to_string(++round);
        CaptureLog log;
        const BassHandle handle = RecordANewTone(source, log);
        ASSERT_NE(handle, 0u) << server_.Logs();
        const StoppedAtExit stopped(handle);
        ASSERT_TRUE(log.WaitForBlocks(30));
        const auto lost = Clock::now();
        ASSERT_TRUE(server_.RemoveSource(source));
        const auto gone = Clock::now();
        const std::size_t framesAtLoss = FramesOf(log);
        if (absence.after == AfterTheLoss::BackWithoutSoundAndGoneAgain) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            const std::string module = AddSourceWithoutSound(server_, source);
            ASSERT_FALSE(module.empty());
            // Long enough for the capture's new stream to come up on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            ASSERT_TRUE(RemoveModule(server_, module, source));
        } else if (absence.after == AfterTheLoss::ServerGoesToo) {
            server_.Kill();
        }
        EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning) << "it waits for the input";
        ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
        EXPECT_GE(Clock::now() - lost, kWait) << "it waits for the input before it ends";
        EXPECT_LT(Seconds(Clock::now() - gone), Seconds(kWait) + 1.0) << "the wait runs from the first loss";
        EXPECT_EQ(BASS_RecordGetEndReason(handle), absence.reason);
        EXPECT_TRUE(GapsOf(handle).empty()) << "the wait is not part of the recording";
        EXPECT_LT(static_cast<double>(FramesOf(log) - framesAtLoss) / kRate, 0.1) << "it ends at the loss";
    }
}

// A stop hands on everything captured up to the click however far delivery is behind, and an
// absence still going on at the click is silence up to it, told as a gap.
enum class StopWhen { InputAway, BackWithoutSound, AsTheGapIsTold };

struct StopCase {
    const char* name;
    StopWhen when;
};

TEST_P(Resume, AStopHandsOnEverythingUpToTheClick) {
    const StopCase cases[] = {
        {"the input away", StopWhen::InputAway},
        // On PipeWire the stream on it reads silence at once (see above): an absence settled at once.
        {"the input back, before its new stream's first read", StopWhen::BackWithoutSound},
        {"as soon as the gap of an input back is told", StopWhen::AsTheGapIsTold},
    };
    // Long enough that no capture ends by itself before its stop.
    audio::SetResumeWaitForTesting(std::chrono::seconds(30));
    int round = 0;
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = "pelvaro_stop" + std::to_string(++round);
        CaptureLog log;
        const BassHandle handle = RecordANewTone(source, log);
        ASSERT_NE(handle, 0u) << server_.Logs();
        const StoppedAtExit stopped(handle);
        ASSERT_TRUE(log.WaitForBlocks(40));
        const double framesAtLoss = static_cast<double>(FramesOf(log)) / kRate;
        ASSERT_TRUE(server_.RemoveSource(source));
        std::string module;
        if (c.when == StopWhen::InputAway) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        } else if (c.when == StopWhen::BackWithoutSound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            module = AddSourceWithoutSound(server_, source);
            ASSERT_FALSE(module.empty());
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_TRUE(server_.AddToneSource(source, 990.0));
            ASSERT_TRUE(WaitUntil([&] { return !GapsOf(handle).empty() && GapsOf(handle)[0].frames > 0; }));
        }
        const auto click = Clock::now();
        ASSERT_NE(BASS_ChannelStop(handle), 0);
        if (!module.empty()) {
            EXPECT_TRUE(RemoveModule(server_, module, source));
        } else if (c.when == StopWhen::AsTheGapIsTold) {
            EXPECT_TRUE(server_.RemoveSource(source));
        }

        ExpectTheTakeReachesTheClick(log, handle, SoundAtTheClick(log, 15, 35, click));
        const auto gaps = GapsOf(handle);
        ASSERT_EQ(gaps.size(), 1u) << "the absence is told";
        EXPECT_NEAR(static_cast<double>(gaps[0].start) / kRate, framesAtLoss, 0.3) << "where the input went";
        EXPECT_EQ(RmsIn(log, static_cast<double>(gaps[0].start) / kRate + 0.05,
                        static_cast<double>(gaps[0].start + gaps[0].frames) / kRate - 0.05), 0.0)
            << "the gap is silent";
        EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndStopped);
    }
}

// A take is as long as the time from its click to the stop's, whatever the server was late with:
// a stream new on a monitor, or on an input back from away, may get its first data late. Sound
// still on its way at the stop is waited for; what never comes is silence up to the click.
TEST_P(Resume, ATakeIsAsLongAsFromItsClickToItsStop) {
    enum class Take { Steady, OnAMonitor, StoppedSoonAfterItsInputIsBack };
    const std::pair<const char*, Take> takes[] = {
        {"a steady take", Take::Steady},
        {"a take on a monitor", Take::OnAMonitor},
        {"a stop half a second after its input is back", Take::StoppedSoonAfterItsInputIsBack},
    };
    audio::SetResumeWaitForTesting(std::chrono::seconds(30));
    int round = 0;
    for (const auto& [name, take] : takes) {
        SCOPED_TRACE(name);
        const std::string source = take == Take::Steady       ? std::string(PulseServer::kSineSource)
                                   : take == Take::OnAMonitor ? std::string(PulseServer::kNullMonitor)
                                                              : "pelvaro_late" + std::to_string(++round);
        if (take == Take::StoppedSoonAfterItsInputIsBack) {
            ASSERT_TRUE(server_.AddToneSource(source, 700.0));
        }
        ASSERT_TRUE(Choose(source));
        CaptureLog log;
        const auto beforeStart = Clock::now();
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        const auto clicked = Clock::now();
        ASSERT_NE(handle, 0u);
        const StoppedAtExit stopped(handle);
        ASSERT_TRUE(log.WaitForBlocks(25));
        if (take == Take::StoppedSoonAfterItsInputIsBack) {
            ASSERT_TRUE(server_.RemoveSource(source));
            ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) != 0; }));
            ASSERT_TRUE(server_.AddToneSource(source, 700.0));
            ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) == 0; }));
            // How soon a user may press Stopp after the input is back.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        const auto click = Clock::now();
        ASSERT_NE(BASS_ChannelStop(handle), 0);
        const auto stoppedAt = Clock::now();
        const double taken = static_cast<double>(FramesOf(log)) / kRate;
        // The take's stream came up between the start's call and its return.
        EXPECT_GE(taken, Seconds(click - clicked) - 0.015) << "the take reaches the click";
        EXPECT_LE(taken, Seconds(stoppedAt - beforeStart) + 0.5) << "and is not much longer";
        // The server is asked for what it holds, not waited on for a whole fragment. (A stream new
        // on a monitor, or just resumed, may get its sound late: that stop may wait for it.)
        if (take == Take::Steady) {
            EXPECT_LT(Seconds(stoppedAt - click), 0.5) << "Stopp answers within half a second";
        }
        EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndStopped);
        if (take == Take::StoppedSoonAfterItsInputIsBack) {
            EXPECT_TRUE(server_.RemoveSource(source));
        }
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

// A callback slow for a moment when the user clicks: the backlog up to the click is handed on.
struct StalledLog : CaptureLog {
    std::size_t stallAt = 60;
    std::mutex stallMutex;
    std::condition_variable stallChanged;
    bool stalling = false;
    bool released = false;
};

BassBool StallOnce(BassHandle handle, const void* samples, std::uint32_t length, void* user) {
    auto* log = static_cast<StalledLog*>(user);
    if (log->Blocks() + 1 == log->stallAt) {
        std::unique_lock lock(log->stallMutex);
        log->stalling = true;
        log->stallChanged.notify_all();
        log->stallChanged.wait_for(lock, std::chrono::seconds(10), [&] { return log->released; });
    }
    return LogBlock(handle, samples, length, user);
}

TEST_P(Resume, AStopBehindASlowCallbackHandsOnTheBacklogUpToTheClick) {
    StalledLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &StallOnce, &log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stopped(handle);
    {
        std::unique_lock lock(log.stallMutex);
        ASSERT_TRUE(log.stallChanged.wait_for(lock, std::chrono::seconds(15), [&] { return log.stalling; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto click = Clock::now();
    // The stop waits for the callback; it is let go once the stop has come.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(log.stallMutex);
        log.released = true;
        log.stallChanged.notify_all();
    });
    ASSERT_NE(BASS_ChannelStop(handle), 0);
    release.join();
    ExpectTheTakeReachesTheClick(log, handle, SoundAtTheClick(log, 20, log.stallAt - 1, click));
    EXPECT_TRUE(GapsOf(handle).empty()) << "the ring held the backlog";
}

// A sleep of the machine during a take, shown to the library through its clocks' seam, with and
// without the session's announcements around it: back within the resume wait, the time slept is
// silence in its place and one gap of its own cause; longer, the take ends where the sleep began,
// says when that was, and is not resumed.
struct Sleep {
    const char* name;
    std::chrono::seconds slept;
    bool told;
};

TEST_P(Resume, ASleepDuringATakeIsAnAbsence) {
    const Sleep sleeps[] = {
        {"5 s, announced", std::chrono::seconds(5), true},
        {"5 s, found from the clocks alone", std::chrono::seconds(5), false},
        {"40 s, announced", std::chrono::seconds(40), true},
        {"40 s, found from the clocks alone", std::chrono::seconds(40), false},
    };
    audio::SetResumeWaitForTesting(std::chrono::seconds(30));
    for (const Sleep& sleep : sleeps) {
        SCOPED_TRACE(sleep.name);
        const bool within = sleep.slept < std::chrono::seconds(30);
        CaptureLog log;
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
        ASSERT_NE(handle, 0u);
        const StoppedAtExit stopped(handle);
        ASSERT_TRUE(log.WaitForBlocks(40));
        if (sleep.told) {
            ASSERT_NE(BASS_RecordNoteSleep(1), 0);
        }
        const auto asleep = Clock::now();
        const auto wallAsleep = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
        audio::AddSleepForTesting(sleep.slept);
        if (sleep.told) {
            ASSERT_NE(BASS_RecordNoteSleep(0), 0);
        }

        if (within) {
            ASSERT_TRUE(WaitUntil([&] { return !GapsOf(handle).empty(); })) << "the sleep is told as a gap";
            const BassGap gap = GapsOf(handle).front();
            ASSERT_TRUE(WaitUntil([&] { return FramesOf(log) >= gap.start + gap.frames + 96000; }))
                << "and the take goes on";
            EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelRunning);
            ASSERT_NE(BASS_ChannelStop(handle), 0);
            const auto gaps = GapsOf(handle);
            ASSERT_EQ(gaps.size(), 1u);
            EXPECT_EQ(gaps[0].cause, kGapSlept);
            EXPECT_NEAR(static_cast<double>(gaps[0].frames) / kRate, 5.0, 0.01) << "as long as the sleep";
            const double start = static_cast<double>(gaps[0].start) / kRate;
            EXPECT_NEAR(start, SoundAtTheClick(log, 15, 35, asleep), kStopLatency) << "where the sleep began";
            // The time slept is read off two clocks, so it may come to a frame less than 5 s.
            const double end = static_cast<double>(gaps[0].start + gaps[0].frames) / kRate;
            EXPECT_EQ(RmsIn(log, start, end), 0.0) << "the time slept is silent";
            EXPECT_NEAR(FrequencyIn(log, end, 1e9), PulseServer::kSineFrequency, 5.0) << "the sound goes on after it";
            EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndStopped);
            EXPECT_EQ(BASS_RecordGetSleptAt(handle), 0);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
            EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndSlept);
            const std::int64_t sleptAt = BASS_RecordGetSleptAt(handle);
            EXPECT_NEAR(static_cast<double>(sleptAt), static_cast<double>(wallAsleep), 500.0)
                << "when the sleep began, by the wall clock";
            ExpectTheTakeReachesTheClick(log, handle, SoundAtTheClick(log, 15, 35, asleep));
            EXPECT_TRUE(GapsOf(handle).empty());
            // The input is there all along: nothing brings the take back.
            const std::size_t blocks = log.Blocks();
            EXPECT_NE(BASS_RecordNoteSleep(0), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(log.Blocks(), blocks) << "it is not resumed";
            EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped);
            EXPECT_NE(BASS_ChannelStop(handle), 0);
            EXPECT_EQ(BASS_RecordGetSleptAt(handle), sleptAt) << "told after the handle is released too";
        }
    }
}

// A sleep while the input is away counts against the wait, which the monotonic clock alone would
// not see: one longer than the wait ends the take as slept, also when only the clocks show it; a
// shorter one that leaves none of the wait ends it as the wait's end would, at once.
TEST_P(Resume, ASleepWhileTheInputIsAwayCountsAgainstTheWait) {
    struct AwaySleep {
        const char* name;
        std::chrono::milliseconds wait;
        std::chrono::milliseconds slept;
        bool told;  // BASS_RecordNoteSleep on waking
        std::uint32_t reason;
    };
    const AwaySleep sleeps[] = {
        {"longer than the wait, found from the clocks alone", std::chrono::seconds(5), std::chrono::seconds(40), false,
         kEndSlept},
        {"shorter than the wait, leaving none of it", std::chrono::seconds(120), std::chrono::milliseconds(119'900),
         true, kEndInputGone},
    };
    int round = 0;
    for (const AwaySleep& sleep : sleeps) {
        SCOPED_TRACE(sleep.name);
        audio::SetResumeWaitForTesting(sleep.wait);
        const std::string source = "pelvaro_asleep" + std::to_string(++round);
        CaptureLog log;
        const BassHandle handle = RecordANewTone(source, log);
        ASSERT_NE(handle, 0u) << server_.Logs();
        const StoppedAtExit stopped(handle);
        ASSERT_TRUE(log.WaitForBlocks(10));
        ASSERT_TRUE(server_.RemoveSource(source));
        ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) != 0; }));
        if (sleep.told) {
            ASSERT_NE(BASS_RecordNoteSleep(1), 0);
        }
        audio::AddSleepForTesting(sleep.slept);
        if (sleep.told) {
            ASSERT_NE(BASS_RecordNoteSleep(0), 0);
        }
        // Far less than the wait left on the monotonic clock, for the shorter sleep.
        ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }, sleep.wait / 4 + std::chrono::seconds(10)));
        EXPECT_EQ(BASS_RecordGetEndReason(handle), sleep.reason);
        BassGap gap{};
        EXPECT_EQ(BASS_RecordGetGaps(handle, &gap, 1), 0u) << "the wait is no part of the take";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Resume, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
