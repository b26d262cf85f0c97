#include "WaveImage.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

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

void* Reserve(std::uint64_t length)
{
    void* base = mmap(nullptr, static_cast<std::size_t>(length), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool Grantable(std::uint64_t length)
{
    void* base = Reserve(length);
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

WaveImage::WaveImage(std::uint64_t limit, const std::string& systemRoot) : gauge_(systemRoot)
{
    std::uint64_t reserve = RoundUp(limit, PageSize());
    if (reserve == 0) {
        return;
    }
    void* base = reserve <= SIZE_MAX ? Reserve(reserve) : nullptr;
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
        base = Reserve(reserve);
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
}

WaveImage::~WaveImage()
{
    if (base_ != nullptr) {
        munmap(base_, static_cast<std::size_t>(reserved_));
    }
}

void WaveImage::Clear()
{
    if (committed_ > 0) {
        const auto length = static_cast<std::size_t>(committed_);
        madvise(base_, length, MADV_DONTNEED);
        if (mprotect(base_, length, PROT_NONE) == 0) {
            committed_ = 0;
        }
    }
    size_ = 0;
    position_ = 0;
}

bool WaveImage::BeginImage(const WaveHeaderRecord& header)
{
    if (HasData()) {
        return false;
    }
    position_ = 0;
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
    if (end > committed_ && !Commit(end)) {
        return false;
    }
    std::memcpy(base_ + position_, bytes, length);
    position_ = end;
    if (end > size_) {
        size_ = end;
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
}

SaveResult WaveImage::SaveToFile(const std::string& path, const SaveProgress& progress) const
{
    return SaveDurably(path, base_, size_, progress);
}

}  // namespace recorder
