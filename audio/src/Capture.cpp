#include "Capture.h"
#include "Guard.h"
#include "TestHooks.h"
#include "Timings.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <vector>

namespace pelvaro::audio {
namespace {

constexpr pa_usec_t kBlockMicros = Micros(kCaptureBlock);
constexpr pa_usec_t kWakeMicros = Micros(kCaptureWake);
constexpr pa_usec_t kRingMicros = Micros(kCaptureRing);
constexpr pa_usec_t kPaceMicros = Micros(kResumePace);

std::atomic<pa_usec_t> gResumeWaitMicros{Micros(kResumeWait)};

// Marks the callback's thread so that library calls made from inside it are refused.
thread_local bool tInsideCaptureCallback = false;

}  // namespace

bool InsideCaptureCallback() { return tInsideCaptureCallback; }

void SetResumeWaitForTesting(std::chrono::milliseconds wait) {
    gResumeWaitMicros = Micros(wait);
}

Capture::Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
                 std::uint32_t channels, BassRecordCallback callback, void* user)
    : connection_(std::move(connection)),
      input_(std::move(input)),
      spec_{PA_SAMPLE_S16LE, frameRate, static_cast<std::uint8_t>(channels)},
      frameBytes_(std::size_t{channels} * 2),
      blockBytes_(static_cast<std::size_t>(frameRate * kBlockMicros / 1'000'000) * frameBytes_),
      wakeBytes_(std::max<std::size_t>(1, kWakeMicros / kBlockMicros) * blockBytes_),
      callback_(callback),
      user_(user),
      resumeWaitMicros_(gResumeWaitMicros.load()),
      timeline_(frameRate, frameBytes_,
                static_cast<std::size_t>(frameRate * kRingMicros / 1'000'000) * frameBytes_ + wakeBytes_,
                kPaceMicros),
      block_(blockBytes_) {}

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
        capture->Release();
        return nullptr;
    }
    capture->opened_ = true;
    capture->NoteMute();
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
    attr.fragsize = static_cast<std::uint32_t>(blockBytes_ / spec_.channels * streamChannels_);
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
    if (thread_.joinable() || stopRequested_) return !stopRequested_;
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
    RecordEndReason(kEndStopped);
    std::uint64_t settled = 0;
    {
        // A resumed stream whose pace is not seen yet: its absence is settled with what is known
        // now, so its silence and the sound after it are handed on.
        PulseConnection::Lock loop(*connection_);
        if (absence_ == Absence::Measuring) settled = Move(Absence::Present);
    }
    {
        std::lock_guard lock(mutex_);
        if (!stopRequested_) stopAllowance_ = wakeBytes_ + static_cast<std::size_t>(settled);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    PulseConnection::Lock lock(*connection_);
    Release();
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
            if (!stopRequested_ && !ended_ && !drain_ && timeline_.Available() < blockBytes_) {
                wake_.wait(lock, [this] {
                    return stopRequested_ || ended_ || drain_ || timeline_.Available() >= wakeBytes_;
                });
            }
            const std::size_t available = timeline_.Available();
            if (available < blockBytes_) drain_ = false;
            // After Stop() the whole blocks that waited for the next wake-up are still handed on,
            // no more.
            if (stopRequested_) {
                if (stopAllowance_ < blockBytes_ || available < blockBytes_) break;
                stopAllowance_ -= blockBytes_;
            }
            // At the end of the input the last, shorter block carries the whole frames left.
            count = available >= blockBytes_ ? blockBytes_
                    : ended_                 ? available - available % frameBytes_
                                             : 0;
            if (count == 0) {
                if (ended_ || stopRequested_) break;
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
        Release();
    }
}

// The moves of an absence: the input goes, a new stream to it connects (or fails, and the capture
// waits on), comes up, reads first, and its pace is seen. Any state moves to Present as the capture
// is stopped or ends; an absence being measured is settled on the way.
constexpr bool Capture::Allowed(Absence from, Absence to) {
    switch (to) {
        case Absence::Present: return true;
        case Absence::Waiting: return from != Absence::Waiting;
        case Absence::Resuming: return from == Absence::Waiting;
        case Absence::Resumed: return from == Absence::Resuming;
        case Absence::Measuring: return from == Absence::Resumed;
    }
    return false;
}

std::uint64_t Capture::Move(Absence next) {
    connection_->CheckLocked();
    const Absence from = absence_;
    assert(Allowed(from, next));
    if (!Allowed(from, next)) return 0;
    const pa_usec_t now = pa_rtclock_now();
    std::uint64_t settled = 0;
    if (from == Absence::Measuring) {
        // The pace was seen, or the input went again, the capture was stopped or ended before:
        // the absence is settled with what is known now.
        {
            std::lock_guard lock(mutex_);
            settled = timeline_.CloseAbsence(now);
        }
        wake_.notify_all();
    }
    if (next == Absence::Waiting && (from == Absence::Present || from == Absence::Measuring)) {
        lostAt_ = now;  // a stream lost before its first read leaves the absence going on
    }
    if (next == Absence::Measuring) {
        std::lock_guard lock(mutex_);
        // Nothing recorded before the input went: there is nothing to fill.
        if (!timeline_.OpenAbsence(lostAt_, now)) next = Absence::Present;
    }
    absence_ = next;
    return settled;
}

void Capture::Release() {
    connection_->RemoveWatcher(this);
    connection_->StopTimer(resumeTimer_);
    Move(Absence::Present);
    connection_->ReleaseStream(stream_);
    connection_->ReleaseStream(deadStream_);
}

void Capture::End(std::uint32_t reason) {
    Move(Absence::Present);
    // The reason is set before the capture thread learns of the end: once it has handed on the
    // last frames and no longer runs, whoever asks finds why it ended.
    const bool endedHere = RecordEndReason(reason);
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    wake_.notify_all();
    if (endedHere && begun_) connection_->Bump();
}

bool Capture::InputPresent() const {
    // A context being dropped is still Good() while its streams are told that they failed.
    pa_context* context = connection_->Context();
    if (!connection_->Good() || context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) {
        return false;
    }
    const Source* source = connection_->View().Find(input_.source);
    return source != nullptr && (input_.port.empty() || source->HasUsablePort(input_.port));
}

void Capture::NoteMute() {
    const Source* source = connection_->View().Find(input_.source);
    if (source != nullptr && source->mute) muted_.store(true, std::memory_order_release);
}

void Capture::BeginWait(bool serverLost) {
    if (absence_ == Absence::Waiting || absence_ == Absence::Resuming || EndReason() != kEndRunning) return;
    Move(Absence::Waiting);
    serverLost_ = serverLost;
    {
        // What came before the loss is handed on now, not at the next wake-up.
        std::lock_guard lock(mutex_);
        drain_ = true;
    }
    wake_.notify_all();
    resumeTimer_ = connection_->StartTimer(resumeWaitMicros_, Guarded<&OnResumeTimeout, &CallbackFailed>::Call, this);
    if (resumeTimer_ == nullptr) End(serverLost ? kEndServerGone : kEndInputGone);
}

// Connects to the input again once it is there; the gap is filled when the new stream is ready.
void Capture::TryResume() {
    if (absence_ != Absence::Waiting || !InputPresent()) return;
    connection_->ReleaseStream(stream_);
    const Source* source = connection_->View().Find(input_.source);
    if (!input_.port.empty() && source->activePort != input_.port) {
        // The server may have moved the card to another port meanwhile.
        pa_operation* op = pa_context_set_source_port_by_name(connection_->Context(), input_.source.c_str(),
                                                              input_.port.c_str(), nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
    }
    if (ConnectStream()) Move(Absence::Resuming);
}

void Capture::OnResumeTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* capture = static_cast<Capture*>(self);
    PulseConnection& connection = *capture->connection_;
    connection.CheckLocked();
    connection.StopTimer(capture->resumeTimer_);
    // The wait is not part of the recording: it ends where the input went.
    connection.ReleaseStream(capture->stream_);
    capture->End(connection.Good() || !capture->serverLost_ ? kEndInputGone : kEndServerGone);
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
    if (!opened_ || EndReason() != kEndRunning) return;
    // Outside the failed stream's own callbacks: it can go now.
    connection_->ReleaseStream(deadStream_);
    if (absence_ != Absence::Waiting && absence_ != Absence::Resuming && stream_ != nullptr) NoteMute();
    if (absence_ != Absence::Waiting && absence_ != Absence::Resuming && !input_.port.empty() && stream_ != nullptr && connection_->Good()) {
        const Source* source = connection_->View().Find(input_.source);
        if (source != nullptr && !source->HasUsablePort(input_.port)) {
            connection_->ReleaseStream(stream_);
            BeginWait(false);
        }
    }
    TryResume();
}

void Capture::OnStreamState(pa_stream* stream, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (stream == capture->stream_ && capture->opened_) {
        if (state == PA_STREAM_READY && capture->absence_ == Absence::Resuming) {
            capture->Move(Absence::Resumed);
            capture->connection_->StopTimer(capture->resumeTimer_);
            capture->NoteMute();
        } else if (!PA_STREAM_IS_GOOD(state)) {
            // The source went (the stream stays on it) or the whole connection did. The stream is
            // released later, outside its own callback.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            capture->connection_->ReleaseStream(capture->deadStream_);
            capture->deadStream_ = stream;
            capture->stream_ = nullptr;
            const bool serverThere = pa_context_get_state(pa_stream_get_context(stream)) == PA_CONTEXT_READY;
            if (capture->absence_ == Absence::Resuming) {
                capture->Move(Absence::Waiting);  // tried again at the next change of the view
            } else {
                capture->BeginWait(!serverThere);
                capture->TryResume();
            }
        }
    }
    capture->connection_->Signal();
}

// The absence is filled with silence from the first read of the resumed stream on (Timeline.h).
void Capture::OnRead(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    if (capture->absence_ == Absence::Resumed && stream == capture->stream_) capture->Move(Absence::Measuring);
    bool wakeDue = false;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        {
            // Null data: a hole the server marks, silence in its place.
            std::lock_guard lock(capture->mutex_);
            capture->Receive(data, bytes);
            wakeDue = capture->timeline_.Available() >= capture->wakeBytes_;
        }
        pa_stream_drop(stream);
    }
    if (capture->absence_ == Absence::Measuring) {
        bool paceSeen = false;
        {
            std::lock_guard lock(capture->mutex_);
            paceSeen = capture->timeline_.PaceSeen(pa_rtclock_now());
        }
        if (paceSeen) capture->Move(Absence::Present);
    }
    if (wakeDue) capture->wake_.notify_one();
}

void Capture::CallbackFailed(void* self) noexcept { static_cast<Capture*>(self)->Abandon(); }

// What the capture was doing on the loop thread threw (no memory for the record of a gap, say): it
// can no longer stay true to the clock, so it ends where it is, with what it has handed on so far.
void Capture::Abandon() noexcept {
    connection_->StopTimer(resumeTimer_);
    if (stream_ != nullptr) {
        // Maybe inside the stream's own callback: it is released later, as a failed one is.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        connection_->ReleaseStream(deadStream_);
        deadStream_ = stream_;
        stream_ = nullptr;
    }
    End(kEndNoMemory);
    connection_->Signal();
}

}  // namespace pelvaro::audio
