// One capture: a record stream on one input, and the library's thread that hands its data to the
// caller's callback in blocks of steady size. The timeline stays true to the clock: a hole in the
// server's data, data the ring had no room for, and the time the input was away are delivered as
// silence, and each such gap is kept with its place and length.
#pragma once

#include "Bass.h"
#include "ByteRing.h"
#include "Channel.h"
#include "PulseConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::audio {

class Capture final : public Channel, private PulseConnection::ViewWatcher {
public:
    static constexpr ChannelKind kKind = ChannelKind::Capture;

    // How long a capture whose input went away (or whose server did) waits for it to be back.
    static constexpr std::chrono::seconds kResumeWait{30};

    // Connects a record stream to the source of `input`, staying on that input: when the source
    // vanishes, the input's port (when it names one) is unplugged or the connection breaks, the
    // capture waits for the same input to be back and goes on reading from it; only when it is not
    // back within the resume wait does the capture end. Answers null when the stream does not come
    // up by `deadline`. No callback comes before Begin(). Not on the loop thread; the loop lock must
    // not be held.
    static std::shared_ptr<Capture> Open(std::shared_ptr<PulseConnection> connection,
                                         const InputId& input, std::uint32_t frameRate,
                                         std::uint32_t channels, BassRecordCallback callback,
                                         void* user, PulseConnection::Deadline deadline);

    ~Capture() override;

    // Starts the capture thread; the callback receives `handle`.
    void Begin(BassHandle handle);

    // Ends the capture, also while it waits for its input. When it returns, no callback is running
    // or will come, and the stream is gone. Idempotent. Not on the capture thread; the loop lock
    // must not be held.
    void Stop();

    ChannelKind Kind() const override { return kKind; }
    bool IsActive() override;

    // The gaps so far, in the order they came. Any thread.
    std::vector<BassGap> Gaps();

    // Why it ended: kEndRunning while it runs, then the first cause. Any thread.
    std::uint32_t EndReason() const { return endReason_.load(std::memory_order_acquire); }

    // Whether its source was muted on the server at some moment while it read. Any thread.
    bool Muted() const { return muted_.load(std::memory_order_acquire); }

private:
    Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
            std::uint32_t channels, BassRecordCallback callback, void* user);

    // Silence put into the timeline at a point of the ring's data.
    struct Insert {
        std::uint64_t at;  // after this many bytes pushed into the ring
        std::uint64_t bytes;
        bool open = false;  // its length is not known yet: nothing after it is delivered
    };

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
    static void OnResumeTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                                void* self);
    void Run(BassHandle handle);
    void OnViewChanged() override;  // loop thread

    // The following need the loop lock.
    bool ConnectStream();           // a new stream on the input's source, with this capture's callbacks
    void BeginWait(bool serverLost);
    void TryResume();
    void Resumed();
    void OpenAbsence();
    void CloseAbsence();
    void CloseStream();
    void EndStream(std::uint32_t reason);
    bool InputThere() const;
    void NoteMute();  // notes a mute of the source as the view shows it

    bool End(std::uint32_t reason);  // answers whether this was the first cause

    // The following need mutex_.
    void AddSilence(std::uint64_t bytes);
    std::size_t Available() const;  // bytes that can be delivered now
    void Fill(std::uint8_t* out, std::size_t count);

    const std::shared_ptr<PulseConnection> connection_;
    const InputId input_;
    const std::uint32_t frameRate_;
    const pa_sample_spec spec_;
    pa_channel_map map_{};
    const std::size_t frameBytes_;
    const std::size_t blockBytes_;
    const std::size_t wakeBytes_;  // the capture thread is woken once this much can be delivered
    const BassRecordCallback callback_;
    void* const user_;
    const pa_usec_t resumeWaitMicros_;

    // Guarded by the loop lock.
    pa_stream* stream_ = nullptr;
    pa_stream* deadStream_ = nullptr;  // a failed stream, released outside its own callbacks
    bool opened_ = false;   // Open() succeeded: a loss now makes the capture wait
    bool begun_ = false;    // Begin() was called
    bool waiting_ = false;  // the input is away
    bool resuming_ = false;  // ... and a new stream to it is connecting
    bool fillPending_ = false;  // ... and resumed: its first read opens the gap of the absence
    bool measuring_ = false;    // ... whose length is settled once the stream's pace is seen
    pa_usec_t firstReadAt_ = 0;
    pa_usec_t awayAtFirstRead_ = 0;
    std::uint64_t receivedSinceResume_ = 0;
    bool serverLost_ = false;
    pa_usec_t lostAt_ = 0;  // when the input went, in libpulse's monotonic clock
    pa_time_event* resumeTimer_ = nullptr;

    std::mutex mutex_;  // guards the members below; taken inside the loop lock, never around it
    std::condition_variable wake_;
    ByteRing ring_;
    std::uint64_t pushed_ = 0;    // bytes pushed into the ring, ever
    std::uint64_t popped_ = 0;    // ... and taken out of it
    std::uint64_t produced_ = 0;  // bytes of the timeline so far: ring data and silence
    std::deque<Insert> inserts_;
    std::vector<BassGap> gaps_;
    std::size_t openGap_ = 0;  // the gap of the open insert
    bool started_ = false;  // the first frame has come: only what comes after can be a gap
    bool streamEnded_ = false;    // the capture's input has ended for good: deliver what is left
    bool drain_ = false;          // the input went: deliver the whole blocks there without waiting
    bool stopRequested_ = false;  // Stop() was called: deliver nothing more
    bool running_ = false;        // the capture thread is delivering

    std::atomic<std::uint32_t> endReason_{kEndRunning};
    std::atomic<bool> muted_{false};

    std::thread thread_;
};

}  // namespace pelvaro::audio
