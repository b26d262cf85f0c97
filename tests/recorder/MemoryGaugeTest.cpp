// The memory figures the image grows by, read from fixture copies of /proc and /sys/fs/cgroup laid out
// as cgroup v1 and v2 systems show them.
#include "MemoryGauge.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using recorder::kMemoryReserve;
using recorder::MemoryGauge;

// Every figure in the cases is a whole number of MiB, so the kB and byte forms the gauge reads
// agree exactly.
constexpr std::uint64_t kMiB = 1ull << 20;

std::string KiB(std::uint64_t bytes)
{
    // Shifting right by 10 divides by 1024 and drops any remainder; /proc/meminfo states its
    // figures in kB.
    return std::to_string(bytes >> 10);
}

std::string Meminfo(std::uint64_t available)
{
    // MemAvailable sits between MemFree and SwapFree, each with a different value, so a case's
    // result shows which line the gauge took. At 1024 MiB available, taking MemFree (1000000 kB)
    // instead would not give the 768 MiB that case expects.
    return "MemTotal:       24682424 kB\nMemFree:         1000000 kB\nMemAvailable:   " + KiB(available) +
           " kB\nBuffers:           12345 kB\nSwapFree:       99999999 kB\n";
}

// A v2 memory.stat: the line wanted comes among others of a similar name.
std::string StatV2(std::uint64_t inactiveFile)
{
    // The inactive_file line comes after active_file (7777), which has the same ending. If the
    // gauge matched by suffix it would take 7777 and the V2 case would miss its 524 MiB.
    return "anon 1000\nfile 5000\nactive_file 7777\ninactive_file " + std::to_string(inactiveFile) +
           "\nshmem 0\n";
}

// A v1 memory.stat: the cgroup's own figure first, then the one for it and those below it.
std::string StatV1(std::uint64_t own, std::uint64_t total)
{
    // The V1 case expects 524 MiB, which comes from subtracting total_inactive_file (200 MiB) from
    // 700 MiB of usage. Using the cgroup's own 5 MiB would leave 319 MiB.
    return "cache 0\nrss 0\ninactive_file " + std::to_string(own) + "\nactive_file 0\ntotal_cache 0\n" +
           "total_inactive_file " + std::to_string(total) + "\ntotal_active_file 0\n";
}

// Both V1 cases that use this value expect RAM or a lower cgroup to decide the result, so the
// gauge must read it as no limit.
const std::string kV1NoLimit = "9223372036854771712\n";

struct GaugeCase {
    const char* name;
    // Paths are relative and carry no leading slash, so root_ / path stays inside the fixture
    // folder.
    std::map<std::string, std::string> files;  // path below the root -> content
    // The exact value Spare() must return. UINT64_MAX means nothing limited it.
    std::uint64_t spare;
};

// A folder standing for the file system's root.
class FixtureRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the random part of the name into the buffer it is given, so pattern holds
        // the created folder's real name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "memory-gauge-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // Removes every file the test laid, so cases never see each other's files.
    void TearDown() override { std::filesystem::remove_all(root_); }

    void Lay(const std::map<std::string, std::string>& files) const
    {
        for (const auto& [path, content] : files) {
            const std::filesystem::path file = root_ / path;
            // Creates every missing folder on the way, such as sys/fs/cgroup/user.slice/app.scope.
            std::filesystem::create_directories(file.parent_path());
            // Rewritten in place, as the kernel's files change under an open descriptor.
            std::ofstream(file, std::ios::trunc) << content;
        }
    }

    std::filesystem::path root_;
};

class MemoryGaugeTest : public FixtureRoot, public ::testing::WithParamInterface<GaugeCase> {};

// The gauge reads only the files under root_, never the real system.
TEST_P(MemoryGaugeTest, SpareIsTheTightestRoomLessTheReserve)
{
    const GaugeCase& c = GetParam();
    Lay(c.files);
    const MemoryGauge gauge(root_.string());
    EXPECT_EQ(gauge.Spare(), c.spare);
}

// Worked cases: with no limit anywhere, 1024 MiB available gives 768, so the reserve is 256 MiB.
// 200 MiB, being below it, gives 0. V2 own limit: 1024 − (600 − 100 droppable) = 524 MiB, less the
// reserve. A limit of 2048 with 1536 used on the parent gives 512 even though the child shows max.
// Using 600 of 512 gives 0, not a wrapped value. In V1, cgroup.controllers under unified is empty,
// so the memory hierarchy from the "memory" line applies. A usage above RAM under no limit still
// leaves RAM in charge.
INSTANTIATE_TEST_SUITE_P(
    Systems, MemoryGaugeTest,
    ::testing::Values(
        GaugeCase{"NothingReadableLimitsNothing", {{"other", ""}}, UINT64_MAX},
        GaugeCase{"RamAvailableWithoutACgroupLimit",
                  {{"proc/meminfo", Meminfo(1024 * kMiB)},
                   {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
                   {"sys/fs/cgroup/user.slice/memory.current", "999999999999\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.current", "999999999999\n"}},
                  768 * kMiB},
        GaugeCase{"RamBelowTheReserveGivesNothing",
                  {{"proc/meminfo", Meminfo(200 * kMiB)}},
                  0},
        GaugeCase{"V2OwnLimitCountsDroppableFilePagesAsFree",
                  {{"proc/meminfo", Meminfo(8192 * kMiB)},
                   {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.max", std::to_string(1024 * kMiB) + "\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.current", std::to_string(600 * kMiB) + "\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.stat", StatV2(100 * kMiB)}},
                  (1024 - 500) * kMiB - kMemoryReserve},
        GaugeCase{"V2LimitOfACgroupAboveHolds",
                  {{"proc/meminfo", Meminfo(8192 * kMiB)},
                   {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                   {"sys/fs/cgroup/user.slice/memory.max", std::to_string(2048 * kMiB) + "\n"},
                   {"sys/fs/cgroup/user.slice/memory.current", std::to_string(1536 * kMiB) + "\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
                   {"sys/fs/cgroup/user.slice/app.scope/memory.current", std::to_string(100 * kMiB) + "\n"}},
                  512 * kMiB - kMemoryReserve},
        GaugeCase{"V2UsedPastTheLimitGivesNothing",
                  {{"proc/meminfo", Meminfo(8192 * kMiB)},
                   {"proc/self/cgroup", "0::/app.scope\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                   {"sys/fs/cgroup/app.scope/memory.max", std::to_string(512 * kMiB) + "\n"},
                   {"sys/fs/cgroup/app.scope/memory.current", std::to_string(600 * kMiB) + "\n"}},
                  0},
        GaugeCase{"V1MemoryHierarchyBesideAV2One",
                  {{"proc/meminfo", Meminfo(8192 * kMiB)},
                   {"proc/self/cgroup", "5:cpu,cpuacct:/grp\n4:memory:/grp/rec\n0::/grp\n"},
                   {"sys/fs/cgroup/unified/cgroup.controllers", ""},
                   {"sys/fs/cgroup/memory/memory.limit_in_bytes", kV1NoLimit},
                   {"sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(4096 * kMiB) + "\n"},
                   {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", kV1NoLimit},
                   {"sys/fs/cgroup/memory/grp/memory.usage_in_bytes", std::to_string(800 * kMiB) + "\n"},
                   {"sys/fs/cgroup/memory/grp/rec/memory.limit_in_bytes", std::to_string(1024 * kMiB) + "\n"},
                   {"sys/fs/cgroup/memory/grp/rec/memory.usage_in_bytes", std::to_string(700 * kMiB) + "\n"},
                   {"sys/fs/cgroup/memory/grp/rec/memory.stat", StatV1(5 * kMiB, 200 * kMiB)}},
                  (1024 - 500) * kMiB - kMemoryReserve},
        GaugeCase{"V1WithoutALimitLeavesItToRam",
                  {{"proc/meminfo", Meminfo(2048 * kMiB)},
                   {"proc/self/cgroup", "4:memory:/grp\n"},
                   {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", kV1NoLimit},
                   {"sys/fs/cgroup/memory/grp/memory.usage_in_bytes", std::to_string(4096 * kMiB) + "\n"}},
                  2048 * kMiB - kMemoryReserve}),
    [](const auto& info) { return std::string(info.param.name); });

// The gauge is built once but must read the files again on each Spare() call. It must not keep the
// figures from its first reading.
TEST_F(FixtureRoot, GaugeTakesTheFiguresOfTheMomentAtEachReading)
{
    const std::string limit = "sys/fs/cgroup/app.scope/memory.max";
    const std::string current = "sys/fs/cgroup/app.scope/memory.current";
    Lay({{"proc/meminfo", Meminfo(8192 * kMiB)},
         {"proc/self/cgroup", "0::/app.scope\n"},
         {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
         {limit, std::to_string(1024 * kMiB) + "\n"},
         {current, std::to_string(100 * kMiB) + "\n"}});
    const MemoryGauge gauge(root_.string());
    // 1024 MiB limit − 100 MiB current = 924 MiB. This is below the 8192 MiB of RAM.
    EXPECT_EQ(gauge.Spare(), 924 * kMiB - kMemoryReserve);
    // Only memory.current is rewritten; every other file stays as first laid.
    Lay({{current, std::to_string(700 * kMiB) + "\n"}});
    // 1024 − 700 = 324 MiB, less the reserve.
    EXPECT_EQ(gauge.Spare(), 324 * kMiB - kMemoryReserve);
    // With the limit lifted to max, RAM at 300 MiB becomes the tightest figure, which leaves 44
    // MiB after the 256 MiB reserve.
    Lay({{limit, "max\n"}, {"proc/meminfo", Meminfo(300 * kMiB)}});
    EXPECT_EQ(gauge.Spare(), 300 * kMiB - kMemoryReserve);
}

}  // namespace
