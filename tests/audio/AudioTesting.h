// Shared pieces of the audio library's tests: a fixture with a private server, a recording callback
// that logs what it gets, and waiting with a deadline.
#pragma once

#include "Bass.h"
#include "PulseServer.h"
#include "ServerKinds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace pelvaro::test {

using Clock = std::chrono::steady_clock;

// How long captures of the tests wait for an input that went away, unless a test sets another.
inline constexpr std::chrono::milliseconds kShortResumeWait{1000};

// Stops a capture when it goes out of scope, so a test that fails half-way never leaves a capture
// writing into a log that is gone.
class StoppedAtExit {
public:
    explicit StoppedAtExit(BassHandle handle) : handle_(handle) {}
    ~StoppedAtExit() { BASS_ChannelStop(handle_); }
    StoppedAtExit(const StoppedAtExit&) = delete;
    StoppedAtExit& operator=(const StoppedAtExit&) = delete;

private:
    BassHandle handle_;
};

// Everything a capture handed to its callback.
struct CaptureLog {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::int16_t> samples;
    std::vector<std::uint32_t> lengths;
    std::vector<Clock::time_point> times;
    std::size_t answerZeroAt = SIZE_MAX;  // the callback answers 0 for this block (1-based)

    std::size_t Blocks();
    // Waits until at least `count` blocks came; false after `limit`.
    bool WaitForBlocks(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));
};

// The recording callback for the tests; `user` is a CaptureLog.
BassBool LogBlock(BassHandle handle, const void* samples, std::uint32_t length, void* user);

// A plain record stream of libpulse's own beside the library's capture, on the same source and in
// the same format (16-bit stereo, 96000 frames/s, fragments of 20 ms), logging what the server sent
// it as it came, a hole the server marks as silence. A loaded server may send less than the clock
// (its graph or a source's feeder not scheduled in time): a check of the library measures what it
// delivered against what the server sent, seen here. Connects to the server the fixture started.
class ServerSideRecording {
public:
    // Records `source` into `log` until Stop() or destruction; Started() says whether the stream is
    // up (it is then reading when the constructor returns).
    ServerSideRecording(const std::string& source, CaptureLog& log);
    ~ServerSideRecording();
    ServerSideRecording(const ServerSideRecording&) = delete;
    ServerSideRecording& operator=(const ServerSideRecording&) = delete;

    bool Started() const { return started_; }
    // Ends the stream; no more is logged afterwards.
    void Stop();

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    bool started_ = false;
};

// The most seconds of sound a log had delivered beyond the seconds passed since `origin`, over the
// blocks that came within [from, to]. A block can come late (a busy machine wakes its reader late)
// but never before its sound was there, so the largest such lead stands for the log's flow at that
// time, whatever its lateness; NaN when no block came then. Two leads of one log tell how far its
// flow fell behind the clock, or ran ahead of it, in between.
double LeadWithin(CaptureLog& log, Clock::time_point origin, Clock::time_point from, Clock::time_point to,
                  double frameRate = 96000.0, unsigned frameBytes = 4);

// The private server of a test and the library opened on it: the parts of the fixture that do not
// depend on how the test is parameterized.
class ServerFixture {
protected:
    explicit ServerFixture(ServerKind kind) : server_(kind) {}

    // Starts the server and opens both sides of the library on it.
    void StartServerAndLibrary();
    // Releases both sides of the library, before the server goes.
    void FreeLibrary();

    // Index of the library's input named `description`, or -1.
    static int InputNamed(const std::string& description);

    // Adds a tone source `name` of `frequency` Hz, waits until the library lists it, and makes it the
    // input; false when any of it failed.
    bool ChooseNewTone(const std::string& name, double frequency);

    // The description of the server's source `name`, as pactl reports it.
    std::string DescriptionOf(const std::string& name) const;

    // The raw channel volumes pactl reports for source `name`.
    std::vector<long> SourceVolumes(const std::string& name) const;

    PulseServer server_;
};

// Starts a private server of the test's kind for each test and opens both sides of the library on
// it; releases both afterwards. The parameter is the server kind, or a tuple that begins with it:
//
//   class CaptureTest : public ServerTest {};
//   TEST_P(CaptureTest, ...) { ... }
//   INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest, ServerKinds(), ServerKindName);
template <typename Param>
class ServerTestOf : public ::testing::TestWithParam<Param>, protected ServerFixture {
protected:
    ServerTestOf() : ServerFixture(KindOf(this->GetParam())) {}

    void SetUp() override {
        PELVARO_NEED_SERVER(server_.Kind());
        StartServerAndLibrary();
    }
    void TearDown() override { FreeLibrary(); }
};

using ServerTest = ServerTestOf<ServerKind>;

// The gaps of a capture so far. While the capture runs a gap may come between two calls, so the count
// is taken from the call that copies them, with room made for more until they fit.
std::vector<BassGap> GapsOf(BassHandle handle);

}  // namespace pelvaro::test
