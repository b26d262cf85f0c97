// Checks a WAV image in memory before it is played and finds its sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelvaro::audio {

// Where the frames of a playable WAV image lie and how they are laid out.
struct WavLayout {
    std::uint16_t channels = 0;
    std::uint32_t frameRate = 0;
    std::uint64_t dataOffset = 0;  // first byte of the "data" chunk's payload
    std::uint64_t dataBytes = 0;   // whole frames only; a trailing partial frame is left out
};

// Largest channel count and frame rate a playback stream can be asked for.
inline constexpr std::uint16_t kMaxWavChannels = 32;
inline constexpr std::uint32_t kMaxWavFrameRate = 384000;

// Answers the layout of `length` bytes at `image` when they hold a RIFF/WAVE image with a "fmt "
// chunk of 16-bit PCM (format 1) and a "data" chunk that lies wholly inside `length`; otherwise
// nothing. An image past 4 GiB is read whole in either form its 32-bit sizes leave: RF64 (EBU Tech
// 3306), whose data size 0xFFFFFFFF stands for the one in its "ds64" chunk, and RIFF whose data size
// stands for "up to `length`" where more than 0xFFFFFFFF bytes follow it and it is 0xFFFFFFFF or
// their count's low 32 bits. Reads no byte outside [image, image + length). Pure: any
// thread.
std::optional<WavLayout> CheckWavImage(const std::uint8_t* image, std::uint64_t length);

}  // namespace pelvaro::audio
