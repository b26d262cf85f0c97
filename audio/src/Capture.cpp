#include "Capture.h"
#include "Guard.h"
#include "SleepClock.h"
#include "TestHooks.h"
#include "Timings.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <ctime>
#include <vector>

namespace pelvaro::audio {
namespace {

constexpr pa_usec_t kBlockMicros = Micros(kCaptureBlock);
constexpr pa_usec_t kFragmentMicros = Micros(kCaptureFragment);
constexpr pa_usec_t kWakeMicros = Micros(kCaptureWake);
constexpr pa_usec_t kRingMicros = Micros(kCaptureRing);
constexpr pa_usec_t kPaceMicros = Micros(kResumePace);

std::atomic<pa_usec_t> gResumeWaitMicros{Micros(kResumeWait)};
std::atomic<std::int64_t> gSleptForTestingMicros{0};

// The time slept since the boot (SleepClock.h), and the wall clock.
struct Clocks {
    std::int64_t asleep;  // microseconds slept since the boot
    std::int64_t wall;    // microseconds since the Unix epoch
};

Clocks ReadClocks() {
    const std::int64_t slept = gSleptForTestingMicros.load();
    return {SleptSinceBoot() + slept, ReadSystemClock(CLOCK_REALTIME)};
}

// Marks the callback's thread so that library calls made from inside it are refused.
thread_local bool tInsideCaptureCallback = false;

// The ring holds kCaptureRing on top of what waits for the next hand-on: a wake's worth, or where
// the loop may be quiet, a quiet read's worth with a fragment and a steady hand-on's.
std::size_t RingBytes(std::uint32_t frameRate, std::size_t frameBytes, std::size_t wakeBytes,
                      std::size_t steadyWakeBytes) {
    const pa_usec_t waiting = LoopThread::QuietAllowed() ? LoopThread::kQuietRead + kFragmentMicros : 0;
    const std::size_t extra = LoopThread::QuietAllowed() ? std::max(wakeBytes, steadyWakeBytes) : wakeBytes;
    return static_cast<std::size_t>(frameRate * (kRingMicros + waiting) / 1'000'000) * frameBytes + extra;
}

}  // namespace

bool InsideCaptureCallback() { return tInsideCaptureCallback; }

void SetResumeWaitForTesting(std::chrono::milliseconds wait) {
    gResumeWaitMicros = Micros(wait);
}

void AddSleepForTesting(std::chrono::milliseconds slept) {
    gSleptForTestingMicros += static_cast<std::int64_t>(Micros(slept));
}

Capture::Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
                 std::uint32_t channels, BassRecordCallback callback, void* user)
    : connection_(std::move(connection)),
      input_(std::move(input)),
      spec_{PA_SAMPLE_S16LE, frameRate, static_cast<std::uint8_t>(channels)},
      frameBytes_(std::size_t{channels} * 2),
      blockBytes_(static_cast<std::size_t>(frameRate * kBlockMicros / 1'000'000) * frameBytes_),
      fragmentBytes_(static_cast<std::size_t>(frameRate * kFragmentMicros / 1'000'000) * frameBytes_),
      wakeBytes_(std::max<std::size_t>(1, kWakeMicros / kBlockMicros) * blockBytes_),
      steadyWakeBytes_(std::max<std::size_t>(1, Micros(kSteadyCaptureWake) / kBlockMicros) * blockBytes_),
      callback_(callback),
      user_(user),
      resumeWaitMicros_(gResumeWaitMicros.load()),
      timeline_(frameRate, frameBytes_,
                RingBytes(frameRate, frameBytes_, wakeBytes_, steadyWakeBytes_),
                kPaceMicros),
      block_(blockBytes_) {
    const Clocks clocks = ReadClocks();
    asleepSeen_ = clocks.asleep;
    lookedAt_ = clocks.wall;
}

std::shared_ptr<Capture> Capture::Open(std::shared_ptr<PulseConnection> connection,
                                       const InputId& input, std::uint32_t frameRate,
                                       std::uint32_t channels, BassRecordCallback callback,
                                       void* user, PulseConnection::Deadline deadline) {
    std::shared_ptr<Capture> capture(new Capture(connection, input, frameRate, channels, callback, user));
    if (!pa_sample_spec_valid(&capture->spec_) || callback == nullptr || capture->blockBytes_ == 0 ||
        pa_channel_map_init_extend(&capture->map_, capture->spec_.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        return nullptr;
    }

    PulseConnection::Lock lock(*connection);
    if (!connection->Good()) return nullptr;
    // Watching first: a stream that is still being made cannot be taken back, so nothing that can
    // fail comes between its making and the wait for it.
    connection->AddWatcher(capture.get());
    if (!capture->ConnectStream()) return nullptr;
    pa_stream* stream = capture->stream_;
    connection->WaitFor(
        [&] {
            return !connection->Good() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                   pa_stream_get_state(stream) == PA_STREAM_READY;
        },
        deadline);
    if (pa_stream_get_state(stream) != PA_STREAM_READY || !connection->Good()) {
        capture->Move(State::Over, kEndStopped);
        capture->Release();
        return nullptr;
    }
    capture->Move(State::Reading);
    return capture;
}

Capture::~Capture() { Stop(); }

// The stream's positions decide what the server puts on each side. A source with both a front
// left and a front right keeps the default map: the server mixes its channels onto it. Any other
// source of two channels or more gives the stream its own positions, so its first channel is
// recorded as left and its second as right: a server maps a channel like aux0 onto no side of its
// own. A source of one channel, at whatever position, is read as a stream of that one channel whose
// samples are put on every channel of the capture (Receive): one server would leave a lone aux0 on
// no side, the other on the left only.
void Capture::ChooseMap() {
    streamChannels_ = spec_.channels;
    pa_channel_map_init_extend(&map_, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    const Source* source = connection_->View().Find(input_.source);
    if (source == nullptr) return;
    const pa_channel_map& own = source->channelMap;
    if (pa_channel_map_valid(&own) == 0) return;
    if (own.channels == 1) {
        streamChannels_ = 1;
        pa_channel_map_init(&map_);
        map_.channels = 1;
        map_.map[0] = own.map[0];
        return;
    }
    if (pa_channel_map_has_position(&own, PA_CHANNEL_POSITION_FRONT_LEFT) != 0 &&
        pa_channel_map_has_position(&own, PA_CHANNEL_POSITION_FRONT_RIGHT) != 0) {
        return;
    }
    // PipeWire reads a source with one side beside other positions (front-left and aux1) into a
    // plain stereo stream by the channels' order, its first on the left and its second on the right,
    // while a stream of the source's own positions gets silence at the other ones.
    if (connection_->OnPipeWire() &&
        (pa_channel_map_has_position(&own, PA_CHANNEL_POSITION_FRONT_LEFT) != 0 ||
         pa_channel_map_has_position(&own, PA_CHANNEL_POSITION_FRONT_RIGHT) != 0)) {
        return;
    }
    for (unsigned i = 0; i < spec_.channels && i < PA_CHANNELS_MAX; ++i) {
        // A capture of more channels than the source repeats the source's positions.
        map_.map[i] = own.map[i % own.channels];
    }
}

void Capture::Receive(const void* data, std::size_t bytes) {
    const std::size_t widen = spec_.channels / streamChannels_;
    if (widen <= 1) {
        timeline_.Receive(data, bytes);
        return;
    }
    if (data == nullptr) {
        timeline_.Receive(nullptr, bytes * widen);
        return;
    }
    // In pieces through a buffer of its own: the loop thread allocates nothing for it.
    std::array<std::int16_t, 2048> wide;
    const auto* in = static_cast<const std::uint8_t*>(data);
    const std::size_t samples = bytes / sizeof(std::int16_t);
    const std::size_t perPiece = wide.size() / widen;
    for (std::size_t done = 0; done < samples;) {
        const std::size_t count = std::min(perPiece, samples - done);
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t sample = 0;
            std::memcpy(&sample, in + (done + i) * sizeof sample, sizeof sample);
            std::fill_n(wide.begin() + static_cast<std::ptrdiff_t>(i * widen), widen, sample);
        }
        timeline_.Receive(wide.data(), count * widen * sizeof(std::int16_t));
        done += count;
    }
}

bool Capture::ConnectStream() {
    connection_->CheckLocked();
    ChooseMap();  // afresh for each stream: a resumed input may have come back otherwise
    const pa_sample_spec streamSpec{spec_.format, spec_.rate, streamChannels_};
    stream_ = pa_stream_new(connection_->Context(), "Pelvaro recording", &streamSpec, &map_);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, Guarded<&OnStreamState, &CallbackFailed>::Call, this);
    pa_stream_set_read_callback(stream_, Guarded<&OnRead, &CallbackFailed>::Call, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(fragmentBytes_ / spec_.channels * streamChannels_);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, input_.source.c_str(), &attr, flags) < 0) {
        connection_->ReleaseStream(stream_);
        return false;
    }
    return true;
}

bool Capture::Begin(BassHandle handle) {
    {
        PulseConnection::Lock loop(*connection_);
        begun_ = true;
    }
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || over_) return !over_;
    try {
        thread_ = std::thread(&Capture::Run, this, handle);
    } catch (...) {
        return false;  // no thread, or no memory for one
    }
    running_ = true;
    return true;
}

bool Capture::RecordEndReason(std::uint32_t reason) {
    std::uint32_t running = kEndRunning;
    return endReason_.compare_exchange_strong(running, reason, std::memory_order_acq_rel);
}

void Capture::Stop() {
    // The reason is set first: whoever finds the capture ended learns why.
    RecordEndReason(kEndStopped);
    {
        PulseConnection::Lock loop(*connection_);
        try {
            AwaitTheClick();
        } catch (...) {
            // No memory for the wait: the take ends with what has come.
        }
        Move(State::Over, kEndStopped);
    }
    if (thread_.joinable()) thread_.join();
    PulseConnection::Lock lock(*connection_);
    Release();
}

// The sound of the time up to the click may still be on its way: in the socket, or held by the
// server (a stream new on a monitor gets its first data late). It is waited for, within kStopWait of
// the click, for as long as the stream reads.
void Capture::AwaitTheClick() {
    const auto streaming = [this] {
        return state_ == State::Reading || state_ == State::Settling || state_ == State::Connected;
    };
    if (!begun_ || stopAt_ != 0 || state_ == State::Over) return;
    stopAt_ = pa_rtclock_now();
    FollowQuiet();
    if (!streaming() || !ServerThere()) return;
    const pa_usec_t deadline = stopAt_ + Micros(kStopWait);
    // The server is asked for what it holds rather than left to fill a whole fragment first: with a
    // fragment of one block it sends it at once.
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        pa_buffer_attr attr = *pa_stream_get_buffer_attr(stream_);
        attr.fragsize = static_cast<std::uint32_t>(blockBytes_ / spec_.channels * streamChannels_);
        pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
    }
    // The server answers after everything it sent before: what was in the socket is read first.
    connection_->Await(pa_context_get_server_info(connection_->Context(), [](pa_context*, const pa_server_info*, void*) {},
                                                  nullptr),
                       deadline);
    connection_->WaitFor(
        [&] {
            if (!streaming() || !ServerThere()) return true;
            std::lock_guard lock(mutex_);
            return state_ == State::Reading && ShortOfTheClick() == 0;
        },
        deadline);
}

// Bytes the timeline lacks for the time from the stream's start to the click, beyond what a sound
// card's own clock may be off from the system's. Needs mutex_.
std::uint64_t Capture::ShortOfTheClick() const {
    if (origin_ == 0 || stopAt_ <= origin_) return 0;
    const pa_usec_t span = stopAt_ - origin_ + sleptMicros_;
    const std::uint64_t due = span * spec_.rate / 1'000'000 * frameBytes_;
    const std::uint64_t slack = (Micros(kStopSlack) + span / kClockSlackParts) * spec_.rate / 1'000'000 * frameBytes_;
    const std::uint64_t produced = timeline_.Produced();
    return produced + slack >= due ? 0 : due - produced;
}

bool Capture::IsActive() {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<BassGap> Capture::Gaps() {
    std::lock_guard lock(mutex_);
    return timeline_.Gaps();
}

void Capture::Run(BassHandle handle) {
    std::vector<std::uint8_t> block = std::move(block_);
    bool endedByCallback = false;
    for (;;) {
        std::size_t count = 0;
        {
            std::unique_lock lock(mutex_);
            if (!over_ && !drain_ && timeline_.Available() < blockBytes_) {
                wake_.wait(lock, [this] { return over_ || drain_ || timeline_.Available() >= wakeBytes_; });
            }
            const std::size_t available = timeline_.Available();
            if (available < blockBytes_) drain_ = false;
            // At the end the last, shorter block carries the whole frames left.
            count = available >= blockBytes_ ? blockBytes_
                    : over_                  ? available - available % frameBytes_
                                             : 0;
            if (count == 0) {
                if (over_) break;
                continue;
            }
            timeline_.Fill(block.data(), count);
        }
        BassBool keepGoing = 0;
        tInsideCaptureCallback = true;
        try {
            keepGoing = callback_(handle, block.data(), static_cast<std::uint32_t>(count), user_);
        } catch (...) {
            keepGoing = 0;  // an exception must not cross into the library's thread
        }
        tInsideCaptureCallback = false;
        if (keepGoing == 0) {
            endedByCallback = true;
            break;
        }
    }
    // The reason is set before the capture shows as ended, so whoever finds it ended learns why.
    const bool endedHere = endedByCallback && RecordEndReason(kEndCallback);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    if (endedHere) connection_->Bump();
    if (endedByCallback) {
        // The caller ended the capture: stop the server sending. Stop() joins this thread only
        // without the loop lock, so taking it here cannot deadlock.
        PulseConnection::Lock lock(*connection_);
        Move(State::Over, kEndCallback);
        Release();
    }
}

// The moves of a capture: its stream comes up; its input goes, a new stream to it connects (or
// fails, and the capture waits on), comes up, reads first, and its pace is seen. Whatever it is
// doing, the capture can be over: stopped, ended by its callback, or not back within the wait.
constexpr bool Capture::Allowed(State from, State to) {
    switch (to) {
        case State::Opening: return false;
        case State::Reading: return from == State::Opening || from == State::Settling;
        case State::Away:
            return from == State::Reading || from == State::Reconnecting || from == State::Connected ||
                   from == State::Settling;
        case State::Reconnecting: return from == State::Away;
        case State::Connected: return from == State::Reconnecting;
        case State::Settling: return from == State::Connected;
        case State::Over: return true;
    }
    return false;
}

// Each move carries its effects here: the resume wait's timer, the stream's release, the absence in
// the timeline, the hand-on of what came before a loss, and the end.
void Capture::Move(State next, std::uint32_t reason) {
    connection_->CheckLocked();
    const State from = state_;
    if (from == State::Over) return;  // a capture ends once
    assert(Allowed(from, next));
    if (!Allowed(from, next)) return;
    const pa_usec_t now = pa_rtclock_now();
    state_ = next;

    if (from == State::Settling) {
        // The pace was seen, or the input went again, or the capture ended before: the absence is
        // settled with what is known now.
        {
            std::lock_guard lock(mutex_);
            timeline_.CloseAbsence(now);
        }
        wake_.notify_all();
    }

    switch (next) {
        case State::Opening:
        case State::Reconnecting:  // TryResume() has connected the stream
            break;
        case State::Reading:
            if (from == State::Opening) origin_ = now;
            readingSince_ = now;
            [[fallthrough]];
        case State::Connected:
            NoteMute();
            NoteLevel(true);
            break;
        case State::Away:
            // A stream that failed was set aside by its own callback; one on an unplugged port
            // goes now.
            connection_->ReleaseStream(stream_);
            if (from == State::Reading || from == State::Settling) {
                lostAt_ = LossAt(now);
                {
                    // What came before the loss is handed on now, not at the next wake-up.
                    std::lock_guard lock(mutex_);
                    drain_ = true;
                }
                wake_.notify_all();
                // The wait runs from this first loss; a new stream lost again before its first
                // read leaves it running.
                resumeTimer_ =
                    connection_->StartTimer(resumeWaitMicros_, Guarded<&OnResumeTimeout, &CallbackFailed>::Call, this);
                if (resumeTimer_ == nullptr) Move(State::Over, ServerThere() ? kEndInputGone : kEndServerGone);
            }
            break;
        case State::Settling: {
            connection_->StopTimer(resumeTimer_);
            std::lock_guard lock(mutex_);
            // Nothing recorded before the input went: there is nothing to fill.
            if (!timeline_.OpenAbsence(lostAt_, now)) state_ = State::Reading;
            break;
        }
        case State::Over: {
            connection_->StopTimer(resumeTimer_);
            // The move to Over cannot fail: what may need memory (the rest the stream holds, the
            // silence up to the stop) is tried first, and without memory the take ends without it.
            // The stream is let go and the end marked whatever happened, so that the capture
            // thread ends and can be joined.
            try {
                TakeTheRest(from, reason, now);
            } catch (...) {
            }
            connection_->ReleaseStream(stream_);
            // The reason is set before the capture thread learns of the end: once it has handed on
            // the last frames and no longer runs, whoever asks finds why it ended.
            const bool endedHere = RecordEndReason(reason);
            {
                std::lock_guard lock(mutex_);
                over_ = true;
            }
            wake_.notify_all();
            if (endedHere && begun_) connection_->Bump();
            break;
        }
    }

    FollowQuiet();

    // The program hears at once that the input went, and that the capture reads on from it.
    const bool away = state_ == State::Away || state_ == State::Reconnecting || state_ == State::Connected ||
                      state_ == State::Settling;
    if (away_.exchange(away, std::memory_order_acq_rel) != away && begun_ && EndReason() == kEndRunning) {
        connection_->Bump();
    }
}

// What a take keeps at its end: at a stop, what the stream still holds, and for an input away, the
// silence up to the stop. A wait that ran out is no part of the take: it ends where the input went.
void Capture::TakeTheRest(State from, std::uint32_t reason, pa_usec_t now) {
    if (reason != kEndStopped) return;
    const pa_usec_t end = stopAt_ != 0 ? std::min(stopAt_, now) : now;
    const bool away = from == State::Away || from == State::Reconnecting || from == State::Connected;
    // A new stream that has not read yet: what it holds ends the absence.
    const bool fresh = from == State::Connected && stream_ != nullptr && pa_stream_readable_size(stream_) > 0;
    bool open = false;
    if (fresh) {
        std::lock_guard lock(mutex_);
        open = timeline_.OpenAbsence(lostAt_, end);
    }
    if (stream_ != nullptr && (fresh || from == State::Reading || from == State::Settling)) ReadAll(stream_);
    std::lock_guard lock(mutex_);
    if (open) {
        timeline_.CloseAbsence(end);
    } else if (away && !fresh && timeline_.OpenAbsence(lostAt_, end)) {
        timeline_.CloseAbsence(end);
    }
    // What never came is silence up to the click, told as a gap (one with an absence it touches).
    if (begun_) timeline_.AddGap(ShortOfTheClick());
}

void Capture::Release() {
    connection_->RemoveWatcher(this);
    connection_->ReleaseStream(stream_);
    connection_->ReleaseStream(deadStream_);
}

bool Capture::ServerThere() const {
    // A context being dropped is still Good() while its streams are told that they failed.
    pa_context* context = connection_->Context();
    return connection_->Good() && context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
}

bool Capture::InputPresent() const {
    if (!ServerThere()) return false;
    const Source* source = connection_->View().Find(input_.source);
    return source != nullptr && (input_.port.empty() || source->HasUsablePort(input_.port));
}

void Capture::NoteMute() {
    const Source* source = connection_->View().Find(input_.source);
    if (source != nullptr && source->mute) muted_.store(true, std::memory_order_release);
}

void Capture::NoteLevel(bool fresh) {
    const LevelLedger& ledger = connection_->Levels();
    const std::uint32_t changes = ledger.Changes(input_.source);
    if (fresh) {
        level_.Know(changes);
        return;
    }
    level_.See(changes);
    if (level_.Changes() == 0) return;
    lastOtherLevel_.store(ledger.Last(input_.source), std::memory_order_release);
    levelChanges_.store(level_.Changes(), std::memory_order_release);
}

void Capture::NoteSleep(bool sleeping) {
    PulseConnection::Lock loop(*connection_);
    if (state_ == State::Opening || state_ == State::Over) return;
    CheckSleep();
    if (!sleeping || state_ == State::Over) return;
    // Before the machine sleeps: what waits is handed on now.
    if (stream_ != nullptr && (state_ == State::Reading || state_ == State::Settling)) ReadAll(stream_);
    {
        std::lock_guard lock(mutex_);
        drain_ = true;
    }
    wake_.notify_all();
}

// A sleep is an absence: one back within the resume wait is silence in its place, told as a gap
// of its own (while the input is away, the absence covers it); a longer one ends the capture where
// the sleep began. It is never resumed: a take does not go on by itself in a room after a night.
void Capture::CheckSleep(pa_stream* calling) {
    if (state_ == State::Opening || state_ == State::Over) return;
    const Clocks clocks = ReadClocks();
    const std::int64_t slept = clocks.asleep - asleepSeen_;
    const std::int64_t began = lookedAt_;  // the last look before the sleep
    // The look counts once the sleep is acted on: a sleep whose silence could not be had is seen
    // again at the next look.
    const auto looked = [&] {
        asleepSeen_ = clocks.asleep;
        lookedAt_ = clocks.wall;
    };
    if (slept < static_cast<std::int64_t>(Micros(kSleepSeen))) {
        looked();
        return;
    }
    if (slept > static_cast<std::int64_t>(resumeWaitMicros_)) {
        looked();
        sleptAt_.store(began / 1000, std::memory_order_release);
        if (calling != nullptr && calling == stream_) SetStreamAside();
        Move(State::Over, kEndSlept);
        return;
    }
    if (state_ == State::Reading || state_ == State::Settling) {
        {
            std::lock_guard lock(mutex_);
            timeline_.InsertSleep(static_cast<std::uint64_t>(slept));
        }
        looked();
        sleptMicros_ += static_cast<pa_usec_t>(slept);
        wake_.notify_all();
        return;
    }
    looked();
    sleptMicros_ += static_cast<pa_usec_t>(slept);
    // The monotonic clock the absence and its wait are measured in missed the sleep: the wait
    // has run on by it.
    lostAt_ -= std::min(lostAt_, static_cast<pa_usec_t>(slept));
    const pa_usec_t away = pa_rtclock_now() - lostAt_;
    connection_->StopTimer(resumeTimer_);
    if (away < resumeWaitMicros_) {
        resumeTimer_ = connection_->StartTimer(resumeWaitMicros_ - away,
                                               Guarded<&OnResumeTimeout, &CallbackFailed>::Call, this);
        if (resumeTimer_ != nullptr) return;
    }
    if (calling != nullptr && calling == stream_) SetStreamAside();
    Move(State::Over, ServerThere() ? kEndInputGone : kEndServerGone);
}

void Capture::SetStreamAside() {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    connection_->ReleaseStream(deadStream_);
    deadStream_ = stream_;
    stream_ = nullptr;
}

// Connects to the input again once it is there; the gap is filled when the new stream reads.
void Capture::TryResume() {
    if (state_ != State::Away || !InputPresent()) return;
    const Source* source = connection_->View().Find(input_.source);
    if (!input_.port.empty() && source->activePort != input_.port) {
        // The server may have moved the card to another port meanwhile.
        pa_operation* op = pa_context_set_source_port_by_name(connection_->Context(), input_.source.c_str(),
                                                              input_.port.c_str(), nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
    }
    if (ConnectStream()) Move(State::Reconnecting);
}

void Capture::OnResumeTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* capture = static_cast<Capture*>(self);
    PulseConnection& connection = *capture->connection_;
    connection.CheckLocked();
    connection.StopTimer(capture->resumeTimer_);
    // A sleep the capture has not seen yet: a long one ends it as slept; a shorter one left the
    // wait running on the monotonic clock, which missed it, and CheckSleep sets it anew.
    capture->CheckSleep();
    if (capture->state_ == State::Over || capture->resumeTimer_ != nullptr) return;
    // Why it ends is what holds now: the input went first and then the server, or the server is
    // back without the input.
    capture->Move(State::Over, capture->ServerThere() ? kEndInputGone : kEndServerGone);
}

void Capture::OnQuiet() {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = timeline_.Available() >= blockBytes_;
        quietMarkProduced_ = timeline_.Produced();
    }
    quietMarkAt_ = pa_rtclock_now();
    if (due) wake_.notify_one();
}

// Only a server that hands the stream's data over in shared memory can leave it waiting: PipeWire's
// sends it through the socket, which holds about one of its packets, so a stream there is read as its
// packets come or loses pace.
pa_usec_t Capture::LossAt(pa_usec_t now) {
    if (!quietHeld_ || quietMarkAt_ == 0) return now;
    std::uint64_t produced = 0;
    {
        std::lock_guard lock(mutex_);
        produced = timeline_.Produced();
    }
    const std::uint64_t since = produced > quietMarkProduced_ ? produced - quietMarkProduced_ : 0;
    const pa_usec_t dataEnd = quietMarkAt_ + since / frameBytes_ * 1'000'000 / spec_.rate;
    return std::min(now, std::max(quietMarkAt_, dataEnd));
}

void Capture::FollowQuiet() {
    // The first second of a reading stream is handed on as it comes: a take that has just begun (or
    // resumed) shows its sound at once, and a crash right after its start keeps what came.
    steady_ = state_ == State::Reading && stopAt_ == 0 && LoopThread::QuietAllowed() &&
              pa_rtclock_now() - readingSince_ >= Micros(kSteadyAfter);
    const bool quiet = steady_ && !connection_->OnPipeWire();
    if (quiet == quietHeld_) return;
    quietHeld_ = quiet;
    quietMarkAt_ = 0;
    if (quiet) {
        connection_->HoldQuiet();
    } else {
        connection_->ReleaseQuiet();
    }
}

void Capture::OnViewChanged() {
    try {
        FollowView();
    } catch (...) {
        Abandon();
    }
}

// A port that is unplugged leaves its source there, reading silence: the input is away all the same.
void Capture::FollowView() {
    // Outside the failed stream's own callbacks: it can go now.
    connection_->ReleaseStream(deadStream_);
    CheckSleep();
    if (state_ == State::Opening || state_ == State::Over) return;
    const bool streamUp = state_ == State::Reading || state_ == State::Connected || state_ == State::Settling;
    if (streamUp) {
        NoteMute();
        NoteLevel(false);
    }
    if (streamUp && !input_.port.empty() && connection_->Good()) {
        const Source* source = connection_->View().Find(input_.source);
        if (source != nullptr && !source->HasUsablePort(input_.port)) Move(State::Away);
    }
    TryResume();
}

void Capture::OnStreamState(pa_stream* stream, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (stream == capture->stream_) capture->CheckSleep(stream);
    const State at = capture->state_;
    if (stream == capture->stream_ && at != State::Opening && at != State::Over) {
        if (state == PA_STREAM_READY && at == State::Reconnecting) {
            capture->Move(State::Connected);
        } else if (!PA_STREAM_IS_GOOD(state)) {
            // The source went (the stream stays on it) or the whole connection did. The stream is
            // set aside, to be released outside its own callback.
            capture->SetStreamAside();
            capture->Move(State::Away);
            // A stream that failed to come up is tried again at the next change of the view.
            if (at != State::Reconnecting) capture->TryResume();
        }
    }
    capture->connection_->Signal();
}

// Takes everything the stream holds into the timeline; answers whether the capture thread is due.
bool Capture::ReadAll(pa_stream* stream) {
    bool wakeDue = false;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        {
            // Null data: a hole the server marks, silence in its place.
            std::lock_guard lock(mutex_);
            Receive(data, bytes);
            wakeDue = timeline_.Available() >= wakeBytes_;
        }
        pa_stream_drop(stream);
    }
    return wakeDue;
}

// The absence is filled with silence from the first read of the resumed stream on (Timeline.h).
void Capture::OnRead(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    if (stream != capture->stream_) return;
    // A sleep is looked for before what came after it is taken.
    capture->CheckSleep(stream);
    if (capture->state_ == State::Over) return;
    if (capture->state_ == State::Connected) capture->Move(State::Settling);
    const bool wakeDue = capture->ReadAll(stream);
    if (capture->state_ == State::Settling) {
        bool paceSeen = false;
        {
            std::lock_guard lock(capture->mutex_);
            paceSeen = capture->timeline_.PaceSeen(pa_rtclock_now());
        }
        if (paceSeen) capture->Move(State::Reading);
    }
    capture->FollowQuiet();
    // A quiet loop hands on once it has read everything (OnQuiet); a steady capture otherwise every
    // few packets.
    if (wakeDue && !capture->connection_->Quiet()) {
        bool due = true;
        if (capture->steady_) {
            std::lock_guard lock(capture->mutex_);
            due = capture->timeline_.Available() >= capture->steadyWakeBytes_;
        }
        if (due) capture->wake_.notify_one();
    }
    // A stop may wait for the sound up to its click.
    if (capture->stopAt_ != 0) capture->connection_->Signal();
}

void Capture::CallbackFailed(void* self) noexcept { static_cast<Capture*>(self)->Abandon(); }

// What the capture was doing on the loop thread threw (no memory for the record of a gap, say): it
// can no longer stay true to the clock, so it ends where it is, with what it has handed on so far.
void Capture::Abandon() noexcept {
    if (stream_ != nullptr) {
        // Maybe inside the stream's own callback: it is released later, as a failed one is.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        SetStreamAside();
    }
    Move(State::Over, kEndNoMemory);
    connection_->Signal();
}

}  // namespace pelvaro::audio
