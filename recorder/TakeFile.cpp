#include "TakeFile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

constexpr char kPrefix[] = "take-";
constexpr char kSuffix[] = ".wav";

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
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    // Takes are the user's own sound: nobody else may list or open them.
    if ((status.st_mode & 07777) != 0700) {
        fchmod(fd, 0700);
    }
    return fd;
}

NewTakeFile CreateTakeFile(int folderFd, std::int64_t startedMs)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%" PRId64 "-%08x%s", kPrefix, startedMs,
                      static_cast<unsigned>(random()), kSuffix);
        const int fd = openat(folderFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return {};
        }
        // The mode mask may have taken bits away, never added any; 0600 exactly either way.
        fchmod(fd, 0600);
        if (!Lock(fd)) {
            close(fd);
            unlinkat(folderFd, name, 0);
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
