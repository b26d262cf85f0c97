#include "TakeFile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

constexpr char kPrefix[] = "take-";
constexpr char kSuffix[] = ".wav";
// A take file being made where it cannot be made unnamed: no take file's name has this form.
constexpr char kMakingPrefix[] = ".making-take-";

// Takes the lock of a take file without waiting: a lock held elsewhere means the take is another
// running program's.
bool Lock(int fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Whether `fd` has exactly `mode`, as it had or after it is given it: a file system that ignores modes
// (FAT) answers the change yet keeps its own, and one that refuses it may still hold the mode the file
// was made with.
bool HoldsMode(int fd, mode_t mode)
{
    struct stat status {};
    if (fstat(fd, &status) == 0 && (status.st_mode & 07777) == mode) {
        return true;
    }
    return fchmod(fd, mode) == 0 && fstat(fd, &status) == 0 && (status.st_mode & 07777) == mode;
}

bool MakeFolder(const std::string& path)
{
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The start a take file's name tells, "take-<ms>-<tag>.wav"; false for any other name.
bool ParseName(const char* name, std::int64_t& startedMs)
{
    const std::size_t length = std::strlen(name);
    const std::size_t prefix = sizeof kPrefix - 1;
    const std::size_t suffix = sizeof kSuffix - 1;
    if (length <= prefix + suffix || std::strncmp(name, kPrefix, prefix) != 0 ||
        std::strcmp(name + length - suffix, kSuffix) != 0) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(name + prefix, &end, 10);
    if (errno != 0 || end == name + prefix || *end != '-' || ms < 0) {
        return false;
    }
    startedMs = ms;
    return true;
}

}  // namespace

std::string DefaultTakeFolder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        return std::string(cache) + "/pelvaro";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.cache/pelvaro";
    }
    return {};
}

int OpenTakeFolder(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/') {
        return -1;
    }
    const std::size_t slash = folder.find_last_of('/');
    if (slash > 0) {
        MakeFolder(folder.substr(0, slash));
    }
    if (!MakeFolder(folder)) {
        return -1;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    // Takes are the user's own sound: nobody else may list or open them. A file system that does not
    // keep the mode holds no takes.
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || !HoldsMode(fd, 0700)) {
        close(fd);
        return -1;
    }
    return fd;
}

NewTakeFile CreateTakeFile(int folderFd, std::int64_t startedMs)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned tag = static_cast<unsigned>(random());
        char name[64];
        std::snprintf(name, sizeof name, "%s%" PRId64 "-%08x%s", kPrefix, startedMs, tag, kSuffix);
        char making[64];
        std::snprintf(making, sizeof making, "%s%08x", kMakingPrefix, tag);
        bool unnamed = true;
        int fd = openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Not on this file system (FUSE, NFS, older kernels): a name of its own until it is locked.
            unnamed = false;
            fd = openat(folderFd, making, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return {};
            }
        }
        const auto giveUp = [&] {
            close(fd);
            if (!unnamed) {
                unlinkat(folderFd, making, 0);
            }
        };
        // The mode mask may have taken bits away, never added any: 0600 exactly either way, and a file
        // system that does not keep it gets no take.
        if (!HoldsMode(fd, 0600) || !Lock(fd)) {
            giveUp();
            return {};
        }
        int named = -1;
        if (unnamed) {
            // Linking by the descriptor needs a privilege; its path under /proc does not.
            named = linkat(fd, "", folderFd, name, AT_EMPTY_PATH);
            if (named != 0 && errno != EEXIST) {
                char path[64];
                std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
                named = linkat(AT_FDCWD, path, folderFd, name, AT_SYMLINK_FOLLOW);
            }
        } else {
            named = renameat2(folderFd, making, folderFd, name, RENAME_NOREPLACE);
            if (named != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // No such rename here; the tag makes a name that is taken unlikely enough.
                struct stat taken {};
                if (fstatat(folderFd, name, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
                    errno = EEXIST;
                } else {
                    named = renameat(folderFd, making, folderFd, name);
                }
            }
        }
        if (named != 0) {
            const bool taken = errno == EEXIST;
            giveUp();
            if (taken) {
                continue;
            }
            return {};
        }
        return {fd, name};
    }
    return {};
}

std::vector<TakeFileName> ListTakeFiles(int folderFd)
{
    std::vector<TakeFileName> takes;
    const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return takes;
    }
    DIR* folder = fdopendir(listFd);
    if (folder == nullptr) {
        close(listFd);
        return takes;
    }
    while (const dirent* entry = readdir(folder)) {
        std::int64_t startedMs = 0;
        if (ParseName(entry->d_name, startedMs)) {
            takes.push_back({entry->d_name, startedMs});
        }
    }
    closedir(folder);
    std::sort(takes.begin(), takes.end(), [](const TakeFileName& a, const TakeFileName& b) {
        return a.startedMs != b.startedMs ? a.startedMs > b.startedMs : a.name > b.name;
    });
    return takes;
}

namespace {

constexpr std::uint64_t kChunkHeader = 8;
constexpr std::uint32_t kSaturated = 0xFFFFFFFFu;
constexpr std::uint16_t kMaxChannels = 32;
constexpr std::uint32_t kMaxFrameRate = 384000;

std::uint16_t U16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t U32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t U64(const std::uint8_t* p)
{
    return U32(p) | (std::uint64_t{U32(p + 4)} << 32);
}

bool Is(const std::uint8_t* p, const char (&id)[5])
{
    return std::memcmp(p, id, 4) == 0;
}

// The layout of a playable file, or a verdict without frames where it is none.
bool FindSound(const FileReader& read, std::uint64_t length, LeftTakeVerdict& verdict)
{
    std::uint8_t riff[12];
    if (length < sizeof riff || !read(0, riff, sizeof riff) || !Is(riff + 8, "WAVE")) {
        return false;
    }
    const bool rf64 = Is(riff, "RF64");
    if (!rf64 && !Is(riff, "RIFF")) {
        return false;
    }
    std::uint64_t rf64Data = 0;
    bool haveFormat = false;
    // Every bound is checked against the bytes left, so no sum can overflow.
    for (std::uint64_t at = sizeof riff; length - at >= kChunkHeader;) {
        std::uint8_t chunk[kChunkHeader];
        if (!read(at, chunk, sizeof chunk)) {
            return false;
        }
        const std::uint64_t payload = at + kChunkHeader;
        const std::uint64_t left = length - payload;
        std::uint64_t size = U32(chunk + 4);
        if (rf64 && at == sizeof riff) {
            // An RF64 file's first chunk holds its sizes.
            std::uint8_t ds64[28];
            if (!Is(chunk, "ds64") || size < sizeof ds64 || size > left || !read(payload, ds64, sizeof ds64)) {
                return false;
            }
            rf64Data = U64(ds64 + 8);
        } else if (Is(chunk, "fmt ") && !haveFormat) {
            std::uint8_t format[16];
            if (size < sizeof format || size > left || !read(payload, format, sizeof format)) {
                return false;
            }
            verdict.channels = U16(format + 2);
            verdict.frameRate = U32(format + 4);
            if (U16(format) != 1 || U16(format + 14) != 16 || verdict.channels == 0 ||
                verdict.channels > kMaxChannels || verdict.frameRate == 0 || verdict.frameRate > kMaxFrameRate) {
                return false;
            }
            haveFormat = true;
        } else if (Is(chunk, "data")) {
            if (rf64 && size == kSaturated) {
                size = rf64Data;
            }
            if (!haveFormat || size > left) {
                return false;
            }
            const std::uint64_t frameBytes = std::uint64_t{verdict.channels} * 2;
            verdict.dataOffset = payload;
            verdict.frames = size / frameBytes;
            verdict.dataBytes = verdict.frames * frameBytes;
            return true;
        }
        // Chunks are padded to an even size.
        const std::uint64_t skip = size + (size & 1);
        if (skip >= left) {
            return false;
        }
        at = payload + skip;
    }
    return false;
}

}  // namespace

LeftTakeVerdict JudgeLeftTake(const FileReader& read, std::uint64_t length)
{
    LeftTakeVerdict verdict;
    if (FindSound(read, length, verdict)) {
        verdict.state = verdict.frames > 0 ? LeftTakeState::Playable : LeftTakeState::Empty;
        return verdict;
    }
    verdict = {};
    // Nothing but zeros, or nothing at all: a take whose first sync never came.
    std::vector<std::uint8_t> block(std::min<std::uint64_t>(length, 1u << 20));
    for (std::uint64_t at = 0; at < length; at += block.size()) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
        if (!read(at, block.data(), part) ||
            !std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(part),
                         [](std::uint8_t byte) { return byte == 0; })) {
            return verdict;
        }
    }
    verdict.state = LeftTakeState::Empty;
    return verdict;
}

LeftTakeVerdict JudgeLeftTake(const std::uint8_t* bytes, std::uint64_t length)
{
    return JudgeLeftTake(
        [&](std::uint64_t offset, void* into, std::size_t part) {
            if (offset > length || part > length - offset) {
                return false;
            }
            std::memcpy(into, bytes + offset, part);
            return true;
        },
        length);
}

bool RemoveTakeFile(int folderFd, const std::string& name)
{
    if (unlinkat(folderFd, name.c_str(), 0) != 0) {
        return false;
    }
    while (fsync(folderFd) != 0 && errno == EINTR) {
    }
    return true;
}

int OpenLeftTakeFile(int folderFd, const std::string& name)
{
    const int fd = openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() || !Lock(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace recorder
