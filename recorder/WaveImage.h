// The recording as a complete WAV file image in one contiguous block of memory.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurableSave.h"
#include "MappingGuard.h"
#include "MemoryBacking.h"
#include "PcmFormat.h"
#include "StorageFault.h"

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

// The largest image saved as a plain WAV file; a larger one is saved as RF64, whose sizes are 64-bit,
// and its file is larger than any FAT32 file can be.
inline constexpr std::uint64_t kMaxWavImageBytes = 4294967292ull;
inline constexpr bool SavesAsRf64(std::uint64_t imageBytes) { return imageBytes > kMaxWavImageBytes; }

// The longest take with a take file: 48 hours, far past any real use. Before it, the disk ends a take
// (told 10 minutes ahead), and the address space the system grants.
inline constexpr std::uint64_t kMaxTakeHours = 48;
inline constexpr std::uint64_t kMaxTakeBytes = kHeaderBytes + kMaxTakeHours * 3600 * pelvaro::kBytesPerSecond;

// The start of an RF64 file (EBU Tech 3306) and of a take file: "RF64" or "RIFF", its size, "WAVE",
// and a chunk of 28 payload bytes that is "ds64" in an RF64 file (its 64-bit RIFF size, data size and
// sample count, and an empty table) and "JUNK" in a WAV file that keeps the room for it.
#pragma pack(push, 1)
struct Ds64Head {
    char riffId[4];
    std::uint32_t riffSize;
    char waveId[4];
    char chunkId[4];
    std::uint32_t chunkSize;
    std::uint64_t riffSize64;
    std::uint64_t dataSize64;
    std::uint64_t sampleCount64;
    std::uint32_t tableLength;
};
// A whole RF64 header: the head, then the "fmt " chunk as the 44-byte header holds it, and "data" with
// the size 0xFFFFFFFF (the ds64 chunk's holds).
inline constexpr std::size_t kFormatChunkAt = 12;
inline constexpr std::size_t kFormatChunkBytes = 24;
struct Rf64HeaderRecord {
    Ds64Head head;
    std::uint8_t formatChunk[kFormatChunkBytes];
    char dataId[4];
    std::uint32_t dataSize;
};
#pragma pack(pop)
static_assert(sizeof(Ds64Head) == 48);
static_assert(sizeof(Rf64HeaderRecord) == 80);

// A 32-bit size field that cannot hold its size reads 0xFFFFFFFF, as RF64 has it.
inline constexpr std::uint32_t kSaturatedSize = 0xFFFFFFFFu;

// The head of a file whose RIFF size (its length less 8) is `riffSize` and whose data chunk holds
// `dataBytes`: RF64 with a filled ds64 chunk where `rf64`, else RIFF with a JUNK chunk of zeros.
Ds64Head MakeDs64Head(std::uint64_t riffSize, std::uint64_t dataBytes, bool rf64);
// The RF64 header for `dataBytes` of sound in the format of `format`.
Rf64HeaderRecord MakeRf64Header(const WaveHeaderRecord& format, std::uint64_t dataBytes);

// Where the system refuses address space for the whole image, the image takes the largest range it
// grants less this much, left to the rest of the program (thread stacks, heap, the save dialog).
inline constexpr std::uint64_t kReserveHeadroom = 256ull << 20;
// A range smaller than this, 5 minutes of audio, is not taken: recording is then refused instead.
inline constexpr std::uint64_t kReserveFloor = kHeaderBytes + 5ull * 60 * pelvaro::kBytesPerSecond;

// Fills `header` with the start values: RIFF size 36, data size 0.
void FillWaveHeader(WaveHeaderRecord& header);

// A take found again in the take folder: when it was started and how many frames it holds.
struct LeftTake {
    std::int64_t startedMs = 0;  // milliseconds since the Unix epoch
    std::uint64_t frames = 0;
    std::uint32_t frameRate = 0;
};

// A stretch of a take that its storage could not hold while it was written, silence in the image:
// frames from the take's first frame, as the audio library tells its gaps.
struct StorageGap {
    std::uint64_t start = 0;
    std::uint64_t frames = 0;
};

class TakeFileBacking;

// A growable image that never moves. Address space for `limit` bytes is reserved once; the image knows
// its header and its bytes over that range, and what lies beneath is one of two backings.
//
// With a take folder, each take is written to a take file of its own in it (see TakeFile.h and
// TakeFileBacking.h): the file's header sizes are kept current, room in the file is reserved ahead of
// the writes, and what is written is handed to the disk every second, so a process that ends any way
// leaves a valid WAV file behind. Clear() discards the file; the destructor leaves it. Where no take
// file can be had (no folder, none can be made, no room for its first reservation), without a take
// folder, and once the take file failed, the image is anonymous memory (MemoryBacking): committed as
// the image grows, only while the system and the program's cgroup still have it to give, and returned
// on Clear.
//
// Write() is the only operation allowed on the capture thread while a capture runs; it neither
// allocates from the heap nor waits for a lock, and with a take file it touches no page of the file
// and makes no system call while the staging keeps ahead of the writes.
class WaveImage {
public:
    // Reserves room for `limit` bytes or, where the system refuses that, for what it grants (see
    // kReserveHeadroom); Limit() tells what was taken, 0 when not even kReserveFloor was. Without a
    // take folder the limit is at most kMaxImageBytes; with one, at most what the take folder's file
    // system holds in all (and kMaxTakeBytes), but never below kMaxImageBytes for that. The memory
    // figures are read below `systemRoot` (see MemoryGauge). Take files go to `takeFolder`; empty:
    // none, the image is anonymous memory.
    explicit WaveImage(std::uint64_t limit = kMaxTakeBytes, const std::string& systemRoot = "",
                       const std::string& takeFolder = "");
    ~WaveImage();
    WaveImage(const WaveImage&) = delete;
    WaveImage& operator=(const WaveImage&) = delete;

    bool HasData() const { return size_ > 0; }
    // Drops every byte and gives the memory back; size and position become 0. A take file goes with
    // them, for good.
    void Clear();
    // Writes `header` at position 0 of the empty image: size and position become 44. With a take
    // folder the image becomes a new take file's, where one can be had.
    bool BeginImage(const WaveHeaderRecord& header);
    // Stores `length` bytes at the position, moves the position past them and raises the size. A write
    // that does not fit (limit reached, memory or disk room refused, the take file cut or at its size
    // limit) stores nothing and answers false. With a take file, a write that finds no memory staged
    // for it (the disk stalled longer than the staging lasts) is a gap: silence, told by StorageGaps.
    bool Write(const void* bytes, std::size_t length);
    // Patches the RIFF and data sizes from the size and sets the position to 0. A take file is cut to
    // the image's size and handed to the disk, off the caller's thread; the image is final at once.
    void FinishImage();
    // Makes the newest take file of the take folder that no running program holds and that is a
    // playable WAV image the image, as a finished one (position 0). Files that are not playable are
    // left as they are; one that holds no frame is removed. A file that can only be read is copied
    // into memory. Only while the image is empty.
    std::optional<LeftTake> TakeOverLeftTake();
    // Whether the take is held by its take file; false in memory, also once the take file failed.
    bool FileBacked() const;
    // The take file's name in the take folder, empty without one.
    const std::string& TakeFileName() const;
    // Bytes the take file can still grow by on its disk: the room reserved ahead of the writes and what
    // the file system has free beyond it, as the reserving thread last looked; kNoDiskLimit without a
    // take file, or before the first look. Any thread.
    std::uint64_t DiskRoom() const;
    static constexpr std::uint64_t kNoDiskLimit = ~std::uint64_t{0};
    // Whether the disk has refused room for the take file: the writes stop where the room ends.
    bool DiskRefused() const;
    // The first fault noted under the take file since the take began; None without one. A page of the
    // image that could not be read back (see MappingGuard) counts as the file cut short. Any thread.
    StorageFault Fault() const;
    // Whether a page of the image could not be read back from its file since the take began: it now
    // reads as zeros. Any thread.
    bool PagesLost() const { return guard_.LostPages() > 0; }
    // The gaps the storage left in the take; read once the capture has ended.
    std::vector<StorageGap> StorageGaps() const;
    // Bytes a write at the position can store now without a gap (with a take file, what is staged);
    // Room() in memory.
    std::uint64_t StagedRoom() const;
    // Waits, for at most `watchdog`, until everything written is in the take file and confirmed by the
    // disk, or the take left the file; answers whether it came. At once without a take file.
    bool SettleStorage(std::chrono::milliseconds watchdog) const;
    // Writes bytes 0 to size-1 to `path` as SaveDurably does. A failure or a cancel leaves the image
    // and its position as they were. Where a page among them could not be read back, the save fails
    // as unreadable, leaving `path` as it was. The image is only read, so the save may run on another thread
    // as long as nothing writes to the image meanwhile.
    SaveResult SaveToFile(const std::string& path, const SaveProgress& progress = {}) const;

    void SetPosition(std::uint64_t position) { position_ = position; }
    std::uint64_t Position() const { return position_; }
    std::uint64_t Size() const { return size_; }
    // The largest image: with a take file as its disk allows (see the constructor), in memory at most
    // kMaxImageBytes.
    std::uint64_t Limit() const;
    // Room left for sample bytes before the limit.
    std::uint64_t Room() const { return Limit() - std::min(size_, Limit()); }
    // For tests: the next take that gets a take file begins `bytes` long, its sound up to there
    // silence held as a hole of the file (no disk used), so that a few seconds of capture reach a
    // point hours into a take.
    void StartNextTakeAt(std::uint64_t bytes) { nextStart_ = bytes; }
    // Address of byte 0; stays the same for the image's whole life.
    const std::uint8_t* Data() const { return base_; }

private:
    // Opens the take folder once; false when there is none.
    bool OpenFolder();
    // Ends the take file's part: the range is inaccessible, unbacked reservation again.
    void DropFile(bool discard);
    void NoteGap(std::uint64_t position, std::uint64_t length);
    // Puts `header` and the `dataBytes` of sound of the left take `fd` whose image starts at its byte
    // `offset` into memory; false when refused.
    bool CopyIn(int fd, std::uint64_t offset, const WaveHeaderRecord& header, std::uint64_t dataBytes);

    MemoryBacking memory_;
    // Keeps a page of the take file's mapping that cannot be read back from ending the program.
    MappingGuard guard_;
    std::unique_ptr<TakeFileBacking> file_;

    std::string takeFolder_;
    int folderFd_ = -1;

    // The storage's gaps, written by the capture thread.
    static constexpr std::size_t kGapSlots = 64;
    std::array<StorageGap, kGapSlots> gaps_{};
    std::size_t gapCount_ = 0;

    std::uint8_t* base_ = nullptr;
    std::uint64_t limit_ = 0;
    std::uint64_t reserved_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t nextStart_ = 0;
};

}  // namespace recorder
