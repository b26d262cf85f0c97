// A take file under the image's range: the file that lets a take outlive the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "MemoryBacking.h"
#include "StorageFault.h"
#include "WaveImage.h"

namespace recorder {

// While a take runs, its bytes are written into the image's range as anonymous memory that is made
// writable and faulted in ahead of the writes by a thread of this backing (the staging), so a write
// never waits for the file system nor makes a system call. Behind the writes, one thread of the
// backing takes a turn a few times a second (a laptop pays for each wake-up), in which
//  - the staging makes memory writable ahead of the writes;
//  - the drain copies what was written into the file with pwrite and keeps the file's header sizes
//    current;
//  - the sync (every few turns) hands the file to the disk and, once the disk has confirmed a stretch,
//    maps the file's pages over it in place of the anonymous ones, so the take's memory is page cache
//    the kernel may write out and drop;
//  - the keeper reserves room in the file ahead of the writes, watches the disk's free room, and
//    notices a file cut short from outside.
// A stall of the thread (a frozen or slow disk) only lets the writes stage memory themselves (a burst
// that outruns the staging does the same), their only system call, never on the file, up to
// kStageMost; a write past it is a gap of silence, told, never a refused write.
// Only a refused reservation means the disk is full.
//
// On a write-back error (any answer of pwrite, fdatasync, ftruncate or the folder's fsync) the take
// moves into memory: what the disk confirmed is read back from the file into anonymous memory put
// over the same addresses, what it did not confirm was never taken off the anonymous pages, and from
// then on the writes go to memory. A file cut short ends the take with what is still readable.
//
// The file's layout lets it be a WAV file below 4 GiB and an RF64 file past it without moving its
// sound: the image lies at file offset ImageAt() (a page), so its pages map straight onto the file's.
// The file's first bytes are its own head (Ds64Head: "RIFF" with a "JUNK" chunk that keeps the room,
// or "RF64" with the "ds64" chunk in that room), then a second "JUNK" chunk whose payload covers the
// image's own "RIFF", size, "WAVE"; the image's "fmt " and "data" chunks follow as they stand, and
// the drain keeps the head's sizes and the data chunk's current. See TakeFileHead.
class TakeFileBacking {
public:
    // Makes a take file in the folder `folderFd` for a take in [base, base + reserved) that may hold
    // `limit` bytes, with its first room reserved and its first stretch staged; null where no file or
    // no room can be had. `memory` takes the take over when the file fails. With `start` past the
    // header, the take begins with that many bytes, their sound a hole of the file (silence that uses
    // no disk): a take that starts just before a line it would otherwise need hours to reach.
    static std::unique_ptr<TakeFileBacking> Begin(int folderFd, std::uint8_t* base, std::uint64_t reserved,
                                                  std::uint64_t limit, MemoryBacking& memory,
                                                  std::uint64_t start = 0);
    // Makes the left take file `fd` (locked, read and write) the image, from its byte `offset` (a
    // multiple of the page size) on: mapped over the range, with no thread; the image's header page
    // is a private copy, holding `header`, so the file's own bytes before the sound stay as they are.
    // Null, the range unchanged, where the mapping is refused.
    static std::unique_ptr<TakeFileBacking> Adopt(int folderFd, int fd, const std::string& name,
                                                  std::uint8_t* base, std::uint64_t reserved,
                                                  MemoryBacking& memory, std::uint64_t offset,
                                                  const WaveHeaderRecord& header);
    // Holds the left take file `fd` whose bytes were copied into memory (a file that can only be read).
    static std::unique_ptr<TakeFileBacking> Hold(int folderFd, int fd, const std::string& name,
                                                 MemoryBacking& memory);
    // Stops the threads once everything written is in the file and handed to the disk; leaves the file.
    ~TakeFileBacking();
    TakeFileBacking(const TakeFileBacking&) = delete;
    TakeFileBacking& operator=(const TakeFileBacking&) = delete;

    // Stops the threads at once and removes the file. The range is left as it is.
    void Discard();

    enum class Admission { Store, Gap, Refuse };
    // Whether a write that ends at `end` may be stored, is a gap (nothing staged there yet), or is
    // refused (the take ended, or its room did). Capture thread: no lock, no system call.
    Admission Admit(std::uint64_t end)
    {
        if (limited_.load(std::memory_order_acquire) && end > room_.load(std::memory_order_acquire)) {
            return Admission::Refuse;
        }
        return end > staged_.load(std::memory_order_acquire) ? CatchUp(end) : Admission::Store;
    }
    // The image's size after a write, for the drain. Capture thread.
    void Stored(std::uint64_t size) { size_.store(size, std::memory_order_release); }
    // Bytes past `position` that a write can store now without a gap or a system call.
    std::uint64_t Staged(std::uint64_t position) const;
    // Whether the file still holds the take; false once it moved into memory.
    bool Holding() const { return !moved_.load(std::memory_order_acquire); }
    // Whether the take has ended under the file: no further write is stored.
    bool Ended() const { return ended_.load(std::memory_order_acquire); }
    // Where a file cut short left the readable take, kNoCut while nothing was lost.
    std::uint64_t CutAt() const { return cutAt_.load(std::memory_order_acquire); }
    static constexpr std::uint64_t kNoCut = ~std::uint64_t{0};
    static constexpr std::uint64_t kNoDiskLimit = ~std::uint64_t{0};
    // The image's header is written: the file's head is written and synced at once, off the caller's
    // thread, so that the file is a whole take from its first moment, also after a kill.
    void HeadWritten();
    // No write comes any more: the file becomes exactly `size` bytes and reaches the disk, off the
    // caller's thread.
    void Finish(std::uint64_t size);
    // Waits until everything written is in the file and on the disk, or the take left the file, for at
    // most `watchdog`; answers whether it came.
    bool Settle(std::chrono::milliseconds watchdog);

    const std::string& Name() const { return name_; }
    StorageFault Fault() const { return fault_.load(std::memory_order_acquire); }
    bool Refused() const { return refused_.load(std::memory_order_acquire); }
    // See WaveImage::DiskRoom.
    std::uint64_t DiskRoom() const;

private:
    TakeFileBacking(int folderFd, int fd, std::string name, std::uint8_t* base, std::uint64_t reserved,
                    std::uint64_t limit, MemoryBacking& memory);
    // Begins the take `start` bytes long, its sound a hole of the file.
    bool StartAt(std::uint64_t start);
    // Writes the head and the data chunk's size for `dataBytes` of sound, where the file told `told`
    // before; `rf64` the file's state, turned to RF64 here once the sizes need it. The error, or 0.
    int TellSizes(std::uint64_t dataBytes, std::uint64_t told, bool& rf64);
    // Writes the sizes of the image's own header in the file.
    int TellImageSizes(std::uint64_t dataBytes, bool rf64);

    // Has the thread take a turn at once, and sync at its end.
    void AskTurn();
    enum class Turn { Go, Last, Quit };
    // Waits until `due`, or until a stop or a turn now is asked for (clearing the latter, and telling
    // it in `asked`): Quit where the thread has nothing left to do (the take was discarded or left the
    // file), Last at a stop that keeps what was written, Go otherwise.
    Turn Await(std::chrono::steady_clock::time_point due, bool& asked);
    void Run();  // the thread: its turns
    // The end the staging may grow to for writes up to `end`: at most kStageMost past what the disk
    // confirmed.
    std::uint64_t StageLimit(std::uint64_t end) const;
    // Makes the range writable up to `target` (faulting it in with `faultIn`); false where it already
    // is, the take left the file, or the system refused.
    bool StageTo(std::uint64_t target, bool faultIn);
    // For a write past the staged end: stages it at once where the bound allows, else a gap.
    Admission CatchUp(std::uint64_t end);
    // The parts of a turn; a false answer ends the thread (the take has left the file).
    void Stage();
    bool Drain();
    bool Sync();
    // Asks the sync thread for a sync at once.
    void AskSync();
    void SyncRun();  // the sync thread: a sync every kSyncEvery, or at once when asked
    // Whether another program has cut the take file short; `finished` and `room` as the keeper read them.
    bool CutFromOutside(std::uint64_t finished, std::uint64_t room) const;
    bool Keep();
    // Reserves room up to `target` in smaller steps where the disk refuses a large one; the answer of
    // the last refusal, 0 when `target` was reached.
    int Reserve(std::uint64_t target);
    void LookAtDisk();
    // Notes `fault` as the first one and acts on it.
    void Fail(StorageFault fault);
    void MoveToMemory(bool cut);
    // Maps the file over the confirmed stretch below `synced`.
    void MapConfirmed(std::uint64_t synced);
    void StopThreads(bool finishWrites);

    const int folderFd_;
    const int fd_;
    // The image's place in the file.
    const std::uint64_t at_;
    // The image's header as the drain writes it into the file.
    std::uint8_t header_[44] = {};
    const std::string name_;
    std::uint8_t* const base_;
    const std::uint64_t reserved_;
    const std::uint64_t limit_;
    MemoryBacking& memory_;

    std::atomic<std::uint64_t> size_{0};
    std::atomic<std::uint64_t> staged_{0};
    std::atomic<std::uint64_t> room_{0};
    std::atomic<bool> limited_{false};
    std::atomic<bool> refused_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> moved_{false};
    std::atomic<StorageFault> fault_{StorageFault::None};
    std::atomic<std::uint64_t> diskFree_{kNoDiskLimit};
    // What the file holds (with kTrimmed once it was cut to the finished image), as the drain last
    // told, and as the disk last confirmed.
    std::atomic<std::uint64_t> drained_{0};
    std::atomic<std::uint64_t> synced_{0};
    std::atomic<std::uint64_t> finished_{0};
    std::atomic<std::uint64_t> cutAt_{kNoCut};

    std::atomic<bool> stageHalted_{false};  // the take moved into memory: the staging grows no more
    std::mutex moveMutex_;   // orders the mapping of confirmed stretches against the move into memory
    std::uint64_t mapped_ = 0;  // guarded by moveMutex_: the file is mapped over [page, mapped_)

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::condition_variable settled_;
    bool stop_ = false;  // these guarded by wakeMutex_
    bool discard_ = false;
    bool now_ = false;
    std::condition_variable syncWake_;
    bool syncNow_ = false;   // a sync is asked for at once
    bool syncStop_ = false;  // the keeper has ended: one last sync, then the sync thread ends
    // The thread's own, from one turn to the next.
    struct DrainState {
        // A take begun past its header (StartAt) has its sound up to there in the file already.
        std::uint64_t drained = 0;
        bool headWritten = false;
        std::uint64_t told = 0;
        std::uint64_t toldData = 0;
        bool rf64 = false;
        bool trimmed = false;
    } drain_;
    std::uint64_t syncedLast_ = 0;  // the sync thread's own
    std::chrono::steady_clock::time_point lastLook_ = std::chrono::steady_clock::now();
    std::thread keeper_;
    // The syncs have a thread of their own, so that a disk slow to confirm holds up no write: what was
    // handed on reaches the file, and so outlives a crash of the program, while a sync waits.
    std::thread syncer_;
};

// The file offset of a take file's image.
std::uint64_t ImageAt();

// For tests: called by the sync thread before each sync of a take file's bytes, so that a test can
// hold the sync as a disk slow to confirm does; nullptr for none.
void SetSyncHookForTesting(void (*hook)());

// The state of a take file's head and data size for `dataBytes` of sound, its image at `imageAt`:
// a WAV file while its RIFF size fits 32 bits, RF64 past that. `crossing`: the first step of the turn
// to RF64, the head already RF64 with the ds64 chunk telling the sizes the data chunk still tells,
// so that a file left at any moment of the turn is whole.
struct TakeFileHead {
    Ds64Head head;
    std::uint32_t dataField = 0;  // the data chunk's size field
};
bool TakeFileNeedsRf64(std::uint64_t imageAt, std::uint64_t dataBytes);
TakeFileHead MakeTakeFileHead(std::uint64_t imageAt, std::uint64_t dataBytes, bool rf64, bool crossing = false);

// Opens the left take file `name` read-only and takes its lock: for a take folder that can no longer
// be written. -1 when it is no regular file of this user, a link, or a running program holds it.
int OpenLeftTakeReadOnly(int folderFd, const std::string& name);

}  // namespace recorder
