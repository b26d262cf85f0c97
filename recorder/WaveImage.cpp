#include "WaveImage.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

// The header record and the patched size fields are stored in host byte order, which WAV needs to be
// little-endian.
static_assert(std::endian::native == std::endian::little);
// Images and their saves pass 2 GiB: file offsets must be 64-bit also where long is not
// (_FILE_OFFSET_BITS=64 on 32-bit builds).
static_assert(sizeof(off_t) == 8);

namespace {

// Memory is committed in steps this large (about 22 s of audio): few mprotect calls, and each only
// changes the mapping's protection while the pages are faulted in as they are written, so the append
// that commits a step costs little more than any other.
constexpr std::uint64_t kCommitStep = 8ull << 20;

// Save writes in chunks this large, well below the ~2 GiB a single write() accepts; between chunks it
// reports progress and may be cancelled.
constexpr std::size_t kSaveChunk = 8u << 20;
// How far the written bytes may run ahead of those on the device. Without a bound the whole image
// could sit in the page cache, the progress would reach its end at once and the final flush would
// then take minutes (USB sticks) with no progress and no way to cancel.
constexpr std::uint64_t kSaveInFlight = 4 * kSaveChunk;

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

SaveResult Failure(const std::string& path, int error)
{
    return SaveResult{false, false, "\"" + path + "\": " + std::strerror(error)};
}

// The process's file mode mask, read without changing it: umask() can only be read by setting it,
// which would briefly affect files created by other threads.
mode_t CurrentUmask()
{
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) {
            return static_cast<mode_t>(mask);
        }
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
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

// Writes one chunk of at most kSaveChunk bytes in full.
bool WriteChunk(int fd, const std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Answers of sync_file_range that mean "not here" (a pipe, a file system without it, a kernel without
// it): the pacing is then left to the final fsync, which flushes everything anyway.
bool PacingUnsupported(int error)
{
    return error == EINVAL || error == ESPIPE || error == ENOSYS;
}

// Paces the device writes of a save: starts the write of [from, to) and waits until everything before
// `settled` has reached the device. Since Linux 4.13 the waiting call reports a write-back error of the
// file and so consumes it: the later fsync would answer 0. So every answer counts; false with errno
// set on an error, and `paced` becomes false where the file system cannot pace.
bool PaceWriteBack(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t& flushed, std::uint64_t settled,
                   bool& paced)
{
    if (!paced) {
        return true;
    }
    bool ok = sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE) == 0;
    if (ok && settled > flushed) {
        ok = sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(settled - flushed),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
        flushed = settled;
    }
    if (!ok && PacingUnsupported(errno)) {
        paced = false;
        return true;
    }
    return ok;
}

enum class WriteOutcome { Written, Failed, Cancelled };

// Writes `length` bytes in chunks, telling `progress` after each.
WriteOutcome WriteAll(int fd, const std::uint8_t* bytes, std::uint64_t length, const SaveProgress& progress)
{
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;
    bool paced = true;
    if (progress && !progress(0, length)) {
        return WriteOutcome::Cancelled;
    }
    while (written < length) {
        const std::uint64_t left = length - written;
        const std::size_t chunk = left < kSaveChunk ? static_cast<std::size_t>(left) : kSaveChunk;
        if (!WriteChunk(fd, bytes + written, chunk) ||
            !PaceWriteBack(fd, written, written + chunk, flushed,
                           written + chunk > kSaveInFlight ? written + chunk - kSaveInFlight : 0, paced)) {
            return WriteOutcome::Failed;
        }
        written += chunk;
        if (progress && !progress(written, length)) {
            return WriteOutcome::Cancelled;
        }
    }
    return WriteOutcome::Written;
}

bool SyncFile(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The folder a path lies in: "." for a bare name.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The path that `path` names once every symbolic link on it is followed to its end; that file need
// not exist yet. Still a link after kMaxLinkHops links: a loop.
constexpr int kMaxLinkHops = 40;

std::string FollowLinks(std::string path)
{
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            break;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            break;
        }
        link.resize(static_cast<std::size_t>(length));
        path = link.front() == '/' ? link : FolderOf(path) + "/" + link;
    }
    return path;
}

// Gives the unnamed file `fd` a hidden name in `folder`, beginning with `stem`; the name goes to
// `name`. Through /proc, as any user may; without /proc by the descriptor itself, which needs the
// right to read any file.
bool NameUnnamed(int fd, const std::string& folder, const std::string& stem, std::string& name)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + "/" + stem + ".";
        for (int i = 0; i < 6; ++i) {
            name += kLetters[random() % (sizeof kLetters - 1)];
        }
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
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
    // A link is saved through: the file it names is replaced (or made), the link stays.
    const std::string target = FollowLinks(path);
    struct stat info {};
    if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return Failure(path, ELOOP);
    }
    mode_t mode = 0666 & ~CurrentUmask();
    if (stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return Failure(path, EISDIR);
        }
        mode = info.st_mode & 07777;
    }

    const std::string folder = FolderOf(target);
    const std::size_t slash = target.rfind('/');
    // The temporary name stays within the file system's name length even for a long target name.
    const std::string stem = "." + (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 200);

    // Unnamed where the file system allows it, so that a crash or a kill midway leaves nothing behind;
    // elsewhere (FAT, most FUSE mounts) a hidden name beside the target.
    std::string temp;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        temp = folder + "/" + stem + ".XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            return Failure(path, errno);
        }
    }
    // The mode is applied where the file system keeps modes. FAT and exFAT sticks and many FUSE mounts
    // refuse the change (EPERM, ENOSYS, ENOTSUP); the file then has the mode the mount gives all files.
    (void)fchmod(fd, mode);
    int error = 0;
    const WriteOutcome written = WriteAll(fd, base_, size_, progress);
    if (written == WriteOutcome::Failed || (written == WriteOutcome::Written && !SyncFile(fd))) {
        error = errno;
    }
    // Every byte is on the disk: the unnamed file gets its name now.
    if (written == WriteOutcome::Written && error == 0 && temp.empty() && !NameUnnamed(fd, folder, stem, temp)) {
        error = errno;
        temp.clear();
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (written == WriteOutcome::Cancelled) {
        if (!temp.empty()) {
            unlink(temp.c_str());
        }
        return SaveResult{false, true, {}};
    }
    if (error == 0 && rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        if (!temp.empty()) {
            unlink(temp.c_str());
        }
        return Failure(path, error);
    }

    // Make the new name itself durable; the file is already in place, so a failure here changes nothing.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        SyncFile(dir);
        ::close(dir);
    }
    return SaveResult{true, false, {}};
}

}  // namespace recorder
