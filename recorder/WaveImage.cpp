#include "WaveImage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "TakeFile.h"
#include "WavCheck.h"

namespace recorder {

// The header record and the patched size fields are stored in host byte order, which WAV needs to be
// little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Memory is committed in steps this large (about 22 s of audio): few mprotect calls, and each only
// changes the mapping's protection while the pages are faulted in as they are written, so the append
// that commits a step costs little more than any other.
constexpr std::uint64_t kCommitStep = 8ull << 20;

// Address space is probed in steps this fine when the whole range is refused.
constexpr std::uint64_t kProbeStep = 1ull << 20;

// Room in a take file is reserved in steps of this much (about 87 s of audio) whenever less than
// kRoomAhead (about 65 s) is left ahead of the writes; where the disk refuses a step, halves of it
// are tried down to kRoomLeast, so a take can fill the disk to its last megabyte.
constexpr std::uint64_t kRoomStep = 32ull << 20;
constexpr std::uint64_t kRoomAhead = 24ull << 20;
constexpr std::uint64_t kRoomLeast = 1ull << 20;
// How often the keeper thread looks at the writes, and how often it hands them to the disk.
constexpr std::chrono::milliseconds kKeeperTick{100};
constexpr std::chrono::milliseconds kSyncEvery{1000};

std::uint64_t PageSize()
{
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step)
{
    return (value + step - 1) / step * step;
}

void CopyId(char (&field)[4], const char (&id)[5])
{
    std::memcpy(field, id, 4);
}

void* ReserveRange(std::uint64_t length)
{
    void* base = mmap(nullptr, static_cast<std::size_t>(length), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool Grantable(std::uint64_t length)
{
    void* base = ReserveRange(length);
    if (base != nullptr) {
        munmap(base, static_cast<std::size_t>(length));
    }
    return base != nullptr;
}

// The largest range below `refused` that the system grants, to within kProbeStep: halving until a
// range is granted, then bisecting between it and the last refused one. 0 when none is.
std::uint64_t LargestGrantable(std::uint64_t refused)
{
    std::uint64_t granted = refused / 2 / kProbeStep * kProbeStep;
    while (granted > 0 && !Grantable(granted)) {
        refused = granted;
        granted = granted / 2 / kProbeStep * kProbeStep;
    }
    if (granted == 0) {
        return 0;
    }
    while (refused - granted > kProbeStep) {
        const std::uint64_t middle = (granted + (refused - granted) / 2) / kProbeStep * kProbeStep;
        if (Grantable(middle)) {
            granted = middle;
        } else {
            refused = middle;
        }
    }
    return granted;
}

// Hands what is written to `fd` to the disk; a failure shows again at the next try.
void SyncData(int fd)
{
    while (fdatasync(fd) != 0 && errno == EINTR) {
    }
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void FillWaveHeader(WaveHeaderRecord& header)
{
    CopyId(header.riffId, "RIFF");
    header.riffSize = 36;
    CopyId(header.waveId, "WAVE");
    CopyId(header.fmtId, "fmt ");
    header.fmtSize = 16;
    header.formatTag = 1;
    header.channels = pelvaro::kChannels;
    header.samplesPerSecond = pelvaro::kFrameRate;
    header.bytesPerSecond = pelvaro::kBytesPerSecond;
    header.blockAlign = pelvaro::kBytesPerFrame;
    header.bitsPerSample = pelvaro::kBitsPerSample;
    CopyId(header.dataId, "data");
    header.dataSize = 0;
}

WaveImage::WaveImage(std::uint64_t limit, const std::string& systemRoot, const std::string& takeFolder)
    : gauge_(systemRoot), takeFolder_(takeFolder)
{
    std::uint64_t reserve = RoundUp(limit, PageSize());
    if (reserve == 0) {
        return;
    }
    void* base = reserve <= SIZE_MAX ? ReserveRange(reserve) : nullptr;
    if (base == nullptr) {
        // Refused (a limit on address space, a 32-bit process): take what is granted, leaving room
        // for the rest of the program, and let the limit follow in whole frames.
        const std::uint64_t most = reserve <= SIZE_MAX ? reserve : SIZE_MAX / PageSize() * PageSize();
        const std::uint64_t granted = LargestGrantable(most);
        if (granted < kReserveHeadroom + kReserveFloor) {
            // Without address space nothing can be stored: the limit is 0 and every write answers false.
            return;
        }
        reserve = (granted - kReserveHeadroom) / PageSize() * PageSize();
        base = ReserveRange(reserve);
        if (base == nullptr) {
            return;
        }
        limit = kHeaderBytes + (reserve - kHeaderBytes) / kFrameBytes * kFrameBytes;
    }
    base_ = static_cast<std::uint8_t*>(base);
    limit_ = limit;
    reserved_ = reserve;
    // Huge pages where the system offers them: the image grows by 2 MiB per page fault instead of
    // 4 KiB, so the appends of a recording fault a few hundred times fewer. Without them (refused,
    // switched off) it grows page by page as before.
    madvise(base_, static_cast<std::size_t>(reserved_), MADV_HUGEPAGE);
    guard_.Watch(base_, static_cast<std::size_t>(reserved_));
}

WaveImage::~WaveImage()
{
    if (FileBacked()) {
        CloseTakeFile(false);
    }
    if (base_ != nullptr) {
        munmap(base_, static_cast<std::size_t>(reserved_));
    }
    if (folderFd_ >= 0) {
        close(folderFd_);
    }
}

void WaveImage::Clear()
{
    if (FileBacked()) {
        CloseTakeFile(true);
    }
    if (committed_ > 0) {
        const auto length = static_cast<std::size_t>(committed_);
        madvise(base_, length, MADV_DONTNEED);
        if (mprotect(base_, length, PROT_NONE) == 0) {
            committed_ = 0;
        }
    }
    guard_.Forget();
    size_ = 0;
    position_ = 0;
}

bool WaveImage::BeginImage(const WaveHeaderRecord& header)
{
    if (HasData()) {
        return false;
    }
    position_ = 0;
    if (!FileBacked()) {
        BeginTakeFile();
    }
    return Write(&header, sizeof header);
}

bool WaveImage::Write(const void* bytes, std::size_t length)
{
    if (base_ == nullptr || length > limit_ || position_ > limit_ - length) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    const std::uint64_t end = position_ + length;
    if (FileBacked()) {
        // Only the room the keeper thread has reserved: past it a page of the mapping would have
        // no block on the disk behind it.
        if (end > room_.load(std::memory_order_acquire)) {
            return false;
        }
    } else if (end > committed_ && !Commit(end)) {
        return false;
    }
    std::memcpy(base_ + position_, bytes, length);
    position_ = end;
    if (end > size_) {
        size_ = end;
    }
    if (FileBacked() && size_ >= kHeaderBytes) {
        // The file says at every moment how much of it is sound: two stores into the header's page.
        const std::uint32_t riffSize = static_cast<std::uint32_t>(size_) - 8;
        const std::uint32_t dataSize = riffSize - 36;
        std::memcpy(base_ + offsetof(WaveHeaderRecord, riffSize), &riffSize, sizeof riffSize);
        std::memcpy(base_ + offsetof(WaveHeaderRecord, dataSize), &dataSize, sizeof dataSize);
        stored_.store(size_, std::memory_order_release);
    }
    return true;
}

bool WaveImage::Commit(std::uint64_t end)
{
    // Commit up to the next step boundary; if that much is refused, by the memory left or by the
    // system, try just the pages this write needs, so the image can still be filled to the last byte
    // it may have. Memory is looked at only here, once a step, never for each block.
    std::uint64_t target = RoundUp(end, kCommitStep);
    if (target > reserved_) {
        target = reserved_;
    }
    const std::uint64_t spare = gauge_.Spare();
    return CommitTo(target, spare) || CommitTo(RoundUp(end, PageSize()), spare);
}

bool WaveImage::CommitTo(std::uint64_t target, std::uint64_t spare)
{
    // Only the step asked for is committed ahead of the bytes written, so the figures read now count
    // everything else the image holds.
    if (target - committed_ > spare ||
        mprotect(base_ + committed_, static_cast<std::size_t>(target - committed_), PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    committed_ = target;
    return true;
}

void WaveImage::FinishImage()
{
    if (size_ >= kHeaderBytes) {
        const std::uint32_t riffSize = static_cast<std::uint32_t>(size_) - 8;
        const std::uint32_t dataSize = riffSize - 36;
        position_ = offsetof(WaveHeaderRecord, riffSize);
        Write(&riffSize, sizeof riffSize);
        position_ = offsetof(WaveHeaderRecord, dataSize);
        Write(&dataSize, sizeof dataSize);
    }
    position_ = 0;
    if (FileBacked() && keeper_.joinable()) {
        // The reserve beyond the image goes, and the rest reaches the disk, on the keeper thread.
        {
            const std::lock_guard lock(keeperMutex_);
            finishedAt_ = size_;
        }
        keeperWake_.notify_one();
    }
}

bool WaveImage::OpenFolder()
{
    if (folderFd_ < 0 && !takeFolder_.empty()) {
        folderFd_ = OpenTakeFolder(takeFolder_);
    }
    return folderFd_ >= 0;
}

bool WaveImage::MapFile(int fd)
{
    // Over the reserved range, so the image keeps its address; pages past the end of the file are
    // never touched.
    void* mapped = mmap(base_, static_cast<std::size_t>(reserved_), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                        fd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    committed_ = 0;
    return true;
}

void WaveImage::UnmapFile()
{
    // Replaces the file's pages at once, so the range stays this image's.
    void* reserved = mmap(base_, static_cast<std::size_t>(reserved_), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (reserved != MAP_FAILED) {
        madvise(base_, static_cast<std::size_t>(reserved_), MADV_HUGEPAGE);
    }
    committed_ = 0;
}

bool WaveImage::BeginTakeFile()
{
    if (base_ == nullptr || !OpenFolder()) {
        return false;
    }
    const NewTakeFile file = CreateTakeFile(folderFd_, NowMs());
    if (file.fd < 0) {
        return false;
    }
    takeFd_ = file.fd;
    takeName_ = file.name;
    room_.store(0, std::memory_order_relaxed);
    stored_.store(0, std::memory_order_relaxed);
    diskRefused_.store(false, std::memory_order_relaxed);
    fault_.store(StorageFault::None, std::memory_order_relaxed);
    // The first room is reserved here: where the disk has none, the take is made in memory.
    const bool reserved = Reserve(std::min(limit_, kRoomStep)) || room_.load(std::memory_order_relaxed) >= kRoomLeast;
    if (!reserved || !MapFile(takeFd_)) {
        unlinkat(folderFd_, takeName_.c_str(), 0);
        close(takeFd_);
        takeFd_ = -1;
        takeName_.clear();
        room_.store(0, std::memory_order_relaxed);
        return false;
    }
    LookAtDisk();  // so that a take begun on a nearly full disk knows it from its start
    StartKeeper();
    return true;
}

bool WaveImage::Reserve(std::uint64_t target)
{
    std::uint64_t room = room_.load(std::memory_order_relaxed);
    std::uint64_t step = kRoomStep;
    while (room < target) {
        const std::uint64_t length = std::min(step, target - room);
        // posix_fallocate extends the file and gives it blocks, or writes them where the file system
        // has no fallocate of its own.
        const int error = posix_fallocate(takeFd_, static_cast<off_t>(room), static_cast<off_t>(length));
        if (error == 0) {
            room += length;
            room_.store(room, std::memory_order_release);
        } else if (error == EINTR) {
            continue;
        } else if (step > kRoomLeast) {
            step /= 2;
        } else {
            // Refused past the file size limit: the disk may have room, the process may not use it.
            if (error == EFBIG) {
                fault_.store(StorageFault::SizeLimit, std::memory_order_release);
            }
            return false;
        }
    }
    return true;
}

void WaveImage::StartKeeper()
{
    keeperStop_ = false;
    finishedAt_ = 0;
    keeper_ = std::thread([this] { Keep(); });
}

void WaveImage::StopKeeper()
{
    if (!keeper_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(keeperMutex_);
        keeperStop_ = true;
    }
    keeperWake_.notify_one();
    keeper_.join();
}

void WaveImage::Keep()
{
    // The new file's name reaches the disk once, its bytes every kSyncEvery.
    fsync(folderFd_);
    std::uint64_t synced = 0;
    bool trimmed = false;
    auto lastSync = std::chrono::steady_clock::now();
    auto lastLook = lastSync;
    std::unique_lock lock(keeperMutex_);
    for (;;) {
        const bool stop = keeperStop_;
        const std::uint64_t finished = finishedAt_;
        lock.unlock();
        const std::uint64_t stored = stored_.load(std::memory_order_acquire);
        const std::uint64_t room = room_.load(std::memory_order_acquire);
        if (finished == 0 && !stop && !DiskRefused() && room < limit_ && room - std::min(room, stored) < kRoomAhead) {
            if (!Reserve(std::min(limit_, stored + kRoomAhead + kRoomStep))) {
                diskRefused_.store(true, std::memory_order_release);
            }
            LookAtDisk();  // what was reserved is no longer free on the disk
        }
        if (finished != 0 && !trimmed) {
            // No write comes any more: the file becomes exactly the image.
            if (ftruncate(takeFd_, static_cast<off_t>(finished)) == 0) {
                room_.store(finished, std::memory_order_release);
            }
            trimmed = true;
            synced = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (finished == 0 && now - lastLook >= kSyncEvery) {
            LookAtDisk();
            lastLook = now;
        }
        const std::uint64_t written = finished != 0 ? finished : stored;
        if (written != synced && (stop || finished != 0 || now - lastSync >= kSyncEvery)) {
            SyncData(takeFd_);
            synced = written;
            lastSync = now;
        }
        lock.lock();
        if (stop) {
            return;
        }
        keeperWake_.wait_for(lock, kKeeperTick, [&] { return keeperStop_ || finishedAt_ != finished; });
    }
}

void WaveImage::CloseTakeFile(bool discard)
{
    StopKeeper();
    UnmapFile();
    if (discard) {
        unlinkat(folderFd_, takeName_.c_str(), 0);
    }
    close(takeFd_);
    takeFd_ = -1;
    takeName_.clear();
    room_.store(0, std::memory_order_relaxed);
    stored_.store(0, std::memory_order_relaxed);
    diskFree_.store(kNoDiskLimit, std::memory_order_relaxed);
}

std::optional<LeftTake> WaveImage::TakeOverLeftTake()
{
    if (HasData() || FileBacked() || base_ == nullptr || !OpenFolder()) {
        return std::nullopt;
    }
    for (const recorder::TakeFileName& take : ListTakeFiles(folderFd_)) {
        const int fd = OpenLeftTakeFile(folderFd_, take.name);
        if (fd < 0) {
            continue;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !MapFile(fd)) {
            close(fd);
            continue;
        }
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), limit_);
        const auto layout = pelvaro::audio::CheckWavImage(base_, length);
        const std::uint64_t frameBytes = layout ? std::uint64_t{layout->channels} * 2 : 0;
        if (!layout || layout->dataBytes < frameBytes) {
            UnmapFile();
            // A take that holds no frame has nothing to give back; anything else not playable is
            // left as it is.
            if (layout) {
                unlinkat(folderFd_, take.name.c_str(), 0);
            }
            close(fd);
            continue;
        }
        takeFd_ = fd;
        takeName_ = take.name;
        size_ = layout->dataOffset + layout->dataBytes;
        position_ = 0;
        room_.store(size_, std::memory_order_relaxed);
        stored_.store(size_, std::memory_order_relaxed);
        return LeftTake{take.startedMs, layout->dataBytes / frameBytes, layout->frameRate};
    }
    return std::nullopt;
}

SaveResult WaveImage::SaveToFile(const std::string& path, const SaveProgress& progress) const
{
    // A lost page reads as zeros: checked before the save, and between its chunks, so no zeros the
    // disk did not hold become sound in the saved file.
    const auto lost = [this] { return guard_.FirstLost() < size_; };
    SaveResult result = lost() ? SaveResult{false, true, {}}
                               : SaveDurably(path, base_, size_, [&](std::uint64_t written, std::uint64_t total) {
                                     return !lost() && (!progress || progress(written, total));
                                 });
    if (result.errorNumber == EFAULT) {
        // The system could not read a page of the image for the save, which it answers without a
        // signal: each page is read here, so that a lost one is noted.
        for (std::uint64_t page = 0; page < size_; page += PageSize()) {
            [[maybe_unused]] const std::uint8_t byte = *static_cast<const volatile std::uint8_t*>(base_ + page);
        }
    }
    if (!result.ok && lost()) {
        result = SaveResult{false, false, "\"" + path + "\": " + std::strerror(EIO), EIO, true};
    }
    return result;
}

void WaveImage::LookAtDisk() {
    // What the disk still has to give beyond the reservation, for the warning before it is full.
    struct statvfs disk {};
    if (fstatvfs(takeFd_, &disk) == 0) {
        diskFree_.store(static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize, std::memory_order_release);
    }
}

std::uint64_t WaveImage::DiskRoom() const {
    if (!FileBacked()) return kNoDiskLimit;
    const std::uint64_t room = room_.load(std::memory_order_acquire);
    const std::uint64_t stored = stored_.load(std::memory_order_acquire);
    const std::uint64_t reserved = room > stored ? room - stored : 0;
    const std::uint64_t free = diskFree_.load(std::memory_order_acquire);
    if (DiskRefused()) return reserved;
    return free == kNoDiskLimit ? kNoDiskLimit : reserved + free;
}

}  // namespace recorder
