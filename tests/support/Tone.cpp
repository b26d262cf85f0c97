/*
 * Builds and reads 16-bit PCM WAV images, and measures the tone and loudness of one channel of
 * interleaved samples. MakeToneWav fills a presized buffer through Writer: a fixed 44-byte header,
 * then sine samples. ReadWavFile walks the RIFF chunks and takes the first data chunk that follows
 * a usable format chunk. SoundingFrequency cuts a channel into windows, keeps those Rms finds loud
 * enough, and returns the median of DominantFrequency's zero-crossing readings.
 */
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

namespace pelvaro::test {
namespace {

// Writes little-endian fields one after the other into a buffer already of its final size.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void U16(std::uint16_t v) { Bytes(&v, 2); }
    void U32(std::uint32_t v) { Bytes(&v, 4); }
    void Tag(const char* tag) { Bytes(tag, 4); }

private:
    // This machine is little-endian, as the file format is.
    void Bytes(const void* data, std::size_t n) {
        std::memcpy(out_.data() + at_, data, n);
        at_ += n;
    }
    // The caller sizes the buffer before writing; Bytes only copies at at_ and never grows it.
    std::vector<std::uint8_t>& out_;
    std::size_t at_ = 0;
};

std::uint32_t GetU32(const std::uint8_t* p) {
    // p[3] is widened before the shift because, promoted to int, a byte of 0x80 or more would
    // shift into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::vector<std::uint8_t> MakeToneWav(double frequency, double seconds, unsigned rate,
                                      unsigned channels, double amplitude) {
    // For example, 0.5 s at 96000 Hz gives 48000 frames, and with 2 channels dataBytes is 48000 *
    // 2 * 2 = 192000.
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    const std::uint32_t dataBytes = frames * channels * 2;
    std::vector<std::uint8_t> image(44 + std::size_t{dataBytes});
    Writer out(image);
    out.Tag("RIFF");
    // The RIFF size counts everything after its first 8 bytes: "WAVE" (4), the fmt chunk (24) and
    // the data header (8) make 36, plus the samples.
    out.U32(36 + dataBytes);
    out.Tag("WAVE");
    out.Tag("fmt ");
    out.U32(16);
    out.U16(1);  // PCM
    out.U16(static_cast<std::uint16_t>(channels));
    out.U32(rate);
    out.U32(rate * channels * 2);
    out.U16(static_cast<std::uint16_t>(channels * 2));
    out.U16(16);
    out.Tag("data");
    out.U32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // With amplitude 0.5 the peaks reach about ±16384.
        const double value = amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * i / rate);
        const auto sample = static_cast<std::int16_t>(std::lround(value));
        for (unsigned c = 0; c < channels; ++c) out.U16(static_cast<std::uint16_t>(sample));
    }
    return image;
}

std::optional<Samples> ReadWavFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    Samples samples;
    bool haveFormat = false;
    std::size_t at = 12;
    while (bytes.size() - at >= 8) {
        const std::uint8_t* chunk = bytes.data() + at;
        std::size_t size = GetU32(chunk + 4);
        const std::size_t left = bytes.size() - at - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= left) {
            const std::uint16_t format = GetU16(chunk + 8);
            // Only format tag 1 or 0xFFFE with 16 bits per sample is read; any other format ends
            // the search instead of being skipped.
            if ((format != 1 && format != 0xFFFE) || GetU16(chunk + 22) != 16) return std::nullopt;
            samples.channels = GetU16(chunk + 10);
            samples.rate = GetU32(chunk + 12);
            // Zero channels leaves haveFormat false, so a later data chunk is passed over.
            haveFormat = samples.channels > 0;
        } else if (std::memcmp(chunk, "data", 4) == 0 && haveFormat) {
            // A writer that was cut short may leave the size open: take what is there.
            size = std::min(size, left);
            // An odd byte count drops its last byte.
            samples.data.resize(size / 2);
            std::memcpy(samples.data.data(), chunk + 8, samples.data.size() * 2);
            return samples;
        }
        // Chunks are padded to even length; when the padded chunk reaches the end, no further
        // chunk header can follow.
        if (size + (size & 1) >= left) break;
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

double DominantFrequency(const std::int16_t* interleaved, std::size_t frames, unsigned channels,
                         unsigned channel, double rate) {
    // Hysteresis of about 1 % of full scale keeps noise around zero from counting.
    constexpr int kThreshold = 300;
    // An upward crossing counts only after the signal has gone below -kThreshold, so a start above
    // zero is not a crossing.
    bool below = false;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const int v = interleaved[i * channels + channel];
        if (v < -kThreshold) {
            below = true;
        } else if (v > kThreshold && below) {
            below = false;
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    // Only whole periods between the first and last crossing are timed: 11 crossings spanning 960
    // frames at 96000 Hz give 10 * 96000 / 960 = 1000 Hz.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

double SoundingFrequency(const std::int16_t* interleaved, std::size_t frames, unsigned channels, unsigned channel,
                         double rate, std::size_t window, std::size_t least) {
    std::vector<double> readings;
    // A window of 0 yields no readings, and trailing frames too few for a whole window are
    // ignored.
    for (std::size_t at = 0; window > 0 && at + window <= frames; at += window) {
        const std::int16_t* part = interleaved + at * channels;
        if (Rms(part, window, channels, channel) > 0.05)
            readings.push_back(DominantFrequency(part, window, channels, channel, rate));
    }
    if (readings.empty() || readings.size() < least) return 0.0;
    // With an even count this picks the upper of the two middle readings.
    std::nth_element(readings.begin(), readings.begin() + static_cast<std::ptrdiff_t>(readings.size() / 2),
                     readings.end());
    return readings[readings.size() / 2];
}

double Rms(const std::int16_t* interleaved, std::size_t frames, unsigned channels, unsigned channel) {
    if (frames == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        // Dividing by 32768 maps the most negative sample to exactly -1.0.
        const double v = interleaved[i * channels + channel] / 32768.0;
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(frames));
}

}  // namespace pelvaro::test
