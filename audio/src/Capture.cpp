#include "Capture.h"

#include <vector>

namespace pelvaro::audio {
namespace {

// Each block handed to the callback, and the fragment asked of the server, spans this long: short
// enough for a steady flow (left alone, the server sends bursts of about 2 s), long enough to keep
// wake-ups few.
constexpr pa_usec_t kBlockMicros = 20'000;

// The ring absorbs a callback that is late by up to this long before server data is dropped.
constexpr pa_usec_t kRingMicros = 4'000'000;

// Marks the callback's thread so that library calls made from inside it are refused.
thread_local bool tInsideCaptureCallback = false;

}  // namespace

bool InsideCaptureCallback() { return tInsideCaptureCallback; }

Capture::Capture(std::shared_ptr<PulseConnection> connection, InputId input, std::uint32_t frameRate,
                 std::uint32_t channels, BassRecordCallback callback, void* user)
    : connection_(std::move(connection)),
      input_(std::move(input)),
      frameBytes_(std::size_t{channels} * 2),
      blockBytes_(static_cast<std::size_t>(frameRate * kBlockMicros / 1'000'000) * frameBytes_),
      callback_(callback),
      user_(user),
      ring_(static_cast<std::size_t>(frameRate * kRingMicros / 1'000'000) * frameBytes_) {}

std::shared_ptr<Capture> Capture::Open(std::shared_ptr<PulseConnection> connection,
                                       const InputId& input, std::uint32_t frameRate,
                                       std::uint32_t channels, BassRecordCallback callback,
                                       void* user, PulseConnection::Deadline deadline) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, frameRate, static_cast<std::uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec) || callback == nullptr) return nullptr;
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        return nullptr;
    }

    std::shared_ptr<Capture> capture(new Capture(connection, input, frameRate, channels, callback, user));
    if (capture->blockBytes_ == 0) return nullptr;

    PulseConnection::Lock lock(*connection);
    if (!connection->Good()) return nullptr;
    connection->CheckLocked();
    capture->stream_ = pa_stream_new(connection->Context(), "Pelvaro recording", &spec, &map);
    if (capture->stream_ == nullptr) return nullptr;
    pa_stream_set_state_callback(capture->stream_, &OnStreamState, capture.get());
    pa_stream_set_read_callback(capture->stream_, &OnRead, capture.get());
    connection->AddWatcher(capture.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(capture->blockBytes_);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(capture->stream_, input.source.c_str(), &attr, flags) < 0) {
        capture->CloseStream();
        return nullptr;
    }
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
    return capture;
}

Capture::~Capture() { Stop(); }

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

std::uint64_t Capture::DroppedBytes() {
    std::lock_guard lock(mutex_);
    return droppedBytes_;
}

void Capture::Run(BassHandle handle) {
    std::vector<std::uint8_t> block(blockBytes_);
    bool closeStream = false;
    for (;;) {
        std::size_t count = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] {
                return stopRequested_ || streamEnded_ || ring_.Size() >= blockBytes_;
            });
            if (stopRequested_) break;
            // At the end of the server's side the last, shorter block carries the whole frames left.
            count = ring_.Size() >= blockBytes_ ? blockBytes_ : ring_.Size() - ring_.Size() % frameBytes_;
            if (count == 0) break;
            ring_.Pop(block.data(), count);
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
    connection_->ReleaseStream(stream_);
}

void Capture::EndStream(std::uint32_t reason) {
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

// A port that is unplugged leaves its source there, reading silence: the input is gone all the same.
void Capture::OnViewChanged() {
    if (input_.port.empty() || stream_ == nullptr || !connection_->Good()) return;
    const Source* source = connection_->View().Find(input_.source);
    if (source != nullptr && !source->HasUsablePort(input_.port)) EndStream(kEndInputGone);
}

void Capture::OnStreamState(pa_stream* stream, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        // The source went (the stream stays on it) or the whole connection did.
        const bool serverThere = pa_context_get_state(pa_stream_get_context(stream)) == PA_CONTEXT_READY;
        capture->EndStream(serverThere ? kEndInputGone : kEndServerGone);
    }
    capture->connection_->Signal();
}

void Capture::OnRead(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    bool blockReady = false;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        {
            // A hole (no data, a size) is pushed as silence, so the timeline stays true.
            std::lock_guard lock(capture->mutex_);
            // After the input's end nothing more of it counts.
            const std::size_t stored = capture->streamEnded_ ? bytes : capture->ring_.Push(data, bytes);
            capture->droppedBytes_ += bytes - stored;
            blockReady = capture->ring_.Size() >= capture->blockBytes_;
        }
        pa_stream_drop(stream);
    }
    if (blockReady) capture->wake_.notify_one();
}

}  // namespace pelvaro::audio
