// A file mapping whose pages can no longer be read: the program lives, the loss is noted, and a take
// cut short by another program is never saved with zeros in place of its sound.
#include "MappingGuard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "WaveImage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using recorder::MappingGuard;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

Bytes Pattern(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1 + (i >> 12));
    return bytes;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Folder {
public:
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelvaro-guard-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A shared mapping of a file of `pages` pages of a pattern.
struct MappedFile {
    MappedFile(const std::string& path, std::size_t pages) : path(path), bytes(Pattern(pages * kPage))
    {
        WriteFile(path, bytes);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* mapped = fd < 0 ? MAP_FAILED : mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        data = mapped == MAP_FAILED ? nullptr : static_cast<volatile std::uint8_t*>(mapped);
    }
    ~MappedFile()
    {
        if (data != nullptr) munmap(const_cast<std::uint8_t*>(data), bytes.size());
        if (fd >= 0) close(fd);
    }
    // Reads every byte through the mapping.
    Bytes Read() const
    {
        Bytes read(bytes.size());
        for (std::size_t i = 0; i < read.size(); ++i) read[i] = data[i];
        return read;
    }

    std::string path;
    Bytes bytes;
    int fd = -1;
    volatile std::uint8_t* data = nullptr;
};

// How many losses the process's notice has counted since it was last read; 0 when it is not readable.
std::uint64_t TakeNotice()
{
    pollfd ready{MappingGuard::LossNotice(), POLLIN, 0};
    std::uint64_t count = 0;
    if (poll(&ready, 1, 0) == 1 && read(ready.fd, &count, sizeof count) != sizeof count) return 0;
    return count;
}

TEST(MappingGuard, PagesCutFromUnderAWatchedMappingReadAsZerosAndAreNoted)
{
    Folder folder;
    MappedFile file(folder.File("cut"), 4);
    ASSERT_NE(file.data, nullptr);
    MappingGuard guard;
    ASSERT_TRUE(guard.Watch(const_cast<std::uint8_t*>(file.data), file.bytes.size()));
    TakeNotice();
    EXPECT_EQ(file.Read(), file.bytes) << "a whole file reads as it is";
    EXPECT_EQ(guard.LostPages(), 0u);
    EXPECT_EQ(guard.FirstLost(), MappingGuard::kNoneLost);

    // Another program cuts the file to a page and a half: the last two pages are gone.
    ASSERT_EQ(truncate(file.path.c_str(), static_cast<off_t>(kPage + kPage / 2)), 0);
    Bytes expected = file.bytes;
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(kPage + kPage / 2), expected.end(), 0);
    EXPECT_EQ(file.Read(), expected) << "what the file still holds is read, the rest as zeros";
    EXPECT_EQ(guard.LostPages(), 2u);
    EXPECT_EQ(guard.FirstLost(), 2 * kPage);
    EXPECT_EQ(TakeNotice(), 2u) << "each loss is told on the notice";

    // A write into a lost page goes to the page of zeros put in its place, and reads back.
    file.data[3 * kPage + 5] = 0xA5;
    EXPECT_EQ(file.data[3 * kPage + 5], 0xA5);
    EXPECT_EQ(guard.LostPages(), 2u) << "a page is lost once";

    guard.Forget();
    EXPECT_EQ(guard.LostPages(), 0u);
    EXPECT_EQ(guard.FirstLost(), MappingGuard::kNoneLost);
}

// A SIGBUS that is not a watched page's ends the process as it did without the guard: by the signal, or
// through the handler that was there before (a sanitizer's, which reports and exits); never does the
// process go on to its own end.
bool EndedByTheSignal(int status)
{
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
enum class Foreign { FaultOutsideEveryRange, SentByAProgram, FaultAfterUnwatch };

class ForeignBusError : public ::testing::TestWithParam<Foreign> {};

TEST_P(ForeignBusError, EndsTheProcessWithTheSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Folder folder;
    const std::string path = folder.File("foreign");
    EXPECT_EXIT(
        {
            MappedFile file(path, 2);
            MappingGuard watched;
            Bytes elsewhere(4 * kPage);
            watched.Watch(elsewhere.data(), elsewhere.size());
            if (GetParam() == Foreign::FaultAfterUnwatch) {
                MappingGuard once;
                once.Watch(const_cast<std::uint8_t*>(file.data), file.bytes.size());
                once.Unwatch();
            }
            if (GetParam() == Foreign::SentByAProgram) {
                // Inside a watched range, but sent rather than raised by an access.
                sigqueue(getpid(), SIGBUS, sigval{});
                for (;;) pause();
            } else {
                truncate(path.c_str(), 0);
                (void)file.Read();
            }
            std::_Exit(0);
        },
        EndedByTheSignal, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignBusError,
                         ::testing::Values(Foreign::FaultOutsideEveryRange, Foreign::SentByAProgram,
                                           Foreign::FaultAfterUnwatch),
                         [](const ::testing::TestParamInfo<Foreign>& info) -> std::string {
                             switch (info.param) {
                                 case Foreign::FaultOutsideEveryRange: return "FaultOutsideEveryRange";
                                 case Foreign::SentByAProgram: return "SentByAProgram";
                                 case Foreign::FaultAfterUnwatch: return "FaultAfterUnwatch";
                             }
                             return "Unknown";
                         });

// A take given back at the start, then cut by another program: before or while it is saved, or only
// its spare room behind the sound.
struct CutCase {
    const char* name;
    std::uint64_t cutTo;  // bytes left in the take file; kImageEnd: all of the image
    bool whileSaving;
    bool saved;
};
constexpr std::uint64_t kImageEnd = ~std::uint64_t{0};

class CutTakeFile : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTakeFile, IsNeverSavedWithZerosAndLeavesTheTargetAsItWas)
{
    const CutCase& c = GetParam();
    Folder takes;
    Folder saves;
    ASSERT_FALSE(takes.Path().empty());
    ASSERT_FALSE(saves.Path().empty());
    // 12 MiB of sound, more than one chunk of a save, and spare room behind it as a killed take leaves.
    const std::uint32_t dataBytes = 12u << 20;
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    header.dataSize = dataBytes;
    header.riffSize = 36 + dataBytes;
    Bytes left = Pattern(sizeof header + dataBytes);
    std::memcpy(left.data(), &header, sizeof header);
    const Bytes image(left);
    left.resize(left.size() + (1u << 20));
    const std::string takePath = takes.File("take-1700000000000-00000001.wav");
    WriteFile(takePath, left);

    recorder::WaveImage taken(recorder::kMaxImageBytes, "", takes.Path());
    ASSERT_TRUE(taken.TakeOverLeftTake().has_value());
    ASSERT_EQ(taken.Size(), image.size());
    const off_t cutTo = static_cast<off_t>(c.cutTo == kImageEnd ? image.size() : c.cutTo);

    const std::string target = saves.File("alt.wav");
    const Bytes old = Pattern(1000);
    WriteFile(target, old);
    if (!c.whileSaving) {
        ASSERT_EQ(truncate(takePath.c_str(), cutTo), 0);
    }
    bool cut = false;
    const recorder::SaveResult result = taken.SaveToFile(target, [&](std::uint64_t written, std::uint64_t) {
        if (c.whileSaving && written > 0 && !cut) cut = truncate(takePath.c_str(), cutTo) == 0;
        return true;
    });
    EXPECT_EQ(cut, c.whileSaving);

    EXPECT_EQ(result.ok, c.saved) << result.error;
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.unreadable, !c.saved);
    EXPECT_EQ(ReadFile(target), c.saved ? image : old) << "a failed save leaves the target as it was";
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(saves.Path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
    EXPECT_EQ(taken.PagesLost(), !c.saved);
    EXPECT_EQ(taken.Fault(), c.saved ? recorder::StorageFault::None : recorder::StorageFault::FileCut);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutTakeFile,
    ::testing::Values(CutCase{"ToNothingBeforeTheSave", 0, false, false},
                      CutCase{"ToHalfWhileItIsSaved", 6u << 20, true, false},
                      CutCase{"OnlyItsSpareRoom", kImageEnd, true, true}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
