// Small signal helpers for audio tests: make a tone as a WAV image, read a WAV file, and measure the
// frequency and loudness of 16-bit interleaved samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelvaro::test {

// Interleaved signed 16-bit samples with their layout.
struct Samples {
    std::vector<std::int16_t> data;
    unsigned channels = 0;
    unsigned rate = 0;
    std::size_t Frames() const { return channels == 0 ? 0 : data.size() / channels; }
};

// A complete 44-byte-header WAV image (PCM, 16 bit) holding a sine of `frequency` Hz on every channel.
std::vector<std::uint8_t> MakeToneWav(double frequency, double seconds, unsigned rate = 96000,
                                      unsigned channels = 2, double amplitude = 0.5);

// The 16-bit PCM samples of a WAV file (format PCM or extensible), or nothing when it is not one.
std::optional<Samples> ReadWavFile(const std::string& path);

// Frequency of the strongest tone on one channel, counted from upward zero crossings between the
// first and the last one (a little hysteresis ignores noise around zero). 0 for silence.
double DominantFrequency(const std::int16_t* interleaved, std::size_t frames, unsigned channels,
                         unsigned channel, double rate);

// The tone one channel carries wherever it sounds: DominantFrequency in windows of `window` frames,
// of those whose Rms is above 0.05, the middle reading; a short silence (a player that underruns)
// spoils only the window it falls in. 0 when fewer than `least` windows sound.
double SoundingFrequency(const std::int16_t* interleaved, std::size_t frames, unsigned channels, unsigned channel,
                         double rate, std::size_t window, std::size_t least);

// Root mean square of one channel, relative to full scale (a full-scale sine gives about 0.707).
double Rms(const std::int16_t* interleaved, std::size_t frames, unsigned channels, unsigned channel);

}  // namespace pelvaro::test
