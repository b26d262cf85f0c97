// What the handle table holds: a capture or a playback stream.
#pragma once

namespace pelvaro::audio {

enum class ChannelKind { Capture, Playback };

class Channel {
public:
    virtual ~Channel() = default;
    virtual ChannelKind Kind() const = 0;
    // True while the channel runs. Any thread.
    virtual bool IsActive() = 0;
};

}  // namespace pelvaro::audio
