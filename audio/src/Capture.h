// One capture: a record stream on one input, its resume after the input was away, and the library's
// thread that hands its timeline (Timeline.h) to the caller's callback in blocks of steady size.
#pragma once

#include "Bass.h"
#include "Channel.h"
#include "InputList.h"
#include "LevelWatch.h"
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

    // How often another program changed its source's level while it read (not the library's own
    // writes), and the last level so set. Any thread.
    std::uint32_t LevelChanges() const { return levelChanges_.load(std::memory_order_acquire); }
    float LastOtherLevel() const { return lastOtherLevel_.load(std::memory_order_acquire); }

    // Whether it is away from its input: from the loss until it reads on with the gap settled.
    // Any thread.
    bool Away() const { return away_.load(std::memory_order_acquire); }
    // For a capture that ended because the machine slept too long: when the sleep began, in
    // milliseconds of the wall clock since the Unix epoch; 0 otherwise. Any thread.
    std::int64_t SleptAt() const { return sleptAt_.load(std::memory_order_acquire); }

    // The machine goes to sleep now (what waits is handed on at once), or is awake again. Either
    // way the clocks are looked at for a sleep. Not on the loop thread; the loop lock must not be
    // held.
    void NoteSleep(bool sleeping);

private:
    Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
            std::uint32_t channels, BassRecordCallback callback, void* user);

    // Where the capture stands. Move() is the one place the state changes, and carries each
    // move's effects.
    enum class State {
        Opening,       // its first stream is coming up: a loss fails the open
        Reading,       // the input is there, and its stream reads
        Away,          // the input is away: the resume wait runs, from the moment it first went
        Reconnecting,  // ... and a new stream to it is coming up
        Connected,     // ... and is up, but has not read yet
        Settling,      // ... and has read: the absence is filled, its length settled once the
                       // stream's pace is seen
        Over,          // stopped or ended: no stream, no timer, what is left is handed on
    };

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
    static void OnResumeTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                                void* self);
    // An exception in one of the capture's callbacks (Guard.h) ends the capture (Abandon).
    static void CallbackFailed(void* self) noexcept;
    void Run(BassHandle handle);
    void OnViewChanged() override;  // loop thread: FollowView, guarded like the callbacks
    void OnQuiet() override;        // loop thread: what came is handed on in one go
    // Holds the loop quiet while the stream reads steadily and no stop waits (needs the loop lock).
    void FollowQuiet();
    void FollowView();

    // The following need the loop lock.
    // Moves to `next`; `reason` is why the capture is over, for a move to Over.
    void Move(State next, std::uint32_t reason = kEndRunning);
    static constexpr bool Allowed(State from, State to);
    void ChooseMap();      // the stream's channels and their positions, from the source's in the view
    // Puts what the stream handed over into the timeline, widened to the capture's channels where
    // the stream has one. Needs mutex_ besides.
    void Receive(const void* data, std::size_t bytes);
    bool ConnectStream();  // a new stream on the input's source, with this capture's callbacks
    void TryResume();
    void Release();  // lets go of the streams, and of the connection's view
    // The end of a take that moves from `from` to Over for `reason` at `now` (Move). May throw.
    void TakeTheRest(State from, std::uint32_t reason, pa_usec_t now);
    void AwaitTheClick();  // at a stop: the sound up to the click, while the stream reads
    std::uint64_t ShortOfTheClick() const;
    // When the input went, found at `now`: a quiet loop finds it at its next read, but the data it
    // read then ends where the input went.
    pa_usec_t LossAt(pa_usec_t now);
    bool ReadAll(pa_stream* stream);
    bool ServerThere() const;
    void Abandon() noexcept;  // ends it at once, after an exception on the loop thread
    bool InputPresent() const;
    void NoteMute();  // notes a mute of the source as the view shows it
    // Follows the source's level in the view; `fresh`: the source is (back) there, its level is known.
    void NoteLevel(bool fresh);
    // Looks at the clocks for a sleep since the last look and acts on it; `calling` is the stream
    // whose callback looks, set aside if the capture ends.
    void CheckSleep(pa_stream* calling = nullptr);
    void SetStreamAside();  // the stream goes later, outside its own callbacks

    bool RecordEndReason(std::uint32_t reason);  // answers whether this was the first cause

    const std::shared_ptr<PulseConnection> connection_;
    const InputId input_;
    const pa_sample_spec spec_;
    pa_channel_map map_{};  // guarded by the loop lock
    std::uint8_t streamChannels_ = 0;  // the stream's own channels: the capture's, or 1; the same
    const std::size_t frameBytes_;
    const std::size_t blockBytes_;
    const std::size_t fragmentBytes_;  // the fragment asked of the server
    const std::size_t wakeBytes_;  // the capture thread is woken once this much can be delivered
    const std::size_t steadyWakeBytes_;  // ... and once this much while it reads steadily
    const BassRecordCallback callback_;
    void* const user_;
    const pa_usec_t resumeWaitMicros_;

    // Guarded by the loop lock.
    State state_ = State::Opening;
    pa_stream* stream_ = nullptr;
    pa_stream* deadStream_ = nullptr;  // a failed stream, released outside its own callbacks
    bool begun_ = false;    // Begin() was called: an end by itself is told
    pa_usec_t lostAt_ = 0;  // when the input first went, in libpulse's monotonic clock
    pa_time_event* resumeTimer_ = nullptr;
    std::int64_t asleepSeen_ = 0;  // the time the machine had slept at the last look, in microseconds
    std::int64_t lookedAt_ = 0;    // the wall clock at the last look, in microseconds
    pa_usec_t origin_ = 0;       // when the take's first stream came up, in libpulse's monotonic clock
    pa_usec_t sleptMicros_ = 0;  // the sleeps the take holds, which that clock missed
    pa_usec_t stopAt_ = 0;       // the click of the stop, once it is being stopped
    bool quietHeld_ = false;     // it holds the connection's loop quiet
    bool steady_ = false;        // it reads steadily: hands on seldom, quiet loop or not
    pa_usec_t readingSince_ = 0;  // when it last began to read (Reading)
    // When the quiet loop last had read everything, and what the timeline had produced then: the
    // data's end in time, for a loss found at the next read.
    pa_usec_t quietMarkAt_ = 0;
    std::uint64_t quietMarkProduced_ = 0;

    std::mutex mutex_;  // guards the members below; taken inside the loop lock, never around it
    std::condition_variable wake_;
    Timeline timeline_;
    bool over_ = false;   // the capture is over: deliver what is left
    bool drain_ = false;  // the input went: deliver the whole blocks there without waiting
    bool running_ = false;  // the capture thread is delivering

    std::atomic<std::uint32_t> endReason_{kEndRunning};
    std::atomic<bool> muted_{false};
    LevelWatch level_;  // guarded by the loop lock
    std::atomic<std::uint32_t> levelChanges_{0};
    std::atomic<float> lastOtherLevel_{0.0f};
    std::atomic<bool> away_{false};
    std::atomic<std::int64_t> sleptAt_{0};

    std::vector<std::uint8_t> block_;  // the capture thread's buffer, had before it runs
    std::thread thread_;
};

}  // namespace pelvaro::audio
