#include "WaveImage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "TakeFile.h"
#include "TakeFileBacking.h"

namespace recorder {

// The header record and the patched size fields are stored in host byte order, which WAV needs to be
// little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

void CopyId(char (&field)[4], const char (&id)[5])
{
    std::memcpy(field, id, 4);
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

Ds64Head MakeDs64Head(std::uint64_t riffSize, std::uint64_t dataBytes, bool rf64)
{
    Ds64Head head{};
    CopyId(head.waveId, "WAVE");
    head.chunkSize = 28;
    if (rf64) {
        CopyId(head.riffId, "RF64");
        CopyId(head.chunkId, "ds64");
        head.riffSize = kSaturatedSize;
        head.riffSize64 = riffSize;
        head.dataSize64 = dataBytes;
        head.sampleCount64 = dataBytes / kFrameBytes;
    } else {
        CopyId(head.riffId, "RIFF");
        CopyId(head.chunkId, "JUNK");
        head.riffSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(riffSize, kSaturatedSize));
    }
    return head;
}

Rf64HeaderRecord MakeRf64Header(const WaveHeaderRecord& format, std::uint64_t dataBytes)
{
    Rf64HeaderRecord header{};
    header.head = MakeDs64Head(sizeof(Rf64HeaderRecord) - 8 + dataBytes, dataBytes, true);
    static_assert(offsetof(WaveHeaderRecord, fmtId) == kFormatChunkAt &&
                  offsetof(WaveHeaderRecord, dataId) == kFormatChunkAt + kFormatChunkBytes);
    std::memcpy(header.formatChunk, format.fmtId, kFormatChunkBytes);
    CopyId(header.dataId, "data");
    header.dataSize = kSaturatedSize;
    return header;
}

namespace {

// The image's own sizes for `size` bytes; past the line that a WAV file holds, both read 0xFFFFFFFF.
void PatchSizes(std::uint8_t* base, std::uint64_t size)
{
    const bool over = SavesAsRf64(size);
    const std::uint32_t riffSize = over ? kSaturatedSize : static_cast<std::uint32_t>(size - 8);
    const std::uint32_t dataSize = over ? kSaturatedSize : static_cast<std::uint32_t>(size - kHeaderBytes);
    std::memcpy(base + offsetof(WaveHeaderRecord, riffSize), &riffSize, sizeof riffSize);
    std::memcpy(base + offsetof(WaveHeaderRecord, dataSize), &dataSize, sizeof dataSize);
}

// The size of the file system that holds `folder`, or the nearest folder above it that exists: the
// longest take file it could ever hold. kNoDiskLimit where none can be looked at.
std::uint64_t DiskCapacity(std::string folder)
{
    while (!folder.empty()) {
        struct statvfs disk {};
        if (statvfs(folder.c_str(), &disk) == 0) {
            return static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
        }
        const std::size_t slash = folder.find_last_of('/', folder.size() > 1 ? folder.size() - 2 : 0);
        if (slash == std::string::npos) {
            break;
        }
        folder.resize(slash == 0 ? 1 : slash);
    }
    return WaveImage::kNoDiskLimit;
}

}  // namespace

WaveImage::WaveImage(std::uint64_t limit, const std::string& systemRoot, const std::string& takeFolder)
    : memory_(systemRoot), takeFolder_(takeFolder)
{
    // In memory a take keeps the WAV limit; with a take file it is as long as its disk could hold
    // (up to the program's limit), and at least what memory would hold.
    if (takeFolder.empty()) {
        limit = std::min(limit, kMaxImageBytes);
    } else {
        const std::uint64_t disk = std::min(kMaxTakeBytes, DiskCapacity(takeFolder));
        const std::uint64_t frames = kHeaderBytes + (disk - std::min(disk, kHeaderBytes)) / kFrameBytes * kFrameBytes;
        limit = std::min(limit, std::max(kMaxImageBytes, frames));
    }
    // Without address space nothing can be stored: the limit stays 0 and every write answers false.
    const ImageRange range = ReserveImageRange(limit, kReserveHeadroom, kReserveFloor, kFrameBytes, kHeaderBytes);
    if (range.base == nullptr) {
        return;
    }
    base_ = range.base;
    limit_ = range.limit;
    reserved_ = range.reserved;
    memory_.Attach(base_, reserved_);
    guard_.Watch(base_, static_cast<std::size_t>(reserved_));
}

WaveImage::~WaveImage()
{
    // The take file stays, complete, for the next start.
    file_.reset();
    if (base_ != nullptr) {
        munmap(base_, static_cast<std::size_t>(reserved_));
    }
    if (folderFd_ >= 0) {
        close(folderFd_);
    }
}

void WaveImage::Clear()
{
    if (file_ != nullptr) {
        DropFile(true);
    } else {
        memory_.Release();
    }
    guard_.Forget();
    size_ = 0;
    position_ = 0;
    gapCount_ = 0;
}

void WaveImage::DropFile(bool discard)
{
    if (discard) {
        file_->Discard();
    }
    file_.reset();
    // Replaces the file's pages and any memory at once, so the range stays this image's.
    Unback(base_, reserved_);
    memory_.Forget();
}

bool WaveImage::BeginImage(const WaveHeaderRecord& header)
{
    if (HasData()) {
        return false;
    }
    position_ = 0;
    gapCount_ = 0;
    std::uint64_t start = std::exchange(nextStart_, 0);
    start = start > kHeaderBytes && start <= limit_ ? kHeaderBytes + (start - kHeaderBytes) / kFrameBytes * kFrameBytes : 0;
    if (file_ == nullptr && base_ != nullptr && OpenFolder()) {
        file_ = TakeFileBacking::Begin(folderFd_, base_, reserved_, limit_, memory_, start);
    }
    if (!Write(&header, sizeof header)) {
        return false;
    }
    if (start > kHeaderBytes && FileBacked()) {
        // The file holds the sound up to `start` already, as a hole.
        position_ = size_ = start;
        PatchSizes(base_, size_);
        file_->Stored(size_);
    }
    if (FileBacked()) {
        file_->HeadWritten();
    }
    return true;
}

std::uint64_t WaveImage::Limit() const
{
    return FileBacked() ? limit_ : std::min(limit_, kMaxImageBytes);
}

bool WaveImage::Write(const void* bytes, std::size_t length)
{
    const std::uint64_t limit = Limit();
    if (base_ == nullptr || length > limit || position_ > limit - length) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    const std::uint64_t end = position_ + length;
    if (file_ != nullptr) {
        if (file_->Ended()) {
            return false;
        }
        if (file_->Holding()) {
            switch (file_->Admit(end)) {
                case TakeFileBacking::Admission::Refuse:
                    return false;
                case TakeFileBacking::Admission::Gap:
                    NoteGap(position_, length);
                    break;
                case TakeFileBacking::Admission::Store:
                    std::memcpy(base_ + position_, bytes, length);
                    break;
            }
            position_ = end;
            size_ = std::max(size_, end);
            // The image tells its sizes at every moment, as the file does: two stores into the
            // header's page, which is the image's own memory.
            PatchSizes(base_, size_);
            file_->Stored(size_);
            return true;
        }
    }
    if (end > memory_.Committed() && !memory_.Commit(end)) {
        return false;
    }
    std::memcpy(base_ + position_, bytes, length);
    position_ = end;
    size_ = std::max(size_, end);
    return true;
}

void WaveImage::NoteGap(std::uint64_t position, std::uint64_t length)
{
    const std::uint64_t start = (position - std::min(position, kHeaderBytes)) / kFrameBytes;
    const std::uint64_t frames = length / kFrameBytes;
    if (gapCount_ > 0) {
        // One that follows the last goes on with it; with every slot taken, the last spans them all.
        StorageGap& last = gaps_[gapCount_ - 1];
        if (last.start + last.frames == start || gapCount_ == kGapSlots) {
            last.frames = start + frames - last.start;
            return;
        }
    }
    gaps_[gapCount_++] = {start, frames};
}

std::vector<StorageGap> WaveImage::StorageGaps() const
{
    return {gaps_.begin(), gaps_.begin() + static_cast<std::ptrdiff_t>(gapCount_)};
}

void WaveImage::FinishImage()
{
    if (file_ != nullptr && file_->CutAt() < size_) {
        // The file was cut short and lost what lay beyond: the take ends where it is still whole.
        size_ = file_->CutAt();
    }
    if (size_ >= kHeaderBytes) {
        // The header's page is the image's own memory in either backing.
        PatchSizes(base_, size_);
    }
    position_ = 0;
    if (FileBacked()) {
        file_->Finish(size_);
    }
}

bool WaveImage::OpenFolder()
{
    if (folderFd_ < 0 && !takeFolder_.empty()) {
        folderFd_ = OpenTakeFolder(takeFolder_);
    }
    return folderFd_ >= 0;
}

bool WaveImage::CopyIn(int fd, std::uint64_t offset, const WaveHeaderRecord& header, std::uint64_t dataBytes)
{
    const std::uint64_t length = kHeaderBytes + dataBytes;
    if (length > std::min(limit_, kMaxImageBytes) || !memory_.Commit(length)) {
        return false;
    }
    std::memcpy(base_, &header, sizeof header);
    std::uint64_t got = kHeaderBytes;
    while (got < length) {
        const ssize_t read =
            pread(fd, base_ + got, static_cast<std::size_t>(length - got), static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            memory_.Release();
            return false;
        }
        got += static_cast<std::uint64_t>(read);
    }
    return true;
}

std::optional<LeftTake> WaveImage::TakeOverLeftTake()
{
    if (HasData() || file_ != nullptr || base_ == nullptr || !OpenFolder()) {
        return std::nullopt;
    }
    for (const recorder::TakeFileName& take : ListTakeFiles(folderFd_)) {
        // A take on a file system that can no longer be written is read into memory instead.
        bool readOnly = false;
        int fd = OpenLeftTakeFile(folderFd_, take.name);
        if (fd < 0) {
            fd = OpenLeftTakeReadOnly(folderFd_, take.name);
            readOnly = true;
        }
        if (fd < 0) {
            continue;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            close(fd);
            continue;
        }
        // Judged through reads, where a file that cannot be read answers an error, not a signal.
        const LeftTakeVerdict verdict = JudgeLeftTake(
            [fd](std::uint64_t offset, void* into, std::size_t length) {
                auto* to = static_cast<std::uint8_t*>(into);
                while (length > 0) {
                    const ssize_t read = pread(fd, to, length, static_cast<off_t>(offset));
                    if (read < 0 && errno == EINTR) {
                        continue;
                    }
                    if (read <= 0) {
                        return false;
                    }
                    to += read;
                    offset += static_cast<std::uint64_t>(read);
                    length -= static_cast<std::size_t>(read);
                }
                return true;
            },
            static_cast<std::uint64_t>(status.st_size));
        if (verdict.state != LeftTakeState::Playable) {
            // One that holds no frame goes; anything else not playable is left as it is.
            if (verdict.state == LeftTakeState::Empty) {
                RemoveTakeFile(folderFd_, take.name);
            }
            close(fd);
            continue;
        }
        // The image: a header of its own for the sound, as much of it as the image holds.
        const std::uint64_t frameBytes = std::uint64_t{verdict.channels} * 2;
        const std::uint64_t frames = std::min(verdict.frames, (limit_ - kHeaderBytes) / frameBytes);
        const std::uint64_t dataBytes = frames * frameBytes;
        WaveHeaderRecord header{};
        FillWaveHeader(header);
        header.channels = verdict.channels;
        header.samplesPerSecond = verdict.frameRate;
        header.blockAlign = static_cast<std::uint16_t>(frameBytes);
        header.bytesPerSecond = verdict.frameRate * static_cast<std::uint32_t>(frameBytes);
        PatchSizes(reinterpret_cast<std::uint8_t*>(&header), kHeaderBytes + dataBytes);
        // The sound is mapped in place where its header's place in the file is a page's start (every
        // take file this program makes); else, and from a file that can only be read, it is copied
        // into memory as far as memory holds it.
        const std::uint64_t offset = verdict.dataOffset - kHeaderBytes;
        if (!readOnly && offset % PageBytes() == 0) {
            file_ = TakeFileBacking::Adopt(folderFd_, fd, take.name, base_, reserved_, memory_, offset, header);
            if (file_ == nullptr) {
                close(fd);
                continue;
            }
        } else if (CopyIn(fd, offset, header, dataBytes)) {
            file_ = TakeFileBacking::Hold(folderFd_, fd, take.name, memory_);
        } else {
            close(fd);
            continue;
        }
        size_ = kHeaderBytes + dataBytes;
        position_ = 0;
        return LeftTake{take.startedMs, frames, verdict.frameRate};
    }
    return std::nullopt;
}

bool WaveImage::FileBacked() const
{
    return file_ != nullptr && file_->Holding();
}

const std::string& WaveImage::TakeFileName() const
{
    static const std::string none;
    return file_ != nullptr ? file_->Name() : none;
}

std::uint64_t WaveImage::DiskRoom() const
{
    return FileBacked() ? file_->DiskRoom() : kNoDiskLimit;
}

bool WaveImage::DiskRefused() const
{
    return file_ != nullptr && file_->Refused();
}

StorageFault WaveImage::Fault() const
{
    const StorageFault noted = file_ != nullptr ? file_->Fault() : StorageFault::None;
    return noted == StorageFault::None && PagesLost() ? StorageFault::FileCut : noted;
}

std::uint64_t WaveImage::StagedRoom() const
{
    return FileBacked() ? std::min(file_->Staged(position_), Room()) : Room();
}

bool WaveImage::SettleStorage(std::chrono::milliseconds watchdog) const
{
    return file_ == nullptr || file_->Settle(watchdog);
}

SaveResult WaveImage::SaveToFile(const std::string& path, const SaveProgress& progress) const
{
    // A lost page reads as zeros: checked before the save, and between its chunks, so no zeros the
    // disk did not hold become sound in the saved file.
    const auto lost = [this] { return guard_.FirstLost() < size_; };
    const SaveProgress told = [&](std::uint64_t written, std::uint64_t total) {
        return !lost() && (!progress || progress(written, total));
    };
    SaveResult result{false, true, {}};
    if (!lost() && SavesAsRf64(size_)) {
        // Too large for a WAV file's sizes: an RF64 file, its header made here, its sound straight
        // from the image.
        WaveHeaderRecord format{};
        std::memcpy(&format, base_, sizeof format);
        const Rf64HeaderRecord header = MakeRf64Header(format, size_ - kHeaderBytes);
        result = SaveDurably(path,
                             {SavePiece{reinterpret_cast<const std::uint8_t*>(&header), sizeof header},
                              SavePiece{base_ + kHeaderBytes, size_ - kHeaderBytes}},
                             told);
    } else if (!lost()) {
        result = SaveDurably(path, base_, size_, told);
    }
    if (result.errorNumber == EFAULT) {
        // The system could not read a page of the image for the save, which it answers without a
        // signal: each page is read here, so that a lost one is noted.
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        for (std::uint64_t offset = 0; offset < size_; offset += page) {
            [[maybe_unused]] const std::uint8_t byte = *static_cast<const volatile std::uint8_t*>(base_ + offset);
        }
    }
    if (!result.ok && lost()) {
        result = SaveResult{false, false, "\"" + path + "\": " + std::strerror(EIO), EIO, true};
    }
    return result;
}

}  // namespace recorder
