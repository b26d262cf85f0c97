// The recording as a complete WAV file image in one contiguous block of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DurableSave.h"
#include "MemoryGauge.h"
#include "PcmFormat.h"

namespace recorder {

// The 44-byte header of a PCM WAV file in the program's format (PcmFormat.h), little-endian.
#pragma pack(push, 1)
struct WaveHeaderRecord {
    char riffId[4];
    std::uint32_t riffSize;
    char waveId[4];
    char fmtId[4];
    std::uint32_t fmtSize;
    std::uint16_t formatTag;
    std::uint16_t channels;
    std::uint32_t samplesPerSecond;
    std::uint32_t bytesPerSecond;
    std::uint16_t blockAlign;
    std::uint16_t bitsPerSample;
    char dataId[4];
    std::uint32_t dataSize;
};
#pragma pack(pop)
static_assert(sizeof(WaveHeaderRecord) == 44);

inline constexpr std::uint64_t kHeaderBytes = 44;
inline constexpr std::uint64_t kFrameBytes = pelvaro::kBytesPerFrame;

// The largest image that both the 32-bit size fields and a FAT32 file (at most 4294967295 bytes) hold,
// in whole frames: 4294967292 bytes, 4294967248 of them samples, a little over 3 h 6 min at 96000
// frames/s of 4 bytes.
inline constexpr std::uint64_t kMaxImageBytes =
    kHeaderBytes + ((0xFFFFFFFFull - kHeaderBytes) / kFrameBytes) * kFrameBytes;
static_assert(kMaxImageBytes == 4294967292ull);

// Where the system refuses address space for the whole image, the image takes the largest range it
// grants less this much, left to the rest of the program (thread stacks, heap, the save dialog).
inline constexpr std::uint64_t kReserveHeadroom = 256ull << 20;
// A range smaller than this, 5 minutes of audio, is not taken: recording is then refused instead.
inline constexpr std::uint64_t kReserveFloor = kHeaderBytes + 5ull * 60 * pelvaro::kBytesPerSecond;

// Fills `header` with the start values: RIFF size 36, data size 0.
void FillWaveHeader(WaveHeaderRecord& header);

// A growable image that never moves. Address space for `limit` bytes is reserved once; memory is
// committed as the image grows, only while the system and the program's cgroup still have it to give
// (see MemoryGauge), and returned on Clear. Write() is the only operation allowed on the
// capture thread while a capture runs; it neither allocates from the heap nor locks.
class WaveImage {
public:
    // Reserves room for `limit` bytes or, where the system refuses that, for what it grants (see
    // kReserveHeadroom); Limit() tells what was taken, 0 when not even kReserveFloor was. The memory
    // figures are read below `systemRoot` (see MemoryGauge).
    explicit WaveImage(std::uint64_t limit = kMaxImageBytes, const std::string& systemRoot = "");
    ~WaveImage();
    WaveImage(const WaveImage&) = delete;
    WaveImage& operator=(const WaveImage&) = delete;

    bool HasData() const { return size_ > 0; }
    // Drops every byte and gives the memory back; size and position become 0.
    void Clear();
    // Writes `header` at position 0 of the empty image: size and position become 44.
    bool BeginImage(const WaveHeaderRecord& header);
    // Stores `length` bytes at the position, moves the position past them and raises the size. A write
    // that does not fit (limit reached, memory refused) stores nothing and answers false.
    bool Write(const void* bytes, std::size_t length);
    // Patches the RIFF and data sizes from the size and sets the position to 0.
    void FinishImage();
    // Writes bytes 0 to size-1 to `path` as SaveDurably does. A failure or a cancel leaves the image
    // and its position as they were. The image is only read, so the save may run on another thread
    // as long as nothing writes to the image meanwhile.
    SaveResult SaveToFile(const std::string& path, const SaveProgress& progress = {}) const;

    void SetPosition(std::uint64_t position) { position_ = position; }
    std::uint64_t Position() const { return position_; }
    std::uint64_t Size() const { return size_; }
    std::uint64_t Limit() const { return limit_; }
    // Room left for sample bytes before the limit.
    std::uint64_t Room() const { return limit_ - size_; }
    // Address of byte 0; stays the same for the image's whole life.
    const std::uint8_t* Data() const { return base_; }

private:
    bool Commit(std::uint64_t end);
    bool CommitTo(std::uint64_t target, std::uint64_t spare);

    MemoryGauge gauge_;

    std::uint8_t* base_ = nullptr;
    std::uint64_t limit_ = 0;
    std::uint64_t reserved_ = 0;
    std::uint64_t committed_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace recorder
