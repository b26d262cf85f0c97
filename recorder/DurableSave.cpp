#include "DurableSave.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

// Saves pass 2 GiB: file offsets must be 64-bit also where long is not (_FILE_OFFSET_BITS=64 on
// 32-bit builds).
static_assert(sizeof(off_t) == 8);

namespace {

// Save writes in chunks this large, well below the ~2 GiB a single write() accepts; between chunks it
// reports progress and may be cancelled.
constexpr std::size_t kSaveChunk = 8u << 20;
// How far the written bytes may run ahead of those on the device. Without a bound the whole file
// could sit in the page cache, the progress would reach its end at once and the final flush would
// then take minutes (USB sticks) with no progress and no way to cancel.
constexpr std::uint64_t kSaveInFlight = 4 * kSaveChunk;

SaveResult Failure(const std::string& path, int error)
{
    return SaveResult{false, false, "\"" + path + "\": " + std::strerror(error), error};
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

// Writes the pieces one after another in chunks, telling `progress` after each.
WriteOutcome WriteAll(int fd, const std::vector<SavePiece>& pieces, const SaveProgress& progress)
{
    std::uint64_t length = 0;
    for (const SavePiece& piece : pieces) {
        length += piece.length;
    }
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;
    bool paced = true;
    if (progress && !progress(0, length)) {
        return WriteOutcome::Cancelled;
    }
    for (const SavePiece& piece : pieces) {
        for (std::uint64_t done = 0; done < piece.length;) {
            const std::uint64_t left = piece.length - done;
            const std::size_t chunk = left < kSaveChunk ? static_cast<std::size_t>(left) : kSaveChunk;
            if (!WriteChunk(fd, piece.bytes + done, chunk) ||
                !PaceWriteBack(fd, written, written + chunk, flushed,
                               written + chunk > kSaveInFlight ? written + chunk - kSaveInFlight : 0, paced)) {
                return WriteOutcome::Failed;
            }
            done += chunk;
            written += chunk;
            if (progress && !progress(written, length)) {
                return WriteOutcome::Cancelled;
            }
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

SaveResult SaveDurably(const std::string& path, const std::uint8_t* bytes, std::uint64_t length,
                       const SaveProgress& progress)
{
    return SaveDurably(path, {SavePiece{bytes, length}}, progress);
}

SaveResult SaveDurably(const std::string& path, const std::vector<SavePiece>& pieces, const SaveProgress& progress)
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
    std::string stem = ".";
    stem += (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 200);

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
    const WriteOutcome written = WriteAll(fd, pieces, progress);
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
