// One playback: a stream to the default sink over the frames of a WAV image, read in place.
#pragma once

#include "Channel.h"
#include "PulseConnection.h"
#include "WavCheck.h"

#include <cstdint>
#include <memory>

namespace pelvaro::audio {

// The image's frames are read only on the loop thread inside the write callback, with the loop lock
// held; Free() clears that callback under the same lock, so once it returns nothing reads them.
// When its server stream is gone (the connection was lost and came back, or its sink went), the
// next Play() makes it again, on the connection and default sink of that moment, over the same
// frames: the handle stays valid.
class Playback final : public Channel {
public:
    static constexpr ChannelKind kKind = ChannelKind::Playback;

    // Connects a corked stream for the frames `layout` finds at `image`. Answers null when the
    // stream does not come up by `deadline`. Not on the loop thread; the loop lock must not be held.
    static std::shared_ptr<Playback> Open(std::shared_ptr<PulseConnection> connection,
                                          const std::uint8_t* image, const WavLayout& layout,
                                          PulseConnection::Deadline deadline);

    ~Playback() override;

    // Plays on from where it stopped (from the first frame once it has ended), or with `restart`
    // from the first frame, also while it plays. False when no stream can be made.
    bool Play(bool restart);

    // Pauses: what the server holds is dropped, the position stays.
    bool Stop();

    // Releases the stream. Afterwards no byte of the image is read. Idempotent.
    void Free();

    ChannelKind Kind() const override { return kKind; }
    bool IsActive() override;  // playing, or draining its last frames

private:
    Playback(std::shared_ptr<PulseConnection> connection, const std::uint8_t* frames,
             std::uint64_t bytes, const pa_sample_spec& spec);

    static void OnStreamState(pa_stream* stream, void* self);
    static void OnWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void OnDrained(pa_stream* stream, int success, void* self);
    bool MakeStream();        // a new corked stream on the current context, connecting
    void CloseStream();
    bool StreamGood() const;  // the members below need the loop lock
    // Waits, up to `deadline`, for a stream made after a reconnect to come up.
    bool AwaitStream(PulseConnection::Deadline deadline);
    void Feed(std::size_t bytes);
    void CancelDrain();
    bool Cork(bool pause);

    const std::shared_ptr<PulseConnection> connection_;
    const std::uint8_t* const frames_;
    const std::uint64_t bytes_;
    const pa_sample_spec spec_;
    const std::size_t frameBytes_;

    pa_stream* stream_ = nullptr;
    pa_operation* drain_ = nullptr;  // the drain asked for after the last frame was written
    std::uint64_t position_ = 0;     // next byte to write
    bool playing_ = false;
    bool freed_ = false;
};

}  // namespace pelvaro::audio
