/*
 * Plays 16-bit little-endian frames straight out of a caller's image through one playback stream
 * on a shared `PulseConnection`. `Open` builds the stream under the connection lock and waits
 * until it leaves the creating state. `Play` uncorks it and writes what the server can take, then
 * `OnWrite` keeps calling `Feed` until all bytes are written and a drain is asked for.
 * `OnDrained`, or a stream that is no longer good, clears `playing_`. `frames_` points into the
 * image and is read on every feed, so the image must outlive the writes. The public methods take
 * the connection lock that the private ones check for.
 */
#include "Playback.h"

#include <algorithm>

namespace pelvaro::audio {

Playback::Playback(std::shared_ptr<PulseConnection> connection, const std::uint8_t* frames,
                   std::uint64_t bytes, const pa_sample_spec& spec)
    : connection_(std::move(connection)),
      frames_(frames),
      bytes_(bytes),
      spec_(spec),
      frameBytes_(pa_frame_size(&spec)) {}

std::shared_ptr<Playback> Playback::Open(std::shared_ptr<PulseConnection> connection,
                                         const std::uint8_t* image, const WavLayout& layout,
                                         PulseConnection::Deadline deadline) {
    // `pa_sample_spec_valid` refuses a zero rate or a channel count outside libpulse's range.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, layout.frameRate,
                              static_cast<std::uint8_t>(layout.channels)};
    if (!pa_sample_spec_valid(&spec)) return nullptr;
    std::shared_ptr<Playback> playback(
        new Playback(connection, image + layout.dataOffset, layout.dataBytes, spec));

    PulseConnection::Lock lock(*connection);
    if (!connection->Reach(deadline) || !playback->MakeStream() || !playback->AwaitStream(deadline)) {
        // Set before closing so that nothing later builds a stream for this object again.
        playback->freed_ = true;
        playback->CloseStream();
        return nullptr;
    }
    return playback;
}

Playback::~Playback() { Free(); }

bool Playback::MakeStream() {
    connection_->CheckLocked();
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        return false;
    }
    stream_ = pa_stream_new(connection_->Context(), "Pelvaro playback", &spec_, &map);
    if (stream_ == nullptr) return false;
    // A playback needs the server's requests as they come: the loop is not quiet beside it.
    connection_->HoldLively();
    pa_stream_set_state_callback(stream_, &OnStreamState, this);
    pa_stream_set_write_callback(stream_, &OnWrite, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Only the target length is chosen, from `kPlaybackLatency`; -1 leaves the other sizes to the
    // server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(Micros(kPlaybackLatency), &spec_));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The stream starts corked, so nothing sounds until `Play` uncorks it. `ADJUST_LATENCY` has
    // the server fit its latency to `tlength`.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        CloseStream();
        return false;
    }
    return true;
}

void Playback::CloseStream() {
    CancelDrain();
    playing_ = false;
    if (stream_ != nullptr) connection_->ReleaseLively();
    connection_->ReleaseStream(stream_);
}

bool Playback::AwaitStream(PulseConnection::Deadline deadline) {
    if (stream_ == nullptr) return false;
    connection_->CheckLocked();
    connection_->WaitFor(
        [&] {
            // The wait ends when the stream is gone, has left the creating state, or the
            // connection has failed, or when the deadline passes.
            return stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_CREATING ||
                   !connection_->Good();
        },
        deadline);
    return StreamGood();
}

bool Playback::Play(bool restart) {
    const auto deadline = DeadlineIn();
    PulseConnection::Lock lock(*connection_);
    if (freed_) return false;
    // A new stream is built only when the server can be reached in time; otherwise `AwaitStream`
    // below answers false.
    if (!StreamGood() && connection_->Reach(deadline)) {
        // The old stream went with its connection or its sink: a new one from the first frame.
        CloseStream();
        position_ = 0;
        if (!MakeStream()) return false;
    }
    if (!AwaitStream(deadline)) return false;
    // A `Play` after the last frame was written starts over, as a restart does.
    if (restart || position_ >= bytes_) {
        // Drop what the server still holds, then write from the first frame again.
        CancelDrain();
        pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr);
        if (flush == nullptr) return false;
        pa_operation_unref(flush);
        position_ = 0;
    }
    if (!Cork(false)) return false;
    playing_ = true;
    const std::size_t writable = pa_stream_writable_size(stream_);
    // A size of -1 is libpulse's error answer and counts as nothing writable; `OnWrite` then feeds
    // once the server asks.
    Feed(writable == static_cast<std::size_t>(-1) ? 0 : writable);
    return true;
}

bool Playback::Stop() {
    PulseConnection::Lock lock(*connection_);
    if (!StreamGood()) return false;
    CancelDrain();
    playing_ = false;
    // `position_` is left as it is, so a later `Play(false)` goes on from the last byte written.
    if (!Cork(true)) return false;
    pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr);
    if (flush == nullptr) return false;
    pa_operation_unref(flush);
    return true;
}

void Playback::Free() {
    PulseConnection::Lock lock(*connection_);
    freed_ = true;
    CloseStream();
}

bool Playback::IsActive() {
    PulseConnection::Lock lock(*connection_);
    return playing_ && StreamGood();
}

bool Playback::StreamGood() const {
    connection_->CheckLocked();
    return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY &&
           connection_->Good();
}

void Playback::Feed(std::size_t bytes) {
    if (!playing_) return;
    connection_->CheckLocked();
    // Only whole frames are written: with 2 channels, `frameBytes_` is 4, and 1027 bytes become
    // 1024.
    bytes -= bytes % frameBytes_;
    // `position_` only ever grows by at most what is left, so this subtraction cannot underflow.
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, bytes_ - position_));
    // Without a free callback libpulse copies the bytes at once, so none is read after the call.
    if (count > 0 &&
        pa_stream_write(stream_, frames_ + position_, count, nullptr, 0, PA_SEEK_RELATIVE) == 0) {
        position_ += count;
    }
    // The `drain_` check asks for the drain only once, however many write callbacks follow.
    if (position_ >= bytes_ && drain_ == nullptr) {
        drain_ = pa_stream_drain(stream_, &OnDrained, this);
        // Without a drain to wait for, the stream counts as ended once its frames are written.
        if (drain_ == nullptr) playing_ = false;
    }
}

void Playback::CancelDrain() {
    if (drain_ == nullptr) return;
    connection_->CheckLocked();
    // Cancelling keeps `OnDrained` from being called later for this drain and clearing `playing_`.
    pa_operation_cancel(drain_);
    pa_operation_unref(drain_);
    drain_ = nullptr;
}

bool Playback::Cork(bool pause) {
    connection_->CheckLocked();
    pa_operation* cork = pa_stream_cork(stream_, pause ? 1 : 0, nullptr, nullptr);
    if (cork == nullptr) return false;
    pa_operation_unref(cork);
    return true;
}

void Playback::OnStreamState(pa_stream* stream, void* self) {
    auto* playback = static_cast<Playback*>(self);
    playback->connection_->CheckLocked();
    // A failed or terminated stream ends playback, and `Signal` wakes any `WaitFor` in
    // `AwaitStream`.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) playback->playing_ = false;
    playback->connection_->Signal();
}

void Playback::OnWrite(pa_stream*, std::size_t bytes, void* self) {
    static_cast<Playback*>(self)->Feed(bytes);
}

void Playback::OnDrained(pa_stream*, int, void* self) {
    auto* playback = static_cast<Playback*>(self);
    playback->connection_->CheckLocked();
    if (playback->drain_ != nullptr) {
        pa_operation_unref(playback->drain_);
        playback->drain_ = nullptr;
    }
    playback->playing_ = false;
}

}  // namespace pelvaro::audio
