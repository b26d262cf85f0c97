#include "Capture.h"

#include <algorithm>
#include <cstring>

namespace pelvaro::audio {
namespace {

// Each block handed to the callback, and the fragment asked of the server, spans this long: short
// enough for a steady flow (left alone, the server sends bursts of about 2 s), long enough to keep
// wake-ups few.
constexpr pa_usec_t kBlockMicros = 20'000;

// Marks the callback's thread so that library calls made from inside it are refused.
thread_local bool tInsideCaptureCallback = false;

}  // namespace

bool InsideCaptureCallback() { return tInsideCaptureCallback; }

Capture::Capture(std::shared_ptr<PulseConnection> connection, std::uint32_t frameRate,
                 std::uint32_t channels, BassRecordCallback callback, void* user)
    : connection_(std::move(connection)),
      frameBytes_(std::size_t{channels} * 2),
      blockBytes_(static_cast<std::size_t>(frameRate * kBlockMicros / 1'000'000) * frameBytes_),
      callback_(callback),
      user_(user),
      staging_(blockBytes_) {}

std::shared_ptr<Capture> Capture::Open(std::shared_ptr<PulseConnection> connection,
                                       const std::string& sourceName, std::uint32_t frameRate,
                                       std::uint32_t channels, BassRecordCallback callback,
                                       void* user, PulseConnection::Deadline deadline) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, frameRate, static_cast<std::uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec) || callback == nullptr) return nullptr;
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        return nullptr;
    }

    std::shared_ptr<Capture> capture(new Capture(connection, frameRate, channels, callback, user));
    if (capture->blockBytes_ == 0) return nullptr;

    PulseConnection::Lock lock(*connection);
    if (!connection->Good()) return nullptr;
    connection->CheckLocked();
    capture->stream_ = pa_stream_new(connection->Context(), "Pelvaro recording", &spec, &map);
    if (capture->stream_ == nullptr) return nullptr;
    pa_stream_set_state_callback(capture->stream_, &OnStreamState, capture.get());
    pa_stream_set_read_callback(capture->stream_, &OnRead, capture.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(capture->blockBytes_);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(capture->stream_, sourceName.c_str(), &attr, flags) < 0) {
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
    capture->running_ = true;
    return capture;
}

Capture::~Capture() { Stop(); }

void Capture::Begin(BassHandle handle) {
    PulseConnection::Lock lock(*connection_);
    if (handle_ != 0 || stream_ == nullptr || EndReason() != kEndRunning) return;
    handle_ = handle;
    delivering_ = true;
}

bool Capture::End(std::uint32_t reason) {
    std::uint32_t running = kEndRunning;
    const bool first = endReason_.compare_exchange_strong(running, reason, std::memory_order_acq_rel);
    running_.store(false, std::memory_order_release);
    return first;
}

void Capture::Stop() {
    PulseConnection::Lock lock(*connection_);
    End(kEndStopped);
    delivering_ = false;
    CloseStream();
}

void Capture::CloseStream() { connection_->ReleaseStream(stream_); }

bool Capture::Deliver(const std::uint8_t* block, std::size_t count) {
    BassBool keepGoing = 0;
    tInsideCaptureCallback = true;
    try {
        keepGoing = callback_(handle_, block, static_cast<std::uint32_t>(count), user_);
    } catch (...) {
        keepGoing = 0;  // an exception must not cross into the library's thread
    }
    tInsideCaptureCallback = false;
    return keepGoing != 0;
}

bool Capture::Consume(const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        if (staged_ == 0 && count >= blockBytes_ && data != nullptr) {
            // A whole block in the server's fragment goes to the callback where it lies.
            if (!Deliver(data, blockBytes_)) return false;
            data += blockBytes_;
            count -= blockBytes_;
            continue;
        }
        // A hole (no data, a size) is gathered as silence, so the timeline stays true.
        const std::size_t piece = std::min(count, blockBytes_ - staged_);
        if (data != nullptr) {
            std::memcpy(staging_.data() + staged_, data, piece);
            data += piece;
        } else {
            std::memset(staging_.data() + staged_, 0, piece);
        }
        staged_ += piece;
        count -= piece;
        if (staged_ == blockBytes_) {
            staged_ = 0;
            if (!Deliver(staging_.data(), blockBytes_)) return false;
        }
    }
    return true;
}

void Capture::Finish(std::uint32_t reason) {
    connection_->CheckLocked();
    delivering_ = false;
    if (End(reason)) connection_->Bump();
    // Stop() releases the stream; until then it sends nothing more.
    if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    }
}

void Capture::OnStreamState(pa_stream* stream, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        // At the end of the server's side the last, shorter block carries the whole frames left.
        const std::size_t rest = capture->staged_ - capture->staged_ % capture->frameBytes_;
        if (capture->delivering_ && rest > 0) capture->Deliver(capture->staging_.data(), rest);
        capture->staged_ = 0;
        // The source went (the stream stays on it) or the whole connection did.
        const bool serverThere =
            pa_context_get_state(pa_stream_get_context(stream)) == PA_CONTEXT_READY;
        const std::uint32_t reason = serverThere ? kEndInputGone : kEndServerGone;
        if (capture->handle_ != 0) {
            capture->delivering_ = false;
            if (capture->End(reason)) capture->connection_->Bump();
        } else {
            capture->End(reason);
        }
    }
    capture->connection_->Signal();
}

void Capture::OnRead(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->connection_->CheckLocked();
    // Before Begin() the data waits in libpulse; the next fragment brings it along.
    while (capture->delivering_) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        const bool keepGoing = capture->Consume(static_cast<const std::uint8_t*>(data), bytes);
        pa_stream_drop(stream);
        if (!keepGoing) {
            capture->Finish(kEndCallback);
            break;
        }
    }
}

}  // namespace pelvaro::audio
