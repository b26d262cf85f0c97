#include "Capture.h"
#include "TestHooks.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelvaro::audio {
namespace {

// Each block handed to the callback, and the fragment asked of the server, spans this long: short
// enough for a steady flow (left alone, the server sends bursts of about 2 s), long enough to keep
// wake-ups few.
constexpr pa_usec_t kBlockMicros = 20'000;

// The capture thread is woken once this much is there and then hands on every whole block: each
// wake-up of a thread costs more than the block's bytes do, so one wake-up serves several of the
// server's fragments.
constexpr pa_usec_t kWakeMicros = 100'000;

// The ring absorbs a callback that is late by up to this long, on top of what waits for the next
// wake-up; what comes beyond it is delivered as silence in its place.
constexpr pa_usec_t kRingMicros = 4'000'000;

// How long a resumed stream is watched for sound it hands over ahead of the clock.
constexpr pa_usec_t kPaceMicros = 100'000;

std::atomic<pa_usec_t> gResumeWaitMicros{
    std::chrono::duration_cast<std::chrono::microseconds>(Capture::kResumeWait).count()};

// Marks the callback's thread so that library calls made from inside it are refused.
thread_local bool tInsideCaptureCallback = false;

}  // namespace

bool InsideCaptureCallback() { return tInsideCaptureCallback; }

void SetResumeWaitForTesting(std::chrono::milliseconds wait) {
    gResumeWaitMicros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
}

Capture::Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
                 std::uint32_t channels, BassRecordCallback callback, void* user)
    : connection_(std::move(connection)),
      input_(std::move(input)),
      frameRate_(frameRate),
      spec_{PA_SAMPLE_S16LE, frameRate, static_cast<std::uint8_t>(channels)},
      frameBytes_(std::size_t{channels} * 2),
      blockBytes_(static_cast<std::size_t>(frameRate * kBlockMicros / 1'000'000) * frameBytes_),
      wakeBytes_(std::max<std::size_t>(1, kWakeMicros / kBlockMicros) * blockBytes_),
      callback_(callback),
      user_(user),
      resumeWaitMicros_(gResumeWaitMicros.load()),
      ring_(static_cast<std::size_t>(frameRate * kRingMicros / 1'000'000) * frameBytes_ + wakeBytes_) {}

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
    if (!connection->Good() || !capture->ConnectStream()) return nullptr;
    connection->AddWatcher(capture.get());
    pa_stream* stream = capture->stream_;
    connection->WaitFor(
        [&] {
            return !connection->Good() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                   pa_stream_get_state(stream) == PA_STREAM_READY;
        },
        deadline);
    if (pa_stream_get_state(stream) != PA_STREAM_READY || !connection->Good()) {
        capture->CloseStream();
        return nullptr;
    }
    capture->opened_ = true;
    capture->NoteMute();
    return capture;
}

Capture::~Capture() { Stop(); }

bool Capture::ConnectStream() {
    connection_->CheckLocked();
    stream_ = pa_stream_new(connection_->Context(), "Pelvaro recording", &spec_, &map_);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &OnStreamState, this);
    pa_stream_set_read_callback(stream_, &OnRead, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(blockBytes_);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, input_.source.c_str(), &attr, flags) < 0) {
        connection_->ReleaseStream(stream_);
        return false;
    }
    return true;
}

void Capture::Begin(BassHandle handle) {
    {
        PulseConnection::Lock loop(*connection_);
        begun_ = true;
    }
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopRequested_) return;
    running_ = true;
    thread_ = std::thread(&Capture::Run, this, handle);
}

bool Capture::End(std::uint32_t reason) {
    std::uint32_t running = kEndRunning;
    return endReason_.compare_exchange_strong(running, reason, std::memory_order_acq_rel);
}

void Capture::Stop() {
    End(kEndStopped);
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    PulseConnection::Lock lock(*connection_);
    CloseStream();
}

bool Capture::IsActive() {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<BassGap> Capture::Gaps() {
    std::lock_guard lock(mutex_);
    return gaps_;
}

void Capture::AddSilence(std::uint64_t bytes) {
    bytes -= bytes % frameBytes_;
    if (bytes == 0 || !started_) return;
    if (!inserts_.empty() && inserts_.back().at == pushed_) {
        inserts_.back().bytes += bytes;
    } else {
        inserts_.push_back({pushed_, bytes});
    }
    // Silence right after silence is one gap.
    const std::uint64_t at = produced_ / frameBytes_;
    if (!gaps_.empty() && gaps_.back().start + gaps_.back().frames == at) {
        gaps_.back().frames += bytes / frameBytes_;
    } else {
        gaps_.push_back({at, bytes / frameBytes_});
    }
    produced_ += bytes;
}

std::size_t Capture::Available() const {
    std::uint64_t total = 0;
    std::uint64_t at = popped_;
    for (const Insert& insert : inserts_) {
        total += insert.at - at;
        if (insert.open) return static_cast<std::size_t>(total);
        total += insert.bytes;
        at = insert.at;
    }
    return static_cast<std::size_t>(total + (pushed_ - at));
}

void Capture::Fill(std::uint8_t* out, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        if (!inserts_.empty() && inserts_.front().at == popped_) {
            Insert& silence = inserts_.front();
            if (silence.open) break;  // not reached: Available() stops before it
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - filled, silence.bytes));
            std::memset(out + filled, 0, n);
            silence.bytes -= n;
            if (silence.bytes == 0) inserts_.pop_front();
            filled += n;
            continue;
        }
        // Ring data up to the next silence.
        const std::uint64_t until = inserts_.empty() ? pushed_ : inserts_.front().at;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - filled, until - popped_));
        ring_.Pop(out + filled, n);
        popped_ += n;
        filled += n;
    }
}

void Capture::Run(BassHandle handle) {
    std::vector<std::uint8_t> block(blockBytes_);
    bool closeStream = false;
    // After Stop() the blocks that waited for the next wake-up are still handed on, no more.
    std::size_t heldBack = wakeBytes_;
    for (;;) {
        std::size_t count = 0;
        {
            std::unique_lock lock(mutex_);
            if (!stopRequested_ && !streamEnded_ && !drain_ && Available() < blockBytes_) {
                wake_.wait(lock, [this] {
                    return stopRequested_ || streamEnded_ || drain_ || Available() >= wakeBytes_;
                });
            }
            const std::size_t available = Available();
            if (available < blockBytes_) drain_ = false;
            if (stopRequested_) {
                if (heldBack < blockBytes_ || available < blockBytes_) break;
                heldBack -= blockBytes_;
            }
            // At the end of the input the last, shorter block carries the whole frames left.
            count = available >= blockBytes_ ? blockBytes_
                    : streamEnded_           ? available - available % frameBytes_
                                             : 0;
            if (count == 0) {
                if (streamEnded_ || stopRequested_) break;
                continue;
            }
            Fill(block.data(), count);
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
            closeStream = true;
            break;
        }
    }
    // The reason is set before the capture shows as ended, so whoever finds it ended learns why.
    const bool endedHere = closeStream && End(kEndCallback);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    if (endedHere) connection_->Bump();
    if (closeStream) {
        // The caller ended the capture: stop the server sending. Stop() joins this thread only
        // without the loop lock, so taking it here cannot deadlock.
        PulseConnection::Lock lock(*connection_);
        CloseStream();
    }
}

void Capture::CloseStream() {
    connection_->RemoveWatcher(this);
    connection_->StopTimer(resumeTimer_);
    waiting_ = resuming_ = fillPending_ = false;
    connection_->ReleaseStream(stream_);
    connection_->ReleaseStream(deadStream_);
}

void Capture::EndStream(std::uint32_t reason) {
    CloseAbsence();
    // The reason is set before the capture thread learns of the end: once it has handed on the
    // last frames and no longer runs, whoever asks finds why it ended.
    const bool endedHere = End(reason);
    {
        std::lock_guard lock(mutex_);
        streamEnded_ = true;
    }
    wake_.notify_all();
    if (endedHere && begun_) connection_->Bump();
}

bool Capture::InputThere() const {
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
    if (waiting_ || EndReason() != kEndRunning) return;
    CloseAbsence();  // lost again before the pace of the last resume was seen
    waiting_ = true;
    serverLost_ = serverLost;
    lostAt_ = pa_rtclock_now();
    {
        // What came before the loss is handed on now, not at the next wake-up.
        std::lock_guard lock(mutex_);
        drain_ = true;
    }
    wake_.notify_all();
    resumeTimer_ = connection_->StartTimer(resumeWaitMicros_, &OnResumeTimeout, this);
    if (resumeTimer_ == nullptr) {
        waiting_ = false;
        EndStream(serverLost ? kEndServerGone : kEndInputGone);
    }
}

// Connects to the input again once it is there; the gap is filled when the new stream is ready.
void Capture::TryResume() {
    if (!waiting_ || resuming_ || !InputThere()) return;
    connection_->ReleaseStream(stream_);
    const Source* source = connection_->View().Find(input_.source);
    if (!input_.port.empty() && source->activePort != input_.port) {
        // The server may have moved the card to another port meanwhile.
        pa_operation* op = pa_context_set_source_port_by_name(connection_->Context(), input_.source.c_str(),
                                                              input_.port.c_str(), nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
    }
    resuming_ = ConnectStream();
}

void Capture::Resumed() {
    resuming_ = waiting_ = false;
    connection_->StopTimer(resumeTimer_);
    fillPending_ = true;
    NoteMute();
}

// The absence is filled with silence from the first read of the resumed stream on, less what the
// stream hands over faster than the clock at first: a source may hold sound from before the stream
// came, which belongs to the absence. Until that is seen, nothing after the gap is delivered.
void Capture::OpenAbsence() {
    fillPending_ = false;
    const pa_usec_t now = pa_rtclock_now();
    std::lock_guard lock(mutex_);
    if (!started_) return;
    measuring_ = true;
    firstReadAt_ = now;
    awayAtFirstRead_ = now - lostAt_;
    receivedSinceResume_ = 0;
    inserts_.push_back({pushed_, 0, true});
    openGap_ = gaps_.size();
    gaps_.push_back({produced_ / frameBytes_, 0});
}

void Capture::CloseAbsence() {
    if (!measuring_) return;
    measuring_ = false;
    const pa_usec_t elapsed = pa_rtclock_now() - firstReadAt_;
    const pa_usec_t received = receivedSinceResume_ / frameBytes_ * 1'000'000 / frameRate_;
    const pa_usec_t ahead = received > elapsed ? received - elapsed : 0;
    const pa_usec_t silent = awayAtFirstRead_ > ahead ? awayAtFirstRead_ - ahead : 0;
    const std::uint64_t frames = silent * frameRate_ / 1'000'000;
    {
        std::lock_guard lock(mutex_);
        const auto open = std::find_if(inserts_.begin(), inserts_.end(), [](const Insert& i) { return i.open; });
        if (open != inserts_.end()) {
            open->open = false;
            open->bytes = frames * frameBytes_;
            if (frames == 0) inserts_.erase(open);
        }
        // Gaps found meanwhile come after this one.
        for (std::size_t i = openGap_ + 1; i < gaps_.size(); ++i) gaps_[i].start += frames;
        gaps_[openGap_].frames = frames;
        if (frames == 0) gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(openGap_));
        produced_ += frames * frameBytes_;
    }
    wake_.notify_all();
}

void Capture::OnResumeTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* capture = static_cast<Capture*>(self);
    PulseConnection& connection = *capture->connection_;
    connection.CheckLocked();
    connection.StopTimer(capture->resumeTimer_);
    // The wait is not part of the recording: it ends where the input went.
    capture->waiting_ = capture->resuming_ = false;
    connection.ReleaseStream(capture->stream_);
    capture->EndStream(connection.Good() || !capture->serverLost_ ? kEndInputGone : kEndServerGone);
}

// A port that is unplugged leaves its source there, reading silence: the input is away all the same.
void Capture::OnViewChanged() {
    if (!opened_ || EndReason() != kEndRunning) return;
    // Outside the failed stream's own callbacks: it can go now.
    connection_->ReleaseStream(deadStream_);
    if (!waiting_ && stream_ != nullptr) NoteMute();
    if (!waiting_ && !input_.port.empty() && stream_ != nullptr && connection_->Good()) {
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
        if (state == PA_STREAM_READY && capture->resuming_) {
            capture->Resumed();
        } else if (!PA_STREAM_IS_GOOD(state)) {
            // The source went (the stream stays on it) or the whole connection did. The stream is
            // released later, outside its own callback.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            capture->connection_->ReleaseStream(capture->deadStream_);
            capture->deadStream_ = stream;
            capture->stream_ = nullptr;
            const bool serverThere = pa_context_get_state(pa_stream_get_context(stream)) == PA_CONTEXT_READY;
            if (capture->resuming_) {
                capture->resuming_ = false;  // tried again at the next change of the view
            } else {
                capture->BeginWait(!serverThere);
                capture->TryResume();
            }
        }
    }
    capture->connection_->Signal();
}

void Capture::OnRead(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    if (capture->fillPending_ && stream == capture->stream_) capture->OpenAbsence();
    bool wakeDue = false;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        {
            std::lock_guard lock(capture->mutex_);
            if (data == nullptr) {
                // A hole the server marks: silence in its place, and a gap.
                capture->AddSilence(bytes);
            } else {
                capture->started_ = true;
                if (capture->measuring_) capture->receivedSinceResume_ += bytes;
                const std::size_t stored = capture->ring_.Push(data, bytes);
                capture->pushed_ += stored;
                capture->produced_ += stored;
                if (stored < bytes) {
                    // The callback is too far behind: as much silence as there was data.
                    capture->AddSilence(bytes - stored);
                }
            }
            wakeDue = capture->Available() >= capture->wakeBytes_;
        }
        pa_stream_drop(stream);
    }
    if (capture->measuring_ && pa_rtclock_now() - capture->firstReadAt_ >= kPaceMicros) capture->CloseAbsence();
    if (wakeDue) capture->wake_.notify_one();
}

}  // namespace pelvaro::audio
