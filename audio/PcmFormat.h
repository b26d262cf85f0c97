// The one sample format of the program: what a capture delivers, what the recording's WAV image holds
// and what playback is opened for. Everything that needs a figure of it takes it from here.
#pragma once

#include <cstdint>

namespace pelvaro {

// Frames per second a capture asks for and a recording holds; the server resamples to it.
inline constexpr std::uint32_t kFrameRate = 96000;
// Channels per frame: left, then right.
inline constexpr std::uint32_t kChannels = 2;
// Bits of one sample: signed 16-bit little-endian PCM.
inline constexpr std::uint32_t kBitsPerSample = 16;
// Bytes of one sample.
inline constexpr std::uint32_t kBytesPerSample = kBitsPerSample / 8;
// Bytes of one frame, a sample of each channel: the WAV header's block alignment.
inline constexpr std::uint32_t kBytesPerFrame = kChannels * kBytesPerSample;
// Bytes of one second of sound: the WAV header's byte rate.
inline constexpr std::uint32_t kBytesPerSecond = kFrameRate * kBytesPerFrame;

static_assert(kBitsPerSample % 8 == 0, "samples are whole bytes");

}  // namespace pelvaro
