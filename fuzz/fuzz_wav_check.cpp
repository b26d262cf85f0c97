// libFuzzer target for the check a WAV image passes before it is played: whatever the bytes, it must
// read only inside them, and an accepted image's frames must lie inside them too.
#include "WavCheck.h"

#include <cstddef>
#include <cstdint>

// Where the read frames go, so the reading loop is not optimised away.
std::uint8_t gFrameChecksum = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto layout = pelvaro::audio::CheckWavImage(data, size);
    if (!layout) return 0;
    const std::uint64_t frameBytes = std::uint64_t{layout->channels} * 2;
    if (layout->channels == 0 || layout->frameRate == 0 || layout->dataOffset > size ||
        layout->dataBytes > size - layout->dataOffset || layout->dataBytes % frameBytes != 0) {
        __builtin_trap();
    }
    // Read the frames as playback would, so the address sanitizer sees every byte it would touch.
    for (std::uint64_t i = 0; i < layout->dataBytes; ++i) gFrameChecksum ^= data[layout->dataOffset + i];
    return 0;
}
