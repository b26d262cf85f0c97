#include "WavCheck.h"

#include <cstring>

#include "PcmFormat.h"

namespace pelvaro::audio {
namespace {

constexpr std::uint64_t kRiffHeaderBytes = 12;  // "RIFF", size, "WAVE"
constexpr std::uint64_t kChunkHeaderBytes = 8;  // tag, size
constexpr std::uint64_t kPcmFormatBytes = 16;
constexpr std::uint16_t kFormatPcm = 1;

std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool HasTag(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

std::optional<WavLayout> CheckWavImage(const std::uint8_t* image, std::uint64_t length) {
    if (image == nullptr || length < kRiffHeaderBytes) return std::nullopt;
    if (!HasTag(image, "RIFF") || !HasTag(image + 8, "WAVE")) return std::nullopt;

    WavLayout layout;
    bool haveFormat = false;
    std::uint64_t at = kRiffHeaderBytes;
    // Walk the chunks; every bound is checked against the bytes left, so no sum can overflow.
    while (length - at >= kChunkHeaderBytes) {
        const std::uint8_t* chunk = image + at;
        const std::uint64_t size = ReadU32(chunk + 4);
        const std::uint64_t payload = at + kChunkHeaderBytes;
        const std::uint64_t left = length - payload;

        if (HasTag(chunk, "fmt ") && !haveFormat) {
            if (size < kPcmFormatBytes || size > left) return std::nullopt;
            const std::uint8_t* fmt = image + payload;
            const std::uint16_t format = ReadU16(fmt);
            const std::uint16_t channels = ReadU16(fmt + 2);
            const std::uint32_t rate = ReadU32(fmt + 4);
            const std::uint16_t bits = ReadU16(fmt + 14);
            if (format != kFormatPcm || bits != pelvaro::kBitsPerSample) return std::nullopt;
            if (channels == 0 || channels > kMaxWavChannels) return std::nullopt;
            if (rate == 0 || rate > kMaxWavFrameRate) return std::nullopt;
            layout.channels = channels;
            layout.frameRate = rate;
            haveFormat = true;
        } else if (HasTag(chunk, "data")) {
            if (!haveFormat || size > left) return std::nullopt;
            const std::uint64_t frameBytes = std::uint64_t{layout.channels} * pelvaro::kBytesPerSample;
            layout.dataOffset = payload;
            layout.dataBytes = size - size % frameBytes;
            return layout;
        }

        // Chunks are padded to an even size.
        const std::uint64_t skip = size + (size & 1);
        if (skip >= left) break;
        at = payload + skip;
    }
    return std::nullopt;
}

}  // namespace pelvaro::audio
