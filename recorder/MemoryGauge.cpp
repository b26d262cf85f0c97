#include "MemoryGauge.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace recorder {
namespace {

constexpr std::uint64_t kUnknown = UINT64_MAX;
// cgroup v1 shows "no limit" as the largest page count in bytes (9223372036854771712 with 4 KiB pages);
// anything this large is no limit in practice.
constexpr std::uint64_t kNoLimit = 1ull << 62;

int OpenFile(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Reads the whole of a small kernel file into `text`, which ends with a NUL; false when it can't.
template <std::size_t N>
bool ReadAt(int fd, char (&text)[N])
{
    if (fd < 0) {
        return false;
    }
    const ssize_t got = ::pread(fd, text, N - 1, 0);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

// The number at the start of `text`; kUnknown for anything else ("max").
std::uint64_t Number(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end == text || errno != 0 ? kUnknown : value;
}

// The number after the line that starts with `name` (followed by a blank or a colon), or kUnknown.
std::uint64_t Field(const char* text, const char* name)
{
    const std::size_t length = std::strlen(name);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, name, length) == 0 && (line[length] == ' ' || line[length] == ':')) {
            const char* value = line + length + 1;
            while (*value == ' ') {
                ++value;
            }
            return Number(value);
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return kUnknown;
}

std::uint64_t Less(std::uint64_t a, std::uint64_t b)
{
    return a < b ? a : b;
}

// What is left of `room` once the reserve is kept.
std::uint64_t AfterReserve(std::uint64_t room)
{
    return room > kMemoryReserve ? room - kMemoryReserve : 0;
}

bool Exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

MemoryGauge::MemoryGauge(const std::string& root)
{
    meminfo_ = OpenFile(root + "/proc/meminfo");

    // Lines "id:controllers:path". The memory controller sits on a v1 hierarchy of its own where the
    // system mounts one (also beside a v2 one); otherwise the v2 line "0::path" names the cgroup.
    std::ifstream cgroups(root + "/proc/self/cgroup");
    std::string line;
    std::string v1Path;
    std::string v2Path;
    bool haveV1 = false;
    bool haveV2 = false;
    while (std::getline(cgroups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2Path = path;
            haveV2 = true;
        }
        std::stringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == "memory") {
                v1Path = path;
                haveV1 = true;
            }
        }
    }
    const std::string mounts = root + "/sys/fs/cgroup";
    if (haveV1) {
        OpenLevels(mounts + "/memory", v1Path, true);
    } else if (haveV2) {
        // A hybrid system mounts v2 at .../unified; there it carries no memory controller.
        OpenLevels(Exists(mounts + "/cgroup.controllers") ? mounts : mounts + "/unified", v2Path, false);
    }
}

void MemoryGauge::OpenLevels(const std::string& base, std::string path, bool v1)
{
    v1_ = v1;
    // From the program's own cgroup up to the root: a limit set on any of them holds for this program.
    while (true) {
        const std::string folder = base + path;
        Level level;
        level.limit = OpenFile(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
        if (level.limit >= 0) {
            level.usage = OpenFile(folder + (v1 ? "/memory.usage_in_bytes" : "/memory.current"));
            level.stat = OpenFile(folder + "/memory.stat");
            levels_.push_back(level);
        }
        const std::size_t slash = path.rfind('/');
        if (path.empty() || path == "/" || slash == std::string::npos) {
            break;
        }
        path.resize(slash);
    }
}

MemoryGauge::~MemoryGauge()
{
    for (const Level& level : levels_) {
        for (const int fd : {level.limit, level.usage, level.stat}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    if (meminfo_ >= 0) {
        ::close(meminfo_);
    }
}

std::uint64_t MemoryGauge::Spare() const
{
    std::uint64_t spare = kUnknown;
    // Large enough for /proc/meminfo and memory.stat, whose lines we need come early.
    char text[4096];
    if (ReadAt(meminfo_, text)) {
        const std::uint64_t kib = Field(text, "MemAvailable");
        if (kib != kUnknown) {
            spare = AfterReserve(kib << 10);
        }
    }
    for (const Level& level : levels_) {
        if (!ReadAt(level.limit, text)) {
            continue;
        }
        const std::uint64_t limit = Number(text);
        if (limit >= kNoLimit) {
            continue;
        }
        if (!ReadAt(level.usage, text)) {
            continue;
        }
        std::uint64_t used = Number(text);
        if (used == kUnknown) {
            continue;
        }
        // File pages not touched lately are dropped by the kernel before it would refuse memory; a
        // saved recording leaves gigabytes of them charged to the cgroup.
        if (ReadAt(level.stat, text)) {
            const std::uint64_t dropped = Field(text, v1_ ? "total_inactive_file" : "inactive_file");
            if (dropped != kUnknown && dropped < used) {
                used -= dropped;
            }
        }
        spare = Less(spare, AfterReserve(limit > used ? limit - used : 0));
    }
    return spare;
}

}  // namespace recorder
