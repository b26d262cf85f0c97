#include "MemoryBacking.h"

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace recorder {

namespace {

// Memory is committed in steps this large (about 22 s of audio): few mprotect calls, and each only
// changes the mapping's protection while the pages are faulted in as they are written, so the append
// that commits a step costs little more than any other.
constexpr std::uint64_t kCommitStep = 8ull << 20;

// Address space is probed in steps this fine when the whole range is refused.
constexpr std::uint64_t kProbeStep = 1ull << 20;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step)
{
    return (value + step - 1) / step * step;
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

}  // namespace

std::uint64_t PageBytes()
{
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

ImageRange ReserveImageRange(std::uint64_t limit, std::uint64_t headroom, std::uint64_t floor,
                             std::uint64_t frameBytes, std::uint64_t headerBytes)
{
    std::uint64_t reserve = RoundUp(limit, PageBytes());
    if (reserve == 0) {
        return {};
    }
    void* base = reserve <= SIZE_MAX ? ReserveRange(reserve) : nullptr;
    if (base == nullptr) {
        // Refused (a limit on address space, a 32-bit process): take what is granted, leaving room
        // for the rest of the program, and let the limit follow in whole frames.
        const std::uint64_t most = reserve <= SIZE_MAX ? reserve : SIZE_MAX / PageBytes() * PageBytes();
        const std::uint64_t granted = LargestGrantable(most);
        if (granted < headroom + floor) {
            return {};
        }
        reserve = (granted - headroom) / PageBytes() * PageBytes();
        base = ReserveRange(reserve);
        if (base == nullptr) {
            return {};
        }
        limit = headerBytes + (reserve - headerBytes) / frameBytes * frameBytes;
    }
    // Huge pages where the system offers them: the image grows by 2 MiB per page fault instead of
    // 4 KiB, so the appends of a recording fault a few hundred times fewer. Without them (refused,
    // switched off) it grows page by page as before.
    madvise(base, static_cast<std::size_t>(reserve), MADV_HUGEPAGE);
    return {static_cast<std::uint8_t*>(base), reserve, limit};
}

bool Unback(std::uint8_t* address, std::uint64_t length)
{
    if (length == 0) {
        return true;
    }
    void* reserved = mmap(address, static_cast<std::size_t>(length), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (reserved == MAP_FAILED) {
        return false;
    }
    madvise(address, static_cast<std::size_t>(length), MADV_HUGEPAGE);
    return true;
}

bool MemoryBacking::Commit(std::uint64_t end)
{
    // Commit up to the next step boundary; if that much is refused, by the memory left or by the
    // system, try just the pages this write needs, so the image can still be filled to the last byte
    // it may have. Memory is looked at only here, once a step, never for each block.
    std::uint64_t target = RoundUp(end, kCommitStep);
    if (target > reserved_) {
        target = reserved_;
    }
    const std::uint64_t spare = gauge_.Spare();
    return CommitTo(target, spare) || CommitTo(RoundUp(end, PageBytes()), spare);
}

bool MemoryBacking::CommitTo(std::uint64_t target, std::uint64_t spare)
{
    // Only the step asked for is committed ahead of the bytes written, so the figures read now count
    // everything else the image holds.
    const std::uint64_t committed = Committed();
    if (target < committed) {
        return true;
    }
    if (target - committed > spare ||
        mprotect(base_ + committed, static_cast<std::size_t>(target - committed), PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    committed_.store(target, std::memory_order_relaxed);
    return true;
}

void MemoryBacking::Release()
{
    const std::uint64_t committed = Committed();
    if (committed > 0) {
        const auto length = static_cast<std::size_t>(committed);
        madvise(base_, length, MADV_DONTNEED);
        if (mprotect(base_, length, PROT_NONE) == 0) {
            committed_.store(0, std::memory_order_relaxed);
        }
    }
}

}  // namespace recorder
