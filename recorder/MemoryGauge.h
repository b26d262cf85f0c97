// How much memory the system and the program's cgroup still have to give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

// Memory the image never takes, left to the rest of the desktop (and the rest of this program: the save
// dialog, a browser tab opened meanwhile). Well above the kernel's own low-memory watermarks, so the
// image stops growing long before the kernel reclaims hard or its OOM killer chooses a victim; on a
// 4 GB laptop it still leaves more than 3 h of recording to the image.
inline constexpr std::uint64_t kMemoryReserve = 256ull << 20;

// Reads the memory the system has available (RAM the kernel can hand out without swapping:
// MemAvailable) and, for the program's cgroup and each cgroup above it that has a limit, the room to
// that limit (cgroup v2: memory.max, memory.current; v1: memory.limit_in_bytes, memory.usage_in_bytes;
// file pages the kernel can drop at once, inactive_file, do not count as used). The files are opened
// once and read with pread, so a reading costs a few system calls and no allocation.
class MemoryGauge {
public:
    // Reads /proc and /sys/fs/cgroup below `root`: empty for the system's own, a folder of fixture files
    // in tests.
    explicit MemoryGauge(const std::string& root = "");
    ~MemoryGauge();
    MemoryGauge(const MemoryGauge&) = delete;
    MemoryGauge& operator=(const MemoryGauge&) = delete;

    // Bytes that may still be taken before the system or any of these cgroups is left with less than
    // kMemoryReserve: 0 when it already is, UINT64_MAX when nothing limits (no figure could be read).
    // Safe on any thread; neither allocates nor locks.
    std::uint64_t Spare() const;

private:
    struct Level {
        int limit = -1;
        int usage = -1;
        int stat = -1;
    };
    void OpenLevels(const std::string& base, std::string path, bool v1);

    int meminfo_ = -1;
    bool v1_ = false;
    std::vector<Level> levels_;  // the program's own cgroup first, then those above it
};

}  // namespace recorder
