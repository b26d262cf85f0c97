// The recording as a complete WAV file image in one contiguous block of memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "DurableSave.h"
#include "MappingGuard.h"
#include "MemoryGauge.h"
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

// A growable image that never moves. Address space for `limit` bytes is reserved once.
//
// With a take folder, each take's image is a shared mapping of a take file of its own in it (see
// TakeFile.h), placed over the reserved range: its header's sizes are kept current with every write,
// room in the file is reserved ahead of the writes by a thread of the image's own, and what is
// written is handed to the disk every second, so a process that ends any way leaves a valid WAV file
// behind. Clear() discards the file; the destructor leaves it. Where no take file can be had (no
// folder, none can be made, no room for its first reservation), and without a take folder, the image
// is anonymous memory: committed as the image grows, only while the system and the program's cgroup
// still have it to give (see MemoryGauge), and returned on Clear.
//
// Write() is the only operation allowed on the capture thread while a capture runs; it neither
// allocates from the heap, nor locks, nor makes a system call.
class WaveImage {
public:
    // Reserves room for `limit` bytes or, where the system refuses that, for what it grants (see
    // kReserveHeadroom); Limit() tells what was taken, 0 when not even kReserveFloor was. The memory
    // figures are read below `systemRoot` (see MemoryGauge). Take files go to `takeFolder`; empty:
    // none, the image is anonymous memory.
    explicit WaveImage(std::uint64_t limit = kMaxImageBytes, const std::string& systemRoot = "",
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
    // that does not fit (limit reached, memory or disk room refused) stores nothing and answers false.
    bool Write(const void* bytes, std::size_t length);
    // Patches the RIFF and data sizes from the size and sets the position to 0. A take file is cut to
    // the image's size and handed to the disk, off the caller's thread.
    void FinishImage();
    // Makes the newest take file of the take folder that no running program holds and that is a
    // playable WAV image the image, as a finished one (position 0). Files that are not playable are
    // left as they are; one that holds no frame is removed. Only while the image is empty.
    std::optional<LeftTake> TakeOverLeftTake();
    // Whether the image is a take file's mapping; its name in the take folder, empty when not.
    bool FileBacked() const { return takeFd_ >= 0; }
    const std::string& TakeFileName() const { return takeName_; }
    // Bytes the take file can still grow by on its disk: the room reserved ahead of the writes and what
    // the file system has free beyond it, as the reserving thread last looked; kNoDiskLimit without a
    // take file, or before the first look. Any thread.
    std::uint64_t DiskRoom() const;
    static constexpr std::uint64_t kNoDiskLimit = ~std::uint64_t{0};
    // Whether the disk has refused room for the take file: the writes stop where the room ends.
    bool DiskRefused() const { return diskRefused_.load(std::memory_order_acquire); }
    // The first fault noted under the take file since the take began; None without one. A page of the
    // image that could not be read back (see MappingGuard) counts as the file cut short. Any thread.
    StorageFault Fault() const
    {
        const StorageFault noted = fault_.load(std::memory_order_acquire);
        return noted == StorageFault::None && PagesLost() ? StorageFault::FileCut : noted;
    }
    // Whether a page of the image could not be read back from its file since the take began: it now
    // reads as zeros. Any thread.
    bool PagesLost() const { return guard_.LostPages() > 0; }
    // Writes bytes 0 to size-1 to `path` as SaveDurably does. A failure or a cancel leaves the image
    // and its position as they were. Where a page among them could not be read back, the save fails
    // as unreadable, leaving `path` as it was. The image is only read, so the save may run on another thread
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
    // Opens the take folder once; false when there is none.
    bool OpenFolder();
    // Maps `fd` over the reserved range; false, leaving the range reserved, when refused.
    bool MapFile(int fd);
    // Puts the anonymous, inaccessible reservation back over the range.
    void UnmapFile();
    bool BeginTakeFile();
    void StartKeeper();
    void StopKeeper();
    // The thread that reserves room ahead of the writes and hands what is written to the disk.
    void Keep();
    // Reserves room in the take file up to `target`, in smaller steps where the disk refuses a large
    // one; false when the disk refused before `target` was reached (what was had stays reserved).
    bool Reserve(std::uint64_t target);
    void CloseTakeFile(bool discard);
    // Notes what the take file's file system has free (DiskRoom).
    void LookAtDisk();

    MemoryGauge gauge_;
    // Keeps a page of the take file's mapping that cannot be read back from ending the program.
    MappingGuard guard_;

    std::string takeFolder_;
    int folderFd_ = -1;
    int takeFd_ = -1;
    std::string takeName_;
    // Bytes of the take file that may be written (its reserved room), and the image's size, shared
    // with the keeper thread.
    std::atomic<std::uint64_t> room_{0};
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<bool> diskRefused_{false};
    std::atomic<StorageFault> fault_{StorageFault::None};
    std::atomic<std::uint64_t> diskFree_{kNoDiskLimit};
    std::thread keeper_;
    std::mutex keeperMutex_;
    std::condition_variable keeperWake_;
    bool keeperStop_ = false;     // guarded by keeperMutex_
    std::uint64_t finishedAt_ = 0;  // guarded by keeperMutex_: the finished image's size, 0 while writes go on

    std::uint8_t* base_ = nullptr;
    std::uint64_t limit_ = 0;
    std::uint64_t reserved_ = 0;
    std::uint64_t committed_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace recorder
