/*
 * Holds the shared test helpers: a recording callback that logs each block's samples, byte length
 * and arrival time into a CaptureLog, a libpulse record stream beside the library's capture that
 * feeds the same callback, a measure of how far a log's delivered sound ran ahead of the clock,
 * and the fixture steps that bring up the server and library and pick inputs from pactl output.
 * ServerSideRecording runs its own threaded mainloop: the constructor connects a context, then a
 * stream, waiting for each under the loop's lock, and Stop tears down the stream before the
 * context before stopping the loop.
 */
#include "AudioTesting.h"

#include "TestHooks.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

namespace pelvaro::test {

std::size_t CaptureLog::Blocks() {
    std::lock_guard lock(mutex);
    return lengths.size();
}

bool CaptureLog::WaitForBlocks(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate form rechecks the count on every wakeup and at the deadline, so spurious
    // wakeups are absorbed and blocks that arrived just in time still count.
    return arrived.wait_for(lock, limit, [&] { return lengths.size() >= count; });
}

BassBool LogBlock(BassHandle, const void* samples, std::uint32_t length, void* user) {
    auto* log = static_cast<CaptureLog*>(user);
    const auto now = Clock::now();
    bool keepGoing = true;
    {
        std::lock_guard lock(log->mutex);
        const auto* first = static_cast<const std::int16_t*>(samples);
        // Length is in bytes and samples are 16-bit, so a 7680-byte block adds 3840 samples; an
        // odd trailing byte would be dropped.
        log->samples.insert(log->samples.end(), first, first + length / 2);
        log->lengths.push_back(length);
        log->times.push_back(now);
        // The size already includes this block, so answerZeroAt = 5 makes the fifth call answer 0;
        // the SIZE_MAX default is never reached.
        keepGoing = log->lengths.size() != log->answerZeroAt;
    }
    // Notifying after the lock is released means a woken waiter does not immediately block on the
    // mutex.
    log->arrived.notify_all();
    return keepGoing ? 1 : 0;
}

struct ServerSideRecording::Loop {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    CaptureLog* log = nullptr;
    std::vector<std::uint8_t> silence;

    static void OnContextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Loop*>(self)->mainloop, 0);
    }
    static void OnStreamState(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Loop*>(self)->mainloop, 0);
    }
    static void OnRead(pa_stream* stream, std::size_t, void* self) {
        auto* loop = static_cast<Loop*>(self);
        // Drains every fragment that is ready, since one read callback may cover several.
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            // A null pointer with a nonzero size is a hole the server marks; it is logged as zeros
            // of the same length so the log keeps time.
            if (data == nullptr) {
                loop->silence.assign(bytes, 0);
                data = loop->silence.data();
            }
            // The callback's answer is ignored here, so answerZeroAt never ends this stream.
            LogBlock(0, data, static_cast<std::uint32_t>(bytes), loop->log);
            // Each peek that returned data or a hole needs its own drop, or the next peek returns
            // the same fragment.
            pa_stream_drop(stream);
        }
    }

    // Polls `done` with the loop's lock held, for up to 10 s.
    bool WaitLocked(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            // Releasing the lock while sleeping lets the mainloop thread dispatch events and move
            // the state forward.
            pa_threaded_mainloop_unlock(mainloop);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(mainloop);
        }
        return true;
    }
};

ServerSideRecording::ServerSideRecording(const std::string& source, CaptureLog& log)
    : loop_(std::make_unique<Loop>()) {
    Loop& loop = *loop_;
    loop.log = &log;
    loop.mainloop = pa_threaded_mainloop_new();
    if (loop.mainloop == nullptr) return;
    loop.context = pa_context_new(pa_threaded_mainloop_get_api(loop.mainloop), "Pelvaro test side recording");
    if (loop.context == nullptr) return;
    pa_context_set_state_callback(loop.context, &Loop::OnContextState, &loop);
    if (pa_context_connect(loop.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    // The lock is taken before the start so the loop's callbacks cannot run before these waits,
    // which expect it held.
    pa_threaded_mainloop_lock(loop.mainloop);
    // On these early returns started_ stays false, and Stop later frees whatever was already
    // created.
    if (pa_threaded_mainloop_start(loop.mainloop) < 0) {
        pa_threaded_mainloop_unlock(loop.mainloop);
        return;
    }
    const bool connected = loop.WaitLocked([&] {
        const pa_context_state_t state = pa_context_get_state(loop.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(loop.context) == PA_CONTEXT_READY;
    if (connected) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 96000, 2};
        loop.stream = pa_stream_new(loop.context, "Pelvaro test side recording", &spec, nullptr);
    }
    if (loop.stream != nullptr) {
        pa_stream_set_state_callback(loop.stream, &Loop::OnStreamState, &loop);
        pa_stream_set_read_callback(loop.stream, &Loop::OnRead, &loop);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // 96000 / 50 = 1920 frames, or 20 ms; at 4 bytes per stereo 16-bit frame that is 7680
        // bytes.
        attr.fragsize = 96000 / 50 * 4;
        // The && chain short-circuits, so a failed connect skips the wait; ADJUST_LATENCY makes
        // the server honour the fragment size.
        started_ = pa_stream_connect_record(loop.stream, source.c_str(), &attr,
                                            static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE |
                                                                           PA_STREAM_ADJUST_LATENCY)) == 0 &&
                   loop.WaitLocked([&] {
                       const pa_stream_state_t state = pa_stream_get_state(loop.stream);
                       return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                   }) &&
                   pa_stream_get_state(loop.stream) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(loop.mainloop);
}

ServerSideRecording::~ServerSideRecording() { Stop(); }

void ServerSideRecording::Stop() {
    Loop& loop = *loop_;
    // A null mainloop means the constructor failed at once or Stop already ran, so the
    // destructor's call after an explicit Stop does nothing.
    if (loop.mainloop == nullptr) return;
    pa_threaded_mainloop_lock(loop.mainloop);
    if (loop.stream != nullptr) {
        // Callbacks are cleared before disconnecting, so nothing is logged once Stop returns.
        pa_stream_set_read_callback(loop.stream, nullptr, nullptr);
        pa_stream_set_state_callback(loop.stream, nullptr, nullptr);
        pa_stream_disconnect(loop.stream);
        pa_stream_unref(loop.stream);
        loop.stream = nullptr;
    }
    if (loop.context != nullptr) {
        pa_context_set_state_callback(loop.context, nullptr, nullptr);
        pa_context_disconnect(loop.context);
        pa_context_unref(loop.context);
        loop.context = nullptr;
    }
    // The lock is released first because the loop thread needs it to finish, and stopping joins
    // that thread.
    pa_threaded_mainloop_unlock(loop.mainloop);
    pa_threaded_mainloop_stop(loop.mainloop);
    pa_threaded_mainloop_free(loop.mainloop);
    loop.mainloop = nullptr;
}

double LeadWithin(CaptureLog& log, Clock::time_point origin, Clock::time_point from, Clock::time_point to,
                  double frameRate, unsigned frameBytes) {
    std::lock_guard lock(log.mutex);
    double lead = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < log.lengths.size(); ++i) {
        // Bytes accumulate over every block, including those before `from`, so each block's total
        // is all sound delivered up to it.
        bytes += log.lengths[i];
        if (log.times[i] < from || log.times[i] > to) continue;
        // Division to whole frames, then to seconds: 768000 bytes is 192000 frames, or 2.0 s; a
        // block at 1.9 s after origin leads by 0.1 s.
        const double ahead = static_cast<double>(bytes / frameBytes) / frameRate -
                             std::chrono::duration<double>(log.times[i] - origin).count();
        if (std::isnan(lead) || ahead > lead) lead = ahead;
    }
    return lead;
}

void ServerFixture::StartServerAndLibrary() {
    // Captures whose input goes for good end a second later; tests of the resume wait longer.
    audio::SetResumeWaitForTesting(kShortResumeWait);
    ASSERT_TRUE(server_.Start()) << "the private " << KindName(server_.Kind())
                                 << " server did not come up:\n" << server_.Logs();
    // The record side is opened before the output side, and FreeLibrary releases them in that
    // order.
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0) << "the library did not connect:\n" << server_.Logs();
    ASSERT_NE(BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr), 0)
        << "the output side did not open:\n" << server_.Logs();
}

void ServerFixture::FreeLibrary() {
    BASS_RecordFree();
    BASS_Free();
}

int ServerFixture::InputNamed(const std::string& description) {
    // The loop ends at the first index for which the library returns no name.
    for (int i = 0; const char* name = BASS_RecordGetInputName(i); ++i) {
        if (description == name) return i;
    }
    return -1;
}

bool ServerFixture::ChooseNewTone(const std::string& name, double frequency) {
    if (!server_.AddToneSource(name, frequency)) return false;
    const std::string description = DescriptionOf(name);
    const bool listed = WaitUntil([&] {
        // The inputs are taken again on each poll so a newly added source can appear.
        BASS_RecordTakeInputs();
        return InputNamed(description) >= 0;
    });
    return listed && BASS_RecordSetInput(InputNamed(description), kInputOn, -1.0f) != 0;
}

std::string ServerFixture::DescriptionOf(const std::string& name) const {
    std::istringstream lines(server_.Pactl("list sources"));
    bool inSource = false;
    for (std::string line; std::getline(lines, line);) {
        // Leading blanks are trimmed; a blank line becomes empty text.
        const auto text = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                          ? line.size()
                                          : line.find_first_not_of(" \t"));
        // Each Name line resets the flag, so only the matching source's Description is returned;
        // "" when none matches.
        if (text.rfind("Name: ", 0) == 0) inSource = text.substr(6) == name;
        if (inSource && text.rfind("Description: ", 0) == 0) return text.substr(13);
    }
    return "";
}

std::vector<long> ServerFixture::SourceVolumes(const std::string& name) const {
    const std::string out = server_.Pactl("get-source-volume " + name);
    const std::string firstLine = out.substr(0, out.find('\n'));
    std::vector<long> volumes;
    // On a line like "front-left: 65536 / 100% / 0.00 dB", the raw 65536 is captured for each
    // channel.
    static const std::regex kVolume(R"((\d+) / +\d+%)");
    for (std::sregex_iterator it(firstLine.begin(), firstLine.end(), kVolume), end; it != end; ++it) {
        volumes.push_back(std::stol((*it)[1]));
    }
    return volumes;
}

std::vector<BassGap> GapsOf(BassHandle handle) {
    std::vector<BassGap> gaps(4);
    for (;;) {
        const std::uint32_t count = BASS_RecordGetGaps(handle, gaps.data(), static_cast<std::uint32_t>(gaps.size()));
        // A count above the room given means more gaps exist: 6 against 4 grows the vector to 6
        // and asks again; once it fits, the vector is cut to the count.
        const bool fitted = count <= gaps.size();
        gaps.resize(count);
        if (fitted) return gaps;
    }
}

}  // namespace pelvaro::test
