// No exception leaves the library: not out of a call, not through libpulse's frames on the loop
// thread, where it would end the program. This binary replaces operator new with one that, while
// armed, throws for the allocations of one thread (the test's own, or the library's loop thread),
// and checks that each boundary turns the failure into a failure answer, a dropped connection that
// is made again, or an ended capture, and that the library works once allocations succeed again.
#include "AudioTesting.h"
#include "TestHooks.h"
#include "Timeline.h"
#include "Tone.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

enum class Target { None, ThisThread, LoopThread };

std::atomic<Target> gTarget{Target::None};
std::atomic<pthread_t> gThread{};
std::atomic<long> gCountdown{0};  // the allocation that fails first: 1 is the next one
std::atomic<bool> gEveryAfter{false};
std::atomic<long> gFailed{0};

bool OnTarget() {
    switch (gTarget.load(std::memory_order_acquire)) {
        case Target::None: return false;
        case Target::ThisThread: return pthread_equal(pthread_self(), gThread.load()) != 0;
        case Target::LoopThread: {
            char name[16] = {};
            return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
                   std::strcmp(name, "pelvaro-pulse") == 0;
        }
    }
    return false;
}

void* Allocate(std::size_t size) {
    if (OnTarget()) {
        const long left = gCountdown.fetch_sub(1, std::memory_order_acq_rel);
        if (left == 1 || (left < 1 && gEveryAfter.load())) {
            gFailed.fetch_add(1, std::memory_order_acq_rel);
            throw std::bad_alloc();
        }
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// Fails the `nth` allocation of `target` from now on, and with `everyAfter` each one after it too.
void FailAllocations(Target target, long nth, bool everyAfter) {
    gThread = pthread_self();
    gCountdown = nth;
    gEveryAfter = everyAfter;
    gFailed = 0;
    gTarget.store(target, std::memory_order_release);
}

// Allocations succeed again; answers how many failed.
long Disarm() {
    gTarget.store(Target::None, std::memory_order_release);
    return gFailed.load();
}

}  // namespace

void* TestAllocate(std::size_t size) { return Allocate(size); }

#include "ReplacedAllocation.h"

namespace pelvaro::test {
namespace {

using namespace std::chrono_literals;

// Disarms when it goes out of scope, so a failed assertion leaves the rest of the run alone.
struct Disarmed {
    ~Disarmed() { Disarm(); }
};

// The timeline keeps silence and its gap together: an allocation refused on the way leaves it as it
// was, never with silence that no gap tells, nor with an absence whose gap is missing.
TEST(ThrowingAllocationTimeline, ARefusedGapLeavesTheTimelineAsItWas) {
    constexpr std::size_t kFrame = 4;
    audio::Timeline timeline(1000, kFrame, 64 * kFrame, 10);
    const std::vector<std::uint8_t> sound(16 * kFrame, 1);
    timeline.Receive(sound.data(), sound.size());
    const Disarmed disarmed;

    FailAllocations(Target::ThisThread, 1, true);
    EXPECT_THROW(timeline.Receive(nullptr, 8 * kFrame), std::bad_alloc) << "a hole";
    Disarm();
    EXPECT_EQ(timeline.Available(), sound.size()) << "no silence without its gap";
    EXPECT_TRUE(timeline.Gaps().empty());

    FailAllocations(Target::ThisThread, 1, true);
    EXPECT_THROW(timeline.OpenAbsence(0, 1'000'000), std::bad_alloc);
    Disarm();
    EXPECT_FALSE(timeline.AbsenceOpen()) << "no absence without its gap";
    EXPECT_TRUE(timeline.Gaps().empty());

    // Once memory is there again, both work as ever: away for a second, and read again for 20 ms.
    timeline.Receive(nullptr, 8 * kFrame);
    ASSERT_TRUE(timeline.OpenAbsence(0, 1'000'000));
    timeline.Receive(sound.data(), sound.size());
    EXPECT_EQ(timeline.CloseAbsence(1'020'000), 1000 * kFrame);
    EXPECT_EQ(timeline.Gaps().size(), 1u) << "the hole and the absence touch: one gap";
}

class ThrowingAllocation : public ServerTest {
protected:
    // What the server holds of the library's captures and playbacks.
    std::size_t SourceOutputs() const { return Lines("list short source-outputs"); }
    std::size_t SinkInputs() const { return Lines("list short sink-inputs"); }

private:
    std::size_t Lines(const std::string& command) const {
        const std::string list = server_.Pactl(command);
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
    }
};

// Every allocation a call makes fails in turn, the first, then the second, ..., until the call gets
// through without reaching the one that fails. No call lets the exception out; a call that failed
// leaves no capture behind on the server, and the library works afterwards.
TEST_P(ThrowingAllocation, EveryAllocationOfACallFailingInTurnGivesItsFailureAnswer) {
    CaptureLog log;
    const auto start = [&] { return BASS_RecordStart(96000, 2, 0, &LogBlock, &log); };
    const std::vector<std::uint8_t> image = MakeToneWav(440.0, 0.5);
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Call> calls = {
        {"BASS_RecordTakeInputs", [] { BASS_RecordTakeInputs(); }},
        {"BASS_RecordGetInputName", [] { BASS_RecordGetInputName(0); }},
        {"BASS_RecordGetInput", [] { float level = 0; BASS_RecordGetInput(0, &level); }},
        {"BASS_RecordSetInput", [] { BASS_RecordSetInput(0, kInputOn, 0.5f); }},
        {"BASS_RecordGetChosen", [] { BASS_RecordGetChosen(); }},
        {"BASS_RecordStart and BASS_ChannelStop",
         [&] {
             const BassHandle handle = start();
             BASS_ChannelIsActive(handle);
             BASS_RecordGetGaps(handle, nullptr, 0);
             BASS_ChannelStop(handle);
             BASS_RecordGetEndReason(handle);
             BASS_RecordGetMuted(handle);
         }},
        {"BASS_StreamCreateFile, BASS_ChannelPlay and BASS_StreamFree",
         [&] {
             const BassHandle handle = BASS_StreamCreateFile(1, image.data(), 0, image.size(), 0);
             BASS_ChannelPlay(handle, 1);
             BASS_ChannelStop(handle);
             BASS_StreamFree(handle);
         }},
        {"BASS_RecordFree and BASS_RecordInit",
         [] {
             BASS_RecordFree();
             BASS_RecordInit(kDefaultDevice);
         }},
    };
    const Disarmed disarmed;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        long failed = 1;
        for (long nth = 1; failed > 0 && nth < 10000; ++nth) {
            FailAllocations(Target::ThisThread, nth, false);
            EXPECT_NO_THROW(call.call()) << "allocation " << nth;
            failed = Disarm();
            // The init may have failed: the side is opened again for the next round.
            BASS_RecordInit(kDefaultDevice);
            ASSERT_TRUE(WaitUntil([&] { return SourceOutputs() == 0 && SinkInputs() == 0; }))
                << "a stream of a call that failed at allocation " << nth << " is left on the server";
        }
        EXPECT_EQ(failed, 0) << "the call got through once every allocation of it had failed in turn";
    }

    ASSERT_GT(BASS_RecordTakeInputs(), 0);
    ASSERT_NE(BASS_RecordSetInput(0, kInputOn, -1.0f), 0);
    const BassHandle handle = start();
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stop(handle);
    EXPECT_TRUE(log.WaitForBlocks(10));
}

// The library's loop thread can allocate nothing while a device is plugged in: the connection drops
// and is made again once it can, and the capture going on meanwhile waits and resumes (or, where a
// gap of its own could not be kept, ends for want of memory). The device is listed afterwards.
TEST_P(ThrowingAllocation, ALoopThreadThatCanAllocateNothingDropsTheConnectionAndComesBack) {
    audio::SetResumeWaitForTesting(20s);
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stop(handle);
    ASSERT_TRUE(log.WaitForBlocks(10));
    const std::uint32_t connects = BASS_RecordGetConnects();

    const Disarmed disarmed;
    FailAllocations(Target::LoopThread, 1, true);
    const std::string module = server_.Pactl(
        "load-module module-null-sink sink_name=pelvaro_plugged sink_properties=device.description=pelvaro_plugged");
    ASSERT_FALSE(module.empty()) << server_.Logs();
    ASSERT_TRUE(WaitUntil([] { return gFailed.load() > 0; })) << "the loop thread was told of the device";
    Disarm();

    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetConnects() > connects; })) << "connected again";
    const std::string monitor = DescriptionOf("pelvaro_plugged.monitor");
    ASSERT_TRUE(WaitUntil([&] {
        BASS_RecordTakeInputs();
        return InputNamed(monitor) >= 0;
    })) << "the device is listed";
    if (BASS_ChannelIsActive(handle) == kChannelRunning) {
        const std::size_t before = log.Blocks();
        EXPECT_TRUE(log.WaitForBlocks(before + 10)) << "the capture goes on";
    } else {
        EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndNoMemory);
    }
    server_.PactlOk("unload-module " + module.substr(0, module.find('\n')));
}

// The gap a capture must keep cannot be recorded (a callback so slow that the ring overflows, and no
// memory for the gap): the capture ends for want of memory, hands on what it has, and lets go of its
// stream. The connection and a new capture work as before.
struct HeldLog : CaptureLog {
    std::mutex hold;
    std::atomic<bool> held{false};
};

BassBool HeldBlock(BassHandle handle, const void* samples, std::uint32_t length, void* user) {
    auto* log = static_cast<HeldLog*>(user);
    if (log->held.load()) {
        std::lock_guard wait(log->hold);
    }
    return LogBlock(handle, samples, length, user);
}

TEST_P(ThrowingAllocation, ACaptureThatCannotKeepItsGapEndsForWantOfMemory) {
    // An event of the server that comes while armed (a busy machine's server may tell the state of
    // the source late) fails in the connection's callbacks instead, which drop the connection: the
    // capture then waits and goes on, and the round is tried again.
    for (int round = 1;; ++round) {
        ASSERT_LE(round, 3) << "each round, an allocation of the connection failed before the capture's";
        HeldLog log;
        std::unique_lock hold(log.hold);
        const BassHandle handle = BASS_RecordStart(96000, 2, 0, &HeldBlock, &log);
        ASSERT_NE(handle, 0u);
        const StoppedAtExit stop(handle);
        ASSERT_TRUE(log.WaitForBlocks(10));
        const std::uint32_t connects = BASS_RecordGetConnects();

        const Disarmed disarmed;
        log.held = true;
        FailAllocations(Target::LoopThread, 1, true);
        // The ring holds 4 s; the sound beyond it is a gap, whose record cannot be had.
        ASSERT_TRUE(WaitUntil([] { return gFailed.load() > 0; }, 20s));
        Disarm();
        log.held = false;
        hold.unlock();

        ASSERT_TRUE(WaitUntil([&] {
            return BASS_ChannelIsActive(handle) == kChannelStopped || BASS_RecordGetConnects() != connects;
        }));
        if (BASS_RecordGetConnects() != connects) continue;
        EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndNoMemory);
        EXPECT_GT(log.Blocks(), 10u + 150u) << "what waited in the ring is handed on";
        EXPECT_TRUE(WaitUntil([&] { return SourceOutputs() == 0; })) << "the stream is let go";
        break;
    }

    CaptureLog next;
    const BassHandle again = BASS_RecordStart(96000, 2, 0, &LogBlock, &next);
    ASSERT_NE(again, 0u);
    const StoppedAtExit stopAgain(again);
    EXPECT_TRUE(next.WaitForBlocks(10)) << "the connection is the one it was, and records";
}

// Runs `body` on a thread of its own and answers whether it returned within `limit`. A body that
// hangs for good cannot be joined: the run then ends here, with the reason, rather than at the
// test runner's timeout.
bool ReturnsWithin(std::chrono::seconds limit, const std::function<void()>& body, const char* what) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    std::thread thread([&] {
        body();
        std::lock_guard lock(mutex);
        done = true;
        returned.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!returned.wait_for(lock, limit, [&] { return done; })) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::abort();
    }
    lock.unlock();
    thread.join();
    return true;
}

// A stop while the input is away needs memory for the silence up to the click. Refused, the take
// ends without it: the stop returns, the stream is let go, and the capture is over.
TEST_P(ThrowingAllocation, AStopWhileTheInputIsAwayReturnsWhenItsAllocationIsRefused) {
    audio::SetResumeWaitForTesting(30s);
    const std::string source = "pelvaro_gone";
    ASSERT_TRUE(ChooseNewTone(source, 700.0));
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(log.WaitForBlocks(10));
    ASSERT_TRUE(server_.RemoveSource(source));
    ASSERT_TRUE(WaitUntil([&] { return BASS_RecordGetAway(handle) != 0; }));

    const Disarmed disarmed;
    BassBool stopped = 0;
    long failed = 0;
    ReturnsWithin(60s, [&] {
        FailAllocations(Target::ThisThread, 1, false);
        stopped = BASS_ChannelStop(handle);
        failed = Disarm();
    }, "BASS_ChannelStop");
    EXPECT_EQ(failed, 1) << "the stop met the refused allocation";
    EXPECT_NE(stopped, 0);
    EXPECT_EQ(BASS_ChannelIsActive(handle), kChannelStopped);
    EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndStopped);
    EXPECT_TRUE(WaitUntil([&] { return SourceOutputs() == 0; })) << "the stream is let go";
}

// A sleep seen by BASS_RecordNoteSleep whose silence cannot be had for want of memory is not lost:
// the next look finds it again. The server is stopped meanwhile, so that no read of the library's
// own thread looks at the clocks first.
TEST_P(ThrowingAllocation, ASleepWhoseSilenceWasRefusedIsKeptAtTheNextLook) {
    audio::SetResumeWaitForTesting(20s);
    CaptureLog log;
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stop(handle);
    ASSERT_TRUE(log.WaitForBlocks(10));

    ASSERT_TRUE(server_.Pause());
    audio::AddSleepForTesting(2s);
    {
        const Disarmed disarmed;
        long failed = 1;
        long refusedLooks = 0;
        for (long nth = 1; failed > 0 && nth < 1000; ++nth) {
            FailAllocations(Target::ThisThread, nth, false);
            BASS_RecordNoteSleep(0);
            failed = Disarm();
            refusedLooks += failed;
        }
        EXPECT_EQ(failed, 0);
        EXPECT_GT(refusedLooks, 0);
    }
    ASSERT_TRUE(server_.Resume());
    BassGap gap{};
    ASSERT_EQ(BASS_RecordGetGaps(handle, &gap, 1), 1u) << "the sleep is told";
    EXPECT_EQ(gap.cause, kGapSlept);
    EXPECT_NEAR(static_cast<double>(gap.frames) / 96000.0, 2.0, 0.01);
    const std::size_t blocks = log.Blocks();
    EXPECT_TRUE(log.WaitForBlocks(blocks + 10)) << "the take goes on";
}

// A notify function that throws: the change goes untold, and nothing else happens. Neither the
// capture's thread, whose callback ended the take, nor the loop thread has anywhere to send it.
TEST_P(ThrowingAllocation, ANotifyFunctionThatThrowsEndsNothing) {
    struct Notices {
        std::atomic<int> thrown{0};
    } notices;
    ASSERT_NE(BASS_RecordSetNotify(
                  [](void* user) {
                      static_cast<Notices*>(user)->thrown.fetch_add(1);
                      throw std::runtime_error("the program cannot be told");
                  },
                  &notices),
              0);
    struct Unset {
        ~Unset() { BASS_RecordSetNotify(nullptr, nullptr); }
    } unset;
    CaptureLog log;
    log.answerZeroAt = 5;
    const std::uint32_t changes = BASS_RecordGetChanges();
    const BassHandle handle = BASS_RecordStart(96000, 2, 0, &LogBlock, &log);
    ASSERT_NE(handle, 0u);
    const StoppedAtExit stop(handle);
    ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(handle) == kChannelStopped; }));
    EXPECT_EQ(BASS_RecordGetEndReason(handle), kEndCallback);
    EXPECT_NE(BASS_RecordGetChanges(), changes) << "the end is counted";
    EXPECT_GT(notices.thrown.load(), 0);

    // A change of the view, told on the loop thread.
    const int thrown = notices.thrown.load();
    ASSERT_TRUE(server_.PactlOk(std::string("set-source-volume ") + PulseServer::kSineSource + " 30%"));
    EXPECT_TRUE(WaitUntil([&] { return notices.thrown.load() > thrown; }));
    CaptureLog next;
    const BassHandle again = BASS_RecordStart(96000, 2, 0, &LogBlock, &next);
    ASSERT_NE(again, 0u);
    const StoppedAtExit stopAgain(again);
    EXPECT_TRUE(next.WaitForBlocks(10)) << "the library works on";
}

INSTANTIATE_TEST_SUITE_P(Servers, ThrowingAllocation, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
