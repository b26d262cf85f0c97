#include "TakeFileBacking.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "TakeFile.h"

namespace recorder {

namespace {

// The header's size fields and their meaning, as WaveImage writes them.
constexpr std::uint64_t kHeader = 44;
constexpr std::uint64_t kFrame = 4;
constexpr std::size_t kRiffSizeAt = 4;
constexpr std::size_t kDataSizeAt = 40;
constexpr std::uint32_t kSaturated = 0xFFFFFFFFu;

// Room in a take file is reserved in steps of this much (about 87 s of audio) whenever less than
// kRoomAhead (about 65 s) is left ahead of the writes; where the disk refuses a step, halves of it
// are tried down to kRoomLeast, so a take can fill the disk to its last megabyte.
constexpr std::uint64_t kRoomStep = 32ull << 20;
constexpr std::uint64_t kRoomAhead = 24ull << 20;
constexpr std::uint64_t kRoomLeast = 1ull << 20;

// Memory is made writable and faulted in this far ahead of the writes (about 11 s of audio), in
// steps of kStageStep, and at most kStageMost (about 87 s) past what the disk has confirmed: the
// longest stall of the disk that costs nothing.
constexpr std::uint64_t kStageAhead = 4ull << 20;
constexpr std::uint64_t kStageStep = 1ull << 20;
constexpr std::uint64_t kStageMost = 32ull << 20;

// The drain's largest single pwrite.
constexpr std::uint64_t kDrainChunk = 1ull << 20;

// The keeper's thread stages, drains and keeps the room once per turn; its sync thread syncs every
// kSyncEvery: a laptop pays for each wake-up, and a sync costs its thread a few more. What the program
// has handed on is in the file within a turn, also while a sync waits for a slow disk, so a crash of
// the program loses little more than the library still held; a power cut loses what came since the
// last sync that ended: at most kSyncEvery, a turn and one sync's own time, under a second while the
// disk keeps up.
constexpr std::chrono::milliseconds kTurn{250};
constexpr std::chrono::milliseconds kSyncEvery{700};
// How often Settle() asks again, while it waits.
constexpr std::chrono::milliseconds kSettleAsk{50};
constexpr std::chrono::milliseconds kLookEvery{1000};

// The drain's published state: the bytes in the file, with this bit once the file was cut to the
// finished image.
constexpr std::uint64_t kTrimmed = 1ull << 63;

std::atomic<void (*)()> syncHook{nullptr};

// Silence for stretches the writes skipped (a stall longer than the staging).
const std::uint8_t kZeros[64 << 10] = {};

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step)
{
    return (value + step - 1) / step * step;
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Lock(int fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

int Retried(int (*call)(int), int fd)
{
    int result;
    while ((result = call(fd)) != 0 && errno == EINTR) {
    }
    return result;
}

// Writes all of `length` bytes at `offset`; the error, or 0.
int WriteAll(int fd, const void* bytes, std::size_t length, off_t offset)
{
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    while (length > 0) {
        const ssize_t put = pwrite(fd, from, length, offset);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        from += put;
        length -= static_cast<std::size_t>(put);
        offset += put;
    }
    return 0;
}

}  // namespace

void SetSyncHookForTesting(void (*hook)())
{
    syncHook.store(hook, std::memory_order_release);
}

std::uint64_t ImageAt()
{
    return PageBytes();
}

bool TakeFileNeedsRf64(std::uint64_t imageAt, std::uint64_t dataBytes)
{
    return imageAt + kHeader + dataBytes - 8 > kSaturated;
}

TakeFileHead MakeTakeFileHead(std::uint64_t imageAt, std::uint64_t dataBytes, bool rf64, bool crossing)
{
    TakeFileHead head;
    head.head = MakeDs64Head(imageAt + kHeader + dataBytes - 8, dataBytes, rf64);
    head.dataField = rf64 && !crossing ? kSaturated : static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, kSaturated));
    return head;
}

TakeFileBacking::TakeFileBacking(int folderFd, int fd, std::string name, std::uint8_t* base, std::uint64_t reserved,
                                 std::uint64_t limit, MemoryBacking& memory)
    : folderFd_(folderFd), fd_(fd), at_(ImageAt()), name_(std::move(name)), base_(base), reserved_(reserved),
      limit_(limit), memory_(memory)
{
}

int TakeFileBacking::TellSizes(std::uint64_t dataBytes, std::uint64_t told, bool& rf64)
{
    if (!rf64 && TakeFileNeedsRf64(at_, dataBytes)) {
        // The turn to RF64, in an order that leaves a whole file at every moment, also after a power
        // cut: first the head, RF64 with the ds64 chunk telling what the data chunk tells; once that
        // is on the disk, the data chunk's size hands over to the ds64 chunk.
        const TakeFileHead crossing = MakeTakeFileHead(at_, told, true, true);
        if (const int error = WriteAll(fd_, &crossing.head, sizeof crossing.head, 0); error != 0) {
            return error;
        }
        if (Retried(fdatasync, fd_) != 0) {
            return errno;
        }
        rf64 = true;
        // And once the data chunk has handed over, the ds64 chunk alone tells the sizes from here on.
        if (const int error = TellImageSizes(told, true); error != 0) {
            return error;
        }
        if (Retried(fdatasync, fd_) != 0) {
            return errno;
        }
    }
    const TakeFileHead head = MakeTakeFileHead(at_, dataBytes, rf64);
    if (rf64) {
        // One write within the file's first sector: the ds64 chunk's sizes change together.
        return WriteAll(fd_, &head.head, sizeof head.head, 0);
    }
    if (const int error = WriteAll(fd_, &head.head.riffSize, sizeof head.head.riffSize, kRiffSizeAt); error != 0) {
        return error;
    }
    return TellImageSizes(dataBytes, false);
}

int TakeFileBacking::TellImageSizes(std::uint64_t dataBytes, bool rf64)
{
    // The image's header in the file tells the sizes too, so that the file from the image's place on
    // is the image, a WAV file of its own below 4 GiB: one write from its RIFF size to its data size.
    const TakeFileHead head = MakeTakeFileHead(at_, dataBytes, rf64);
    const std::uint32_t riffSize = rf64 ? kSaturated : head.dataField + 36;
    std::memcpy(header_ + kRiffSizeAt, &riffSize, sizeof riffSize);
    std::memcpy(header_ + kDataSizeAt, &head.dataField, sizeof head.dataField);
    return WriteAll(fd_, header_ + kRiffSizeAt, kHeader - kRiffSizeAt, static_cast<off_t>(at_ + kRiffSizeAt));
}

std::unique_ptr<TakeFileBacking> TakeFileBacking::Begin(int folderFd, std::uint8_t* base, std::uint64_t reserved,
                                                        std::uint64_t limit, MemoryBacking& memory,
                                                        std::uint64_t start)
{
    const NewTakeFile file = CreateTakeFile(folderFd, NowMs());
    if (file.fd < 0) {
        return nullptr;
    }
    std::unique_ptr<TakeFileBacking> backing(
        new TakeFileBacking(folderFd, file.fd, file.name, base, reserved, limit, memory));
    TakeFileBacking& b = *backing;
    // The staged memory is let go page by page as the file takes it over: small pages, so that no
    // huge page is split at each handover.
    madvise(base, static_cast<std::size_t>(reserved), MADV_NOHUGEPAGE);
    if (start > kHeader && !b.StartAt(start)) {
        RemoveTakeFile(folderFd, b.name_);
        return nullptr;
    }
    // The first room is reserved here: where the disk has none, the take is made in memory.
    const std::uint64_t begun = b.room_.load();
    const int refusal = b.Reserve(std::min(limit, begun + kRoomStep));
    if ((refusal != 0 && b.room_.load() < begun + kRoomLeast) ||
        !b.StageTo(std::min(reserved, std::max(begun, b.staged_.load()) + kStageAhead), true)) {
        RemoveTakeFile(folderFd, b.name_);
        return nullptr;
    }
    if (refusal == EFBIG) {
        b.Fail(StorageFault::SizeLimit);
    } else if (refusal != 0) {
        b.refused_.store(true);
        b.limited_.store(true);
    }
    b.LookAtDisk();  // so that a take begun on a nearly full disk knows it from its start
    b.keeper_ = std::thread([&b] { b.Run(); });
    b.syncer_ = std::thread([&b] { b.SyncRun(); });
    return backing;
}

bool TakeFileBacking::StartAt(std::uint64_t start)
{
    // The file is as long as the take, a hole beyond its head; the hole's pages are mapped over the
    // range below the page the take goes on in, the header's page and what lies above are staged.
    const std::uint64_t page = PageBytes();
    const std::uint64_t mapped = std::max(page, start / page * page);
    if (start > reserved_ || ftruncate(fd_, static_cast<off_t>(at_ + start)) != 0 ||
        posix_fallocate(fd_, 0, static_cast<off_t>(at_ + page)) != 0 || !StageTo(page, true)) {
        return false;
    }
    if (mapped > page && mmap(base_ + page, static_cast<std::size_t>(mapped - page), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(at_ + page)) == MAP_FAILED) {
        return false;
    }
    mapped_ = mapped;
    staged_.store(mapped);
    if (RoundUp(start, page) > mapped && !StageTo(std::min(reserved_, RoundUp(start, page)), true)) {
        return false;
    }
    room_.store(start);
    drained_.store(start);
    drain_.drained = start;
    synced_.store(start);
    return true;
}

std::unique_ptr<TakeFileBacking> TakeFileBacking::Adopt(int folderFd, int fd, const std::string& name,
                                                        std::uint8_t* base, std::uint64_t reserved,
                                                        MemoryBacking& memory, std::uint64_t offset,
                                                        const WaveHeaderRecord& header)
{
    // Over the reserved range, so the image keeps its address; pages past the end of the file are
    // never touched. The header's page is the file's too, but a private copy of it: the image's
    // header is written there, and the file keeps its own.
    const std::size_t page = static_cast<std::size_t>(PageBytes());
    void* mapped = mmap(base, static_cast<std::size_t>(reserved), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                        fd, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    if (mmap(base, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(offset)) ==
        MAP_FAILED) {
        Unback(base, reserved);
        return nullptr;
    }
    std::memcpy(base, &header, sizeof header);
    memory.Forget();
    std::unique_ptr<TakeFileBacking> backing(new TakeFileBacking(folderFd, fd, name, base, reserved, 0, memory));
    backing->ended_.store(true);
    return backing;
}

std::unique_ptr<TakeFileBacking> TakeFileBacking::Hold(int folderFd, int fd, const std::string& name,
                                                       MemoryBacking& memory)
{
    std::unique_ptr<TakeFileBacking> backing(new TakeFileBacking(folderFd, fd, name, nullptr, 0, 0, memory));
    backing->ended_.store(true);
    backing->moved_.store(true);
    return backing;
}

TakeFileBacking::~TakeFileBacking()
{
    StopThreads(true);
    close(fd_);
}

void TakeFileBacking::Discard()
{
    StopThreads(false);
    RemoveTakeFile(folderFd_, name_);
}

void TakeFileBacking::StopThreads(bool finishWrites)
{
    // Its last turn drains what is left, then syncs it.
    {
        const std::lock_guard lock(wakeMutex_);
        discard_ = discard_ || !finishWrites;
        stop_ = true;
    }
    wake_.notify_all();
    if (keeper_.joinable()) {
        keeper_.join();
    }
    // Then the sync of what the keeper's last turn wrote, unless the take goes.
    {
        const std::lock_guard lock(wakeMutex_);
        syncStop_ = true;
    }
    syncWake_.notify_all();
    if (syncer_.joinable()) {
        syncer_.join();
    }
}

std::uint64_t TakeFileBacking::Staged(std::uint64_t position) const
{
    std::uint64_t end = staged_.load(std::memory_order_acquire);
    if (limited_.load(std::memory_order_acquire)) {
        end = std::min(end, room_.load(std::memory_order_acquire));
    }
    return end > position ? end - position : 0;
}

void TakeFileBacking::HeadWritten()
{
    AskTurn();
}

void TakeFileBacking::Finish(std::uint64_t size)
{
    finished_.store(size, std::memory_order_release);
    AskTurn();
}

void TakeFileBacking::AskTurn()
{
    {
        const std::lock_guard lock(wakeMutex_);
        now_ = true;
    }
    wake_.notify_all();
}

bool TakeFileBacking::Settle(std::chrono::milliseconds watchdog)
{
    if (!keeper_.joinable()) {
        return true;
    }
    const auto settled = [this] {
        if (moved_.load() || ended_.load()) {
            return true;
        }
        const std::uint64_t finished = finished_.load();
        const std::uint64_t size = finished != 0 ? finished : size_.load();
        const std::uint64_t want = std::min(size, room_.load()) | (finished != 0 ? kTrimmed : 0);
        return synced_.load() == want;
    };
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    std::unique_lock lock(wakeMutex_);
    while (!settled()) {
        // A turn is asked for again, until what is written is confirmed.
        now_ = true;
        wake_.notify_all();
        if (settled_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kSettleAsk), settled)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

TakeFileBacking::Turn TakeFileBacking::Await(std::chrono::steady_clock::time_point due, bool& asked)
{
    std::unique_lock lock(wakeMutex_);
    wake_.wait_until(lock, due, [&] { return stop_ || now_; });
    asked = now_;
    now_ = false;
    if ((stop_ && discard_) || moved_.load(std::memory_order_acquire)) {
        return Turn::Quit;
    }
    return stop_ ? Turn::Last : Turn::Go;
}

void TakeFileBacking::Run()
{
    // The turns keep their pace from one to the next; one that took longer than a turn is followed
    // by the next at once.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        due = std::max(due + kTurn, std::chrono::steady_clock::now());
        bool asked = false;
        const Turn turn = Await(due, asked);
        if (turn == Turn::Quit) {
            return;
        }
        const bool last = turn == Turn::Last;
        if (!last) {
            Stage();
        }
        if (!Drain()) {
            return;
        }
        // A finish, a settle, the take's start or the stop has what was written synced at once.
        if (asked || last) {
            AskSync();
        }
        if (last || !Keep()) {
            return;
        }
    }
}

void TakeFileBacking::AskSync()
{
    {
        const std::lock_guard lock(wakeMutex_);
        syncNow_ = true;
    }
    syncWake_.notify_all();
}

void TakeFileBacking::SyncRun()
{
    // The new file's name reaches the disk once, with the first sync.
    bool named = false;
    auto synced = std::chrono::steady_clock::now();
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        const auto asked = [this] { return syncNow_ || syncStop_; };
        // A finished take that is all on the disk needs no look until something is asked.
        const std::uint64_t drained = drained_.load(std::memory_order_acquire);
        if ((drained & kTrimmed) != 0 && synced_.load(std::memory_order_acquire) == drained) {
            syncWake_.wait(lock, asked);
        } else {
            syncWake_.wait_until(lock, synced + kSyncEvery, asked);
        }
        if (discard_ || moved_.load(std::memory_order_acquire)) {
            return;
        }
        const bool ending = syncStop_;
        syncNow_ = false;
        lock.unlock();
        if (!named) {
            if (Retried(fsync, folderFd_) != 0) {
                Fail(StorageFault::WriteFailed);
                return;
            }
            named = true;
        }
        if (!Sync()) {
            return;
        }
        synced = std::chrono::steady_clock::now();
        if (ending) {
            return;
        }
        lock.lock();
    }
}

std::uint64_t TakeFileBacking::StageLimit(std::uint64_t end) const
{
    const std::uint64_t confirmed = synced_.load(std::memory_order_acquire) & ~kTrimmed;
    return std::min({RoundUp(end, kStageStep), RoundUp(confirmed, kStageStep) + kStageMost, reserved_});
}

bool TakeFileBacking::StageTo(std::uint64_t target, bool faultIn)
{
    // The backing's thread and the capture thread may both grow it: making pages writable twice does
    // no harm, and the staged end only ever rises. Nobody waits for anybody.
    const std::uint64_t staged = staged_.load(std::memory_order_acquire);
    if (stageHalted_.load(std::memory_order_acquire) || target <= staged ||
        mprotect(base_ + staged, static_cast<std::size_t>(target - staged), PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    std::uint64_t published = staged;
    while (published < target &&
           !staged_.compare_exchange_weak(published, target, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if (faultIn) {
        // Faulted in ahead, so that the write that reaches these pages finds them there; this leaves
        // their bytes as they are, should a write be there first.
        madvise(base_ + staged, static_cast<std::size_t>(target - staged), MADV_POPULATE_WRITE);
    }
    return true;
}

TakeFileBacking::Admission TakeFileBacking::CatchUp(std::uint64_t end)
{
    // The writes came faster than the staging (a burst after a hold-up): made writable here, as far
    // as the staging's bound allows. Memory only, never the file.
    const std::uint64_t target = StageLimit(end);
    return end <= target && (StageTo(target, false) || end <= staged_.load(std::memory_order_acquire))
               ? Admission::Store
               : Admission::Gap;
}

void TakeFileBacking::Stage()
{
    StageTo(StageLimit(size_.load(std::memory_order_acquire) + kStageAhead), true);
}

bool TakeFileBacking::Drain()
{
    std::uint64_t& drained = drain_.drained;
    bool& headWritten = drain_.headWritten;
    std::uint64_t& told = drain_.told;  // the size the file's header tells
    std::uint64_t& toldData = drain_.toldData;
    bool& rf64 = drain_.rf64;
    bool& trimmed = drain_.trimmed;
    {
        const std::uint64_t finished = finished_.load(std::memory_order_acquire);
        const std::uint64_t size = finished != 0 ? finished : size_.load(std::memory_order_acquire);
        const std::uint64_t to = std::min(size, room_.load(std::memory_order_acquire));
        const std::uint64_t before = drained;
        if (!headWritten && to >= kHeader) {
            // The file's head, the JUNK chunk over the image's first 12 bytes, and the header's fixed
            // fields from the image; its sizes are the drain's own (below), as the image's change with
            // every write.
            std::vector<std::uint8_t> header(static_cast<std::size_t>(at_ + kHeader), 0);
            const TakeFileHead head = MakeTakeFileHead(at_, 0, false);
            std::memcpy(header.data(), &head.head, sizeof head.head);
            const std::uint32_t junkSize = static_cast<std::uint32_t>(at_ + 12 - sizeof head.head - 8);
            std::memcpy(header.data() + sizeof head.head, "JUNK", 4);
            std::memcpy(header.data() + sizeof head.head + 4, &junkSize, sizeof junkSize);
            std::memcpy(header_, base_, kRiffSizeAt);
            std::memcpy(header_ + kRiffSizeAt + 4, base_ + kRiffSizeAt + 4, kDataSizeAt - kRiffSizeAt - 4);
            std::memcpy(header.data() + at_, header_, sizeof header_);
            if (WriteAll(fd_, header.data(), header.size(), 0) != 0) {
                Fail(StorageFault::WriteFailed);
                return false;
            }
            headWritten = true;
            drained = std::max(drained, kHeader);
        }
        while (drained < to) {
            std::uint64_t chunk = std::min(to - drained, kDrainChunk);
            const std::uint64_t staged = staged_.load(std::memory_order_acquire);
            const std::uint8_t* from = base_ + drained;
            if (drained >= staged) {
                // Skipped by the writes: silence, told as a gap.
                from = kZeros;
                chunk = std::min<std::uint64_t>(chunk, sizeof kZeros);
            } else {
                chunk = std::min(chunk, staged - drained);
            }
            const int error =
                WriteAll(fd_, from, static_cast<std::size_t>(chunk), static_cast<off_t>(at_ + drained));
            if (error == EFBIG) {
                // The file may grow no further: the take ends where it does.
                room_.store(drained, std::memory_order_release);
                Fail(StorageFault::SizeLimit);
                break;
            }
            if (error != 0) {
                Fail(StorageFault::WriteFailed);
                return false;
            }
            drained += chunk;
        }
        bool changed = drained != before;
        if (headWritten && drained != told) {
            // The file tells at every moment how much of it is sound, in whole frames.
            const std::uint64_t dataSize = (drained - kHeader) / kFrame * kFrame;
            if (TellSizes(dataSize, toldData, rf64) != 0) {
                Fail(StorageFault::WriteFailed);
                return false;
            }
            told = drained;
            toldData = dataSize;
            changed = true;
        }
        if (finished != 0 && drained >= finished && !trimmed) {
            // No write comes any more: the reserve beyond the image goes.
            if (ftruncate(fd_, static_cast<off_t>(at_ + finished)) != 0) {
                Fail(StorageFault::WriteFailed);
                return false;
            }
            trimmed = true;
            changed = true;
        }
        if (changed) {
            drained_.store(drained | (trimmed ? kTrimmed : 0), std::memory_order_release);
        }
    }
    return true;
}

bool TakeFileBacking::Sync()
{
    std::uint64_t& synced = syncedLast_;
    {
        const std::uint64_t drained = drained_.load(std::memory_order_acquire);
        if (drained != synced) {
            if (void (*hook)() = syncHook.load(std::memory_order_acquire)) {
                hook();
            }
            // Every answer counts: a write-back error is told once per open file.
            if (Retried(fdatasync, fd_) != 0) {
                Fail(StorageFault::WriteFailed);
                return false;
            }
            synced = drained;
            synced_.store(drained, std::memory_order_release);
            MapConfirmed(drained & ~kTrimmed);
            {
                const std::lock_guard lock(wakeMutex_);
            }
            settled_.notify_all();
        }
    }
    return true;
}

void TakeFileBacking::MapConfirmed(std::uint64_t synced)
{
    const std::lock_guard lock(moveMutex_);
    if (moved_.load(std::memory_order_relaxed)) {
        return;
    }
    // The header's page stays anonymous: the image patches it at the stop without touching the file.
    const std::uint64_t start = std::max(mapped_, PageBytes());
    const std::uint64_t end = synced / PageBytes() * PageBytes();
    if (end <= start) {
        return;
    }
    const auto length = static_cast<std::size_t>(end - start);
    // Mapped apart, then moved over the anonymous pages in one step: they hold the same bytes.
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(at_ + start));
    if (mapped == MAP_FAILED) {
        return;
    }
    if (mremap(mapped, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, base_ + start) == MAP_FAILED) {
        munmap(mapped, length);
        return;
    }
    mapped_ = end;
}

bool TakeFileBacking::Keep()
{
    auto& lastLook = lastLook_;
    {
        const std::uint64_t finished = finished_.load(std::memory_order_acquire);
        const std::uint64_t size = size_.load(std::memory_order_acquire);
        const std::uint64_t room = room_.load(std::memory_order_acquire);
        if (CutFromOutside(finished, room)) {
            Fail(StorageFault::FileCut);
            return false;
        }
        if (finished == 0 && !limited_.load() && room < limit_ && room - std::min(room, size) < kRoomAhead) {
            const int refusal = Reserve(std::min(limit_, size + kRoomAhead + kRoomStep));
            if (refusal == EFBIG) {
                Fail(StorageFault::SizeLimit);
            } else if (refusal == ENOSPC || refusal == EDQUOT) {
                refused_.store(true, std::memory_order_release);
                limited_.store(true, std::memory_order_release);
            } else if (refusal != 0) {
                Fail(StorageFault::WriteFailed);
                return false;
            }
            LookAtDisk();  // what was reserved is no longer free on the disk
        }
        const auto now = std::chrono::steady_clock::now();
        if (finished == 0 && now - lastLook >= kLookEvery) {
            LookAtDisk();
            lastLook = now;
        }
    }
    return true;
}

bool TakeFileBacking::CutFromOutside(std::uint64_t finished, std::uint64_t room) const
{
    // The pages past a cut are gone. Until the take is finished the file is as long as its reserved
    // room, which no write passes: a cut shows also after a write has made the file longer again, as
    // long as it is looked for before this thread reserves more. Once finished, the file is cut to the
    // image by the drain, and only what was drained counts.
    struct stat status {};
    const std::uint64_t inFile = drained_.load(std::memory_order_acquire) & ~kTrimmed;
    if (fstat(fd_, &status) != 0) {
        return false;
    }
    const auto length = static_cast<std::uint64_t>(status.st_size) - std::min<std::uint64_t>(status.st_size, at_);
    const bool growing = finished == 0 && finished_.load(std::memory_order_acquire) == 0;
    return length < inFile || (growing && length < room);
}

int TakeFileBacking::Reserve(std::uint64_t target)
{
    std::uint64_t room = room_.load(std::memory_order_relaxed);
    std::uint64_t step = kRoomStep;
    while (room < target) {
        const std::uint64_t length = std::min(step, target - room);
        // posix_fallocate extends the file and gives it blocks, or writes them where the file system
        // has no fallocate of its own.
        // The first step holds the file's head too.
        const std::uint64_t from = room == 0 ? 0 : at_ + room;
        const int error = posix_fallocate(fd_, static_cast<off_t>(from), static_cast<off_t>(at_ + room + length - from));
        if (error == 0) {
            room += length;
            room_.store(room, std::memory_order_release);
        } else if (error == EINTR) {
            continue;
        } else if (step > kRoomLeast) {
            step /= 2;
        } else {
            return error;
        }
    }
    return 0;
}

void TakeFileBacking::LookAtDisk()
{
    // What the disk still has to give beyond the reservation, for the warning before it is full.
    struct statvfs disk {};
    if (fstatvfs(fd_, &disk) == 0) {
        diskFree_.store(static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize, std::memory_order_release);
    }
}

std::uint64_t TakeFileBacking::DiskRoom() const
{
    const std::uint64_t room = room_.load(std::memory_order_acquire);
    const std::uint64_t stored = size_.load(std::memory_order_acquire);
    const std::uint64_t reserved = room > stored ? room - stored : 0;
    if (limited_.load(std::memory_order_acquire)) {
        return reserved;
    }
    const std::uint64_t free = diskFree_.load(std::memory_order_acquire);
    return free == kNoDiskLimit ? kNoDiskLimit : reserved + free;
}

void TakeFileBacking::Fail(StorageFault fault)
{
    // Acted on before it is told, so that whoever reads the fault finds the take as it leaves it.
    switch (fault) {
        case StorageFault::SizeLimit:
            limited_.store(true, std::memory_order_release);
            break;
        case StorageFault::WriteFailed:
            MoveToMemory(false);
            break;
        case StorageFault::FileCut:
            ended_.store(true, std::memory_order_release);
            MoveToMemory(true);
            break;
        case StorageFault::None:
            break;
    }
    StorageFault none = StorageFault::None;
    fault_.compare_exchange_strong(none, fault, std::memory_order_acq_rel);
}

void TakeFileBacking::MoveToMemory(bool cut)
{
    // The staging stops growing: memory takes the writes over from its end. A growth still under way
    // makes pages writable that the memory backing would make writable again, which does no harm.
    stageHalted_.store(true, std::memory_order_release);
    const std::lock_guard lock(moveMutex_);
    if (moved_.load(std::memory_order_relaxed)) {
        return;
    }
    // What the disk confirmed is read back through the file, where an error answers instead of a
    // signal; what it did not confirm is still on the anonymous pages it was written to.
    const std::uint64_t from = PageBytes();
    const std::uint64_t confirmed = mapped_;
    std::uint64_t to = confirmed;
    if (cut) {
        // A write after the cut may have made the file long again: the hole the cut left reads as
        // zeros, and none of it is the take's.
        const off_t hole = lseek(fd_, static_cast<off_t>(at_ + from), SEEK_HOLE);
        if (hole >= 0 && static_cast<std::uint64_t>(hole) < at_ + to) {
            to = std::max<std::uint64_t>(from, static_cast<std::uint64_t>(hole) - at_);
        }
    }
    std::uint64_t readable = to;
    if (to > from) {
        const auto length = static_cast<std::size_t>(to - from);
        void* copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (copy != MAP_FAILED) {
            std::size_t got = 0;
            while (got < length) {
                const ssize_t read = pread(fd_, static_cast<std::uint8_t*>(copy) + got, length - got,
                                           static_cast<off_t>(at_ + from + got));
                if (read < 0 && errno == EINTR) {
                    continue;
                }
                if (read <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(read);
            }
            readable = from + got;
            if (mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, base_ + from) == MAP_FAILED) {
                munmap(copy, length);
                readable = to;
            }
        }
    }
    if (readable < confirmed) {
        // Lost beyond here: the take ends at the last whole frame still readable.
        cutAt_.store(kHeader + (readable - kHeader) / kFrame * kFrame, std::memory_order_release);
        cut = true;
    }
    if (cut) {
        ended_.store(true, std::memory_order_release);
    }
    mapped_ = 0;
    memory_.Adopt(staged_.load(std::memory_order_acquire));
    moved_.store(true, std::memory_order_release);
    {
        const std::lock_guard wakeLock(wakeMutex_);
    }
    settled_.notify_all();
}

int OpenLeftTakeReadOnly(int folderFd, const std::string& name)
{
    const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    const bool ours = fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
    if (ours && Lock(fd)) {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

}  // namespace recorder
