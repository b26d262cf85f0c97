// One capture: a record stream on one input, its resume after the input was away, and the library's
// thread that hands its timeline (Timeline.h) to the caller's callback in blocks of steady size.
#pragma once

#include "Bass.h"
#include "Channel.h"
#include "PulseConnection.h"
#include "Timeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::audio {

class Capture final : public Channel, private PulseConnection::ViewWatcher {
public:
    static constexpr ChannelKind kKind = ChannelKind::Capture;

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

    // Starts the capture thread; the callback receives `handle`. False when the system refuses a
    // thread: the capture is then stopped.
    bool Begin(BassHandle handle);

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

    // Where the capture stands with its input. Move() is the one place the state changes.
    enum class Absence {
        Present,    // the input is there (or the capture is over)
        Waiting,    // the input is away
        Resuming,   // ... and a new stream to it is connecting
        Resumed,    // ... and up: its first read opens the absence in the timeline
        Measuring,  // ... whose length is settled once the stream's pace is seen
    };

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
    static void OnResumeTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                                void* self);
    // An exception in one of the capture's callbacks (Guard.h) ends the capture (Abandon).
    static void CallbackFailed(void* self) noexcept;
    void Run(BassHandle handle);
    void OnViewChanged() override;  // loop thread: FollowView, guarded like the callbacks
    void FollowView();

    // The following need the loop lock.
    // Moves the absence to `next`, opening and settling it in the timeline on the way; answers
    // the bytes of silence an absence got when this move settled it.
    std::uint64_t Move(Absence next);
    static constexpr bool Allowed(Absence from, Absence to);
    void ChooseMap();      // the stream's channels and their positions, from the source's in the view
    // Puts what the stream handed over into the timeline, widened to the capture's channels where
    // the stream has one. Needs mutex_ besides.
    void Receive(const void* data, std::size_t bytes);
    bool ConnectStream();  // a new stream on the input's source, with this capture's callbacks
    void BeginWait(bool serverLost);
    void TryResume();
    void Release();  // lets go of the stream and the timer, and of the connection's view
    void End(std::uint32_t reason);  // the capture is over: what is left is delivered
    void Abandon() noexcept;         // ends it at once, after an exception on the loop thread
    bool InputPresent() const;
    void NoteMute();  // notes a mute of the source as the view shows it

    bool RecordEndReason(std::uint32_t reason);  // answers whether this was the first cause

    const std::shared_ptr<PulseConnection> connection_;
    const InputId input_;
    const pa_sample_spec spec_;
    pa_channel_map map_{};  // guarded by the loop lock
    std::uint8_t streamChannels_ = 0;  // the stream's own channels: the capture's, or 1; the same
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
    Absence absence_ = Absence::Present;
    bool serverLost_ = false;
    pa_usec_t lostAt_ = 0;  // when the input went, in libpulse's monotonic clock
    pa_time_event* resumeTimer_ = nullptr;

    std::mutex mutex_;  // guards the members below; taken inside the loop lock, never around it
    std::condition_variable wake_;
    Timeline timeline_;
    bool ended_ = false;          // the capture is over: deliver what is left
    bool drain_ = false;          // the input went: deliver the whole blocks there without waiting
    bool stopRequested_ = false;  // Stop() was called: deliver no more than the allowance
    std::size_t stopAllowance_ = 0;  // what waited for the next wake-up, and an absence's silence
    bool running_ = false;        // the capture thread is delivering

    std::atomic<std::uint32_t> endReason_{kEndRunning};
    std::atomic<bool> muted_{false};

    std::vector<std::uint8_t> block_;  // the capture thread's buffer, had before it runs
    std::thread thread_;
};

}  // namespace pelvaro::audio
