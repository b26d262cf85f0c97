// A take on a disk that loses its power: the program dies, the file system forgets all that was not
// synced, and the next start gives back all but at most the last second of the take.
#include "ForgetfulDisk.h"
#include "TakeFile.h"
#include "WaveImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using recorder::WaveHeaderRecord;
using recorder::WaveImage;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBytesPerSecond = 384000;
constexpr std::size_t kBlock = 3840;  // 10 ms, as the capture hands it over

// The sample byte at `offset` of every take here: a pattern that no shift of it repeats soon.
std::uint8_t SampleAt(std::uint64_t offset)
{
    return static_cast<std::uint8_t>((offset * 131 + (offset >> 8) + (offset >> 16) * 7) & 0xFF);
}

// Begins a take in its take file.
bool BeginTake(WaveImage& image)
{
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    return image.BeginImage(header) && image.FileBacked();
}

// What a take's child tells through shared memory: the sample bytes it had stored when it died.
struct Progress {
    std::atomic<std::uint64_t> stored{0};
};

enum class End { Dies, StopsThenDies, DiscardsThenDies };

struct CutCase {
    const char* name;
    std::chrono::milliseconds at;
    End end;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class PowerCut : public ::testing::TestWithParam<CutCase> {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "power-cut-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        const std::string why = disk_.Mount(dir_ + "/store", dir_ + "/mount");
        if (!why.empty()) {
            if (FuseRequired()) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        progress_ = new (shared) Progress;
    }
    void TearDown() override
    {
        if (progress_ != nullptr) {
            munmap(progress_, sizeof(Progress));
        }
        disk_.~ForgetfulDisk();
        new (&disk_) ForgetfulDisk;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    std::string Folder() const { return dir_ + "/mount/cache/pelvaro"; }

    // Records in a child at the capture's pace, 10 ms a block, for `length`, ends the take as `end`
    // says and dies by SIGKILL. What it stored is in progress_.
    void RecordAndDie(std::chrono::milliseconds length, End end)
    {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            WaveImage image(1u << 30, "", Folder());
            if (!BeginTake(image)) {
                _exit(3);
            }
            const std::uint64_t total = length.count() * kBytesPerSecond / 1000 / kBlock * kBlock;
            std::uint8_t block[kBlock];
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t at = 0; at < total; at += kBlock) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(at * 1000 / kBytesPerSecond));
                for (std::size_t i = 0; i < kBlock; ++i) {
                    block[i] = SampleAt(at + i);
                }
                if (!image.Write(block, kBlock)) {
                    _exit(4);
                }
                progress_->stored.store(at + kBlock);
            }
            if (end == End::StopsThenDies) {
                image.FinishImage();
            } else if (end == End::DiscardsThenDies) {
                image.Clear();
            }
            kill(getpid(), SIGKILL);
            _exit(5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    // The take files in the folder, by name.
    std::set<std::string> Takes() const
    {
        std::set<std::string> names;
        if (std::filesystem::exists(Folder())) {
            for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    std::string dir_;
    ForgetfulDisk disk_;
    Progress* progress_ = nullptr;
};

TEST_P(PowerCut, TheNextStartGivesBackAllButTheLastSecond)
{
    const CutCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(RecordAndDie(c.at, c.end));
    const std::uint64_t stored = progress_->stored.load();
    ASSERT_EQ(disk_.Cut(), "");

    WaveImage image(1u << 30, "", Folder());
    const auto take = image.TakeOverLeftTake();
    ASSERT_TRUE(take.has_value()) << "nothing given back of " << stored << " bytes";
    const std::uint64_t back = take->frames * 4;
    const double lost = static_cast<double>(stored - std::min(stored, back)) / kBytesPerSecond;
    std::cout << c.name << ": stored " << static_cast<double>(stored) / kBytesPerSecond << " s, given back "
              << static_cast<double>(back) / kBytesPerSecond << " s, lost " << lost << " s\n";
    EXPECT_LE(back, stored);
    EXPECT_LE(lost, 1.0);
    // What is given back is the take's sound, byte for byte, under a header that says so.
    ASSERT_EQ(image.Size(), 44 + back);
    std::uint32_t dataSize = 0;
    std::memcpy(&dataSize, image.Data() + 40, 4);
    EXPECT_EQ(dataSize, back);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < back; ++i) {
        wrong += image.Data()[44 + i] != SampleAt(i);
    }
    EXPECT_EQ(wrong, 0u) << "sample bytes differ from those recorded";
    image.Clear();
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCut,
                         ::testing::Values(CutCase{"TenSecondsIn", std::chrono::milliseconds(10000), End::Dies},
                                           CutCase{"ThreeSecondsIn", std::chrono::milliseconds(3300), End::Dies},
                                           CutCase{"RightAfterStop", std::chrono::milliseconds(5000),
                                                   End::StopsThenDies}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A take the user discarded stays gone, and one cut before the keeper first synced it leaves nothing
// that the start after refuses again and again.
class PowerCutLeavesNothing : public PowerCut {};

TEST_P(PowerCutLeavesNothing, AtTheNextStart)
{
    const CutCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(RecordAndDie(c.at, c.end));
    ASSERT_EQ(disk_.Cut(), "");
    {
        WaveImage image(1u << 30, "", Folder());
        EXPECT_FALSE(image.TakeOverLeftTake().has_value());
    }
    EXPECT_EQ(Takes(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutLeavesNothing,
                         ::testing::Values(CutCase{"DiscardedTake", std::chrono::milliseconds(2000),
                                                   End::DiscardsThenDies},
                                           CutCase{"BeforeTheFirstSync", std::chrono::milliseconds(0), End::Dies}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
