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

std::uint64_t ReadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadU32(p)) | (static_cast<std::uint64_t>(ReadU32(p + 4)) << 32);
}

bool HasTag(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

// A 32-bit size that stands for "not in this field": in RF64 the ds64 chunk holds it; in a RIFF image
// past 4 GiB, which no 32-bit size can tell, the data runs to the end of what was given. So it does
// where the field holds the low 32 bits of the bytes there, as a writer leaves it whose count wrapped.
constexpr std::uint64_t kSizeElsewhere = 0xFFFFFFFFu;
// The ds64 chunk's fixed part: RIFF size, data size and sample count (64-bit each), table length.
constexpr std::uint64_t kDs64Bytes = 28;

}  // namespace

std::optional<WavLayout> CheckWavImage(const std::uint8_t* image, std::uint64_t length) {
    if (image == nullptr || length < kRiffHeaderBytes) return std::nullopt;
    const bool rf64 = HasTag(image, "RF64");
    if ((!rf64 && !HasTag(image, "RIFF")) || !HasTag(image + 8, "WAVE")) return std::nullopt;

    WavLayout layout;
    bool haveFormat = false;
    // RF64's data size, from its ds64 chunk.
    std::optional<std::uint64_t> ds64DataBytes;
    std::uint64_t at = kRiffHeaderBytes;
    // Walk the chunks; every bound is checked against the bytes left, so no sum can overflow.
    while (length - at >= kChunkHeaderBytes) {
        const std::uint8_t* chunk = image + at;
        const std::uint64_t size = ReadU32(chunk + 4);
        const std::uint64_t payload = at + kChunkHeaderBytes;
        const std::uint64_t left = length - payload;

        if (rf64 && HasTag(chunk, "ds64") && !ds64DataBytes) {
            if (size < kDs64Bytes || size > left) return std::nullopt;
            ds64DataBytes = ReadU64(image + payload + 8);
        } else if (HasTag(chunk, "fmt ") && !haveFormat) {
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
            if (!haveFormat) return std::nullopt;
            std::uint64_t bytes = size;
            if (size == kSizeElsewhere && rf64) {
                if (!ds64DataBytes) return std::nullopt;
                bytes = *ds64DataBytes;
            } else if (!rf64 && left > kSizeElsewhere && (size == kSizeElsewhere || size == (left & kSizeElsewhere))) {
                bytes = left;
            }
            if (bytes > left) return std::nullopt;
            const std::uint64_t frameBytes = std::uint64_t{layout.channels} * pelvaro::kBytesPerSample;
            layout.dataOffset = payload;
            layout.dataBytes = bytes - bytes % frameBytes;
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
