#include "WaveImage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

WaveImage::WaveImage(std::uint64_t limit, const std::string& systemRoot, const std::string& takeFolder)
    : memory_(systemRoot), takeFolder_(takeFolder)
{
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
    if (file_ == nullptr && base_ != nullptr && OpenFolder()) {
        file_ = TakeFileBacking::Begin(folderFd_, base_, reserved_, limit_, memory_);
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
            const std::uint32_t riffSize = static_cast<std::uint32_t>(size_) - 8;
            const std::uint32_t dataSize = riffSize - 36;
            std::memcpy(base_ + offsetof(WaveHeaderRecord, riffSize), &riffSize, sizeof riffSize);
            std::memcpy(base_ + offsetof(WaveHeaderRecord, dataSize), &dataSize, sizeof dataSize);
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
        const std::uint32_t riffSize = static_cast<std::uint32_t>(size_) - 8;
        const std::uint32_t dataSize = riffSize - 36;
        std::memcpy(base_ + offsetof(WaveHeaderRecord, riffSize), &riffSize, sizeof riffSize);
        std::memcpy(base_ + offsetof(WaveHeaderRecord, dataSize), &dataSize, sizeof dataSize);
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

bool WaveImage::CopyIn(int fd, std::uint64_t length)
{
    if (!memory_.Commit(length)) {
        return false;
    }
    std::uint64_t got = 0;
    while (got < length) {
        const ssize_t read = pread(fd, base_ + got, static_cast<std::size_t>(length - got), static_cast<off_t>(got));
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
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), limit_);
        if (!readOnly) {
            file_ = TakeFileBacking::Adopt(folderFd_, fd, take.name, base_, reserved_, memory_);
            if (file_ == nullptr) {
                close(fd);
                continue;
            }
        } else if (!CopyIn(fd, length)) {
            close(fd);
            continue;
        }
        const LeftTakeVerdict verdict = JudgeLeftTake(base_, length);
        if (verdict.state != LeftTakeState::Playable) {
            // One that holds no frame goes; anything else not playable is left as it is.
            const bool empty = verdict.state == LeftTakeState::Empty;
            if (readOnly) {
                memory_.Release();
                if (empty) {
                    RemoveTakeFile(folderFd_, take.name);
                }
                close(fd);
            } else {
                DropFile(empty);
            }
            continue;
        }
        if (readOnly) {
            file_ = TakeFileBacking::Hold(folderFd_, fd, take.name, memory_);
        }
        size_ = verdict.dataOffset + verdict.dataBytes;
        position_ = 0;
        return LeftTake{take.startedMs, verdict.frames, verdict.frameRate};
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
    SaveResult result = lost() ? SaveResult{false, true, {}}
                               : SaveDurably(path, base_, size_, [&](std::uint64_t written, std::uint64_t total) {
                                     return !lost() && (!progress || progress(written, total));
                                 });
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
