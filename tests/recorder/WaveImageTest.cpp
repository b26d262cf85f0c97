// The WAV image buffer: header bytes, sizes, growth to the limit, memory given back, and saving.
#include "WaveImage.h"
#include "TakeFileBacking.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sched.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using recorder::kHeaderBytes;
using recorder::WaveHeaderRecord;
using recorder::WaveImage;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStartHeader[44] = {
    'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    16, 0, 0, 0,                // format chunk size
    1, 0, 2, 0,                 // PCM, 2 channels
    0x00, 0x77, 0x01, 0x00,     // 96000 frames/s
    0x00, 0xDC, 0x05, 0x00,     // 384000 bytes/s
    4, 0, 16, 0,                // 4 bytes per frame, 16 bits
    'd', 'a', 't', 'a', 0, 0, 0, 0,
};

constexpr std::size_t kBlock = 3840;  // 10 ms of audio

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + (i >> 8) + seed) & 0xFF);
    }
    return bytes;
}

Bytes ImageBytes(const WaveImage& image)
{
    return Bytes(image.Data(), image.Data() + image.Size());
}

std::uint32_t Field32(const Bytes& bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The header a finished image of `samples` sample bytes must carry.
Bytes FinishedHeader(std::uint32_t samples)
{
    Bytes header(std::begin(kStartHeader), std::end(kStartHeader));
    const std::uint32_t riff = 36 + samples;
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
        header[40 + i] = static_cast<std::uint8_t>(samples >> (8 * i));
    }
    return header;
}

std::uint32_t FieldAt(const std::uint8_t* image, std::size_t offset)
{
    std::uint32_t value;
    std::memcpy(&value, image + offset, 4);
    return value;
}

// Begins an image and appends `samples` in pieces of at most `block` bytes.
void AppendImage(WaveImage& image, const Bytes& samples, std::size_t block)
{
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(image.BeginImage(header));
    for (std::size_t at = 0; at < samples.size(); at += block) {
        ASSERT_TRUE(image.Write(samples.data() + at, std::min(block, samples.size() - at)));
    }
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The image a take file holds: the file from the image's place on, where its head is a WAV file's
// (RIFF telling the file's size as the image's data size gives it, the JUNK chunk that keeps room for
// RF64, the JUNK chunk over the image's first 12 bytes); empty where the head is not so.
Bytes TakeFileImage(const std::string& path)
{
    const Bytes file = ReadFile(path);
    const std::uint64_t at = recorder::ImageAt();
    if (file.size() < at + 44) {
        return {};
    }
    std::uint32_t dataSize = 0;
    std::memcpy(&dataSize, file.data() + at + 40, 4);
    Bytes head(at, 0);
    const recorder::Ds64Head riff = recorder::MakeDs64Head(at + 44 + dataSize - 8, dataSize, false);
    std::memcpy(head.data(), &riff, sizeof riff);
    const std::uint32_t junk = static_cast<std::uint32_t>(at - 44);
    std::memcpy(head.data() + 48, "JUNK", 4);
    std::memcpy(head.data() + 52, &junk, 4);
    if (!std::equal(head.begin(), head.begin() + 56, file.begin()) ||
        !std::equal(file.begin() + 56, file.begin() + static_cast<long>(at), head.begin() + 56)) {
        return {};
    }
    return Bytes(file.begin() + static_cast<long>(at), file.end());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string Quoted(const std::string& path, int error)
{
    return "\"" + path + "\": " + std::strerror(error);
}

// Runs `body` in a forked child, so process limits set there stay there; answers what the body
// answered ("" means every check held) or how the child ended.
std::string RunInChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string answer = body();
        const ssize_t written = write(fds[1], answer.data(), answer.size());
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string answer;
    char chunk[256];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally, status " + std::to_string(status);
    }
    return answer;
}

// A size field of /proc/self/status ("VmData", "VmSize"), in bytes.
std::uint64_t StatusBytes(const std::string& field)
{
    std::uint64_t kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        const std::string format = field + ": %lu kB";
        char line[256];
        unsigned long value = 0;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, format.c_str(), &value) == 1) {
                kib = value;
            }
        }
        std::fclose(status);
    }
    return kib << 10;
}

// The private writable memory of this process, which RLIMIT_DATA bounds.
std::uint64_t DataBytes()
{
    return StatusBytes("VmData");
}

// The address space this process has mapped, which RLIMIT_AS bounds.
std::uint64_t MappedBytes()
{
    return StatusBytes("VmSize");
}

// Pages of [address, address + length) that are resident in memory.
std::size_t ResidentPages(const std::uint8_t* address, std::size_t length)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((length + page - 1) / page);
    if (mincore(const_cast<std::uint8_t*>(address), length, resident.data()) != 0) {
        ADD_FAILURE() << "mincore: " << std::strerror(errno);
        return 0;
    }
    return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                  [](unsigned char flag) { return (flag & 1) != 0; }));
}

class WaveImageFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wave-image-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    std::string In(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST(WaveHeader, EveryFieldHoldsItsStartValue)
{
    WaveHeaderRecord header;
    std::memset(&header, 0xFF, sizeof header);
    recorder::FillWaveHeader(header);
    EXPECT_EQ(0, std::memcmp(&header, kStartHeader, sizeof kStartHeader));
}

TEST(WaveImage, FinishPatchesBothSizes)
{
    struct Case {
        std::size_t samples;
        std::size_t block;
    };
    const Case cases[] = {
        {0, kBlock},             // stopped before the first block
        {4, 4},                  // one frame
        {3, 3},                  // odd sizes are stored as given
        {1001, 7},
        {3 * kBlock, kBlock},
        {(17u << 20) + 2, kBlock},  // grows through several commits of memory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sample bytes " + std::to_string(c.samples));
        WaveImage image;
        const Bytes samples = Pattern(c.samples, 5);
        AppendImage(image, samples, c.block);
        EXPECT_EQ(image.Position(), kHeaderBytes + c.samples);
        // While the image grows, the header keeps its start values.
        EXPECT_EQ(0, std::memcmp(image.Data(), kStartHeader, sizeof kStartHeader));

        image.FinishImage();
        EXPECT_EQ(image.Size(), kHeaderBytes + c.samples);
        EXPECT_EQ(image.Position(), 0u);
        EXPECT_TRUE(image.HasData());
        Bytes expected = FinishedHeader(static_cast<std::uint32_t>(c.samples));
        expected.insert(expected.end(), samples.begin(), samples.end());
        EXPECT_TRUE(ImageBytes(image) == expected);
    }
}

TEST(WaveImage, BeginNeedsAnEmptyImage)
{
    WaveImage image;
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(image.BeginImage(header));
    const Bytes before = ImageBytes(image);
    EXPECT_FALSE(image.BeginImage(header));
    EXPECT_TRUE(ImageBytes(image) == before);
}

TEST(WaveImage, WritesStopAtTheLimitAndKeepTheImage)
{
    const std::uint64_t limits[] = {
        kHeaderBytes + 2 * kBlock + 100,   // inside the first page of memory
        kHeaderBytes + (9u << 20) + 7,     // past the first commit of memory, not on a page boundary
    };
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        WaveImage image(limit);
        ASSERT_EQ(image.Limit(), limit);
        const std::uint64_t fits = (limit - kHeaderBytes) / kBlock;
        const Bytes samples = Pattern(static_cast<std::size_t>(fits * kBlock), 9);
        AppendImage(image, samples, kBlock);

        const Bytes block = Pattern(kBlock, 77);
        const Bytes before = ImageBytes(image);
        EXPECT_FALSE(image.Write(block.data(), block.size()));
        EXPECT_EQ(image.Size(), kHeaderBytes + fits * kBlock);
        EXPECT_EQ(image.Position(), image.Size());
        EXPECT_TRUE(ImageBytes(image) == before);

        // The rest still fits exactly; then nothing more does.
        const std::uint64_t room = image.Room();
        ASSERT_LT(room, kBlock);
        EXPECT_TRUE(image.Write(block.data(), static_cast<std::size_t>(room)));
        EXPECT_EQ(image.Size(), limit);
        EXPECT_EQ(image.Room(), 0u);
        EXPECT_FALSE(image.Write(block.data(), 1));
        EXPECT_EQ(image.Size(), limit);

        image.FinishImage();
        const Bytes finished = ImageBytes(image);
        EXPECT_EQ(Field32(finished, 4), limit - 8);
        EXPECT_EQ(Field32(finished, 40), limit - kHeaderBytes);
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), finished.begin() + kHeaderBytes));
    }
}

TEST(WaveImage, WriteFarBeyondTheEndIsRefused)
{
    WaveImage image(1u << 20);
    const Bytes block = Pattern(16, 1);
    image.SetPosition(UINT64_MAX - 4);  // position + length wraps around
    EXPECT_FALSE(image.Write(block.data(), block.size()));
    EXPECT_EQ(image.Size(), 0u);
}

TEST(WaveImage, LargestImageFitsTheSizeFieldsAndAFat32File)
{
    EXPECT_EQ(recorder::kMaxImageBytes, 4294967292u);
    WaveImage image;
    if (image.Limit() != recorder::kMaxImageBytes) {
        GTEST_SKIP() << "the system granted only " << image.Limit() << " bytes of address space";
    }
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(image.BeginImage(header));
    // Only the last two frames are written; the bytes before them are never touched and cost no memory.
    const Bytes frames = Pattern(8, 30);
    image.SetPosition(recorder::kMaxImageBytes - 8);
    ASSERT_TRUE(image.Write(frames.data(), frames.size()));
    EXPECT_EQ(image.Room(), 0u);
    EXPECT_FALSE(image.Write(frames.data(), 4)) << "not one frame more";

    image.FinishImage();
    EXPECT_EQ(image.Size(), 4294967292u);
    EXPECT_EQ(FieldAt(image.Data(), 4), 4294967284u);
    EXPECT_EQ(FieldAt(image.Data(), 40), 4294967248u);
    EXPECT_EQ(std::memcmp(image.Data() + image.Size() - 8, frames.data(), 8), 0);
    image.Clear();
}

TEST(WaveImage, ReserveTakesWhatAnAddressSpaceLimitGrants)
{
    struct Case {
        const char* what;
        std::uint64_t spare;  // address space left below the limit
        bool records;
    };
    const Case cases[] = {
        {"room for some minutes", 512ull << 20, true},
        {"less than the floor", recorder::kReserveHeadroom + recorder::kReserveFloor - (16u << 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = RunInChild([&c] {
            rlimit space{};
            getrlimit(RLIMIT_AS, &space);
            space.rlim_cur = MappedBytes() + c.spare;
            if (setrlimit(RLIMIT_AS, &space) != 0) {
                return std::string("setrlimit: ") + std::strerror(errno);
            }
            WaveImage image;
            WaveHeaderRecord header;
            recorder::FillWaveHeader(header);
            if (!c.records) {
                if (image.Limit() != 0 || image.BeginImage(header)) {
                    return "took " + std::to_string(image.Limit()) + " bytes below the floor";
                }
                return std::string();
            }
            const std::uint64_t limit = image.Limit();
            const std::uint64_t most = c.spare - recorder::kReserveHeadroom;
            if (limit > most || limit + (8u << 20) < most || (limit - kHeaderBytes) % recorder::kFrameBytes != 0) {
                return "limit " + std::to_string(limit) + " for " + std::to_string(most) + " bytes granted";
            }
            // The rest of the program still has room for a thread and heap memory.
            void* heap = std::malloc(64u << 20);
            std::free(heap);
            bool ran = false;
            std::thread([&ran] { ran = true; }).join();
            if (heap == nullptr || !ran) {
                return std::string("nothing left for the rest of the program");
            }
            // Recording ends at the limit with a valid image.
            const Bytes block = Pattern(kBlock, 12);
            if (!image.BeginImage(header)) {
                return std::string("BeginImage failed");
            }
            while (image.Write(block.data(), block.size())) {
            }
            const std::uint64_t room = image.Room();
            if (room >= kBlock || !image.Write(block.data(), static_cast<std::size_t>(room))) {
                return "the last " + std::to_string(room) + " bytes did not fit";
            }
            image.FinishImage();
            if (image.Size() != limit || FieldAt(image.Data(), 4) != limit - 8 ||
                FieldAt(image.Data(), 40) != limit - kHeaderBytes) {
                return "size " + std::to_string(image.Size()) + ", fields " +
                       std::to_string(FieldAt(image.Data(), 4)) + " " + std::to_string(FieldAt(image.Data(), 40));
            }
            return std::string();
        });
        EXPECT_EQ(answer, "");
    }
}

TEST(WaveImage, MemoryRefusedStoresNothing)
{
    // RLIMIT_DATA bounds the private writable memory of a process, so committing more is refused
    // the way a full machine refuses it.
    const std::string answer = RunInChild([] {
        WaveImage image(1u << 30);
        const Bytes block = Pattern(kBlock, 3);
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        if (!image.BeginImage(header)) {
            return std::string("BeginImage failed");
        }
        rlimit saved{};
        getrlimit(RLIMIT_DATA, &saved);
        rlimit tight = saved;
        // Room for some commit steps and a half, so the last step asked for is refused.
        tight.rlim_cur = DataBytes() + (24u << 20) + (3u << 19);
        setrlimit(RLIMIT_DATA, &tight);

        std::uint64_t stored = 0;
        bool refused = false;
        std::uint64_t sizeBefore = 0;
        while (image.Room() >= kBlock) {
            sizeBefore = image.Size();
            if (!image.Write(block.data(), block.size())) {
                refused = true;
                break;
            }
            ++stored;
        }
        setrlimit(RLIMIT_DATA, &saved);

        if (!refused) {
            return std::string("skip: the data limit did not bite");
        }
        if (image.Size() != sizeBefore || image.Position() != sizeBefore ||
            sizeBefore != kHeaderBytes + stored * kBlock) {
            return "size " + std::to_string(image.Size()) + " after the refused write, expected " +
                   std::to_string(kHeaderBytes + stored * kBlock);
        }
        // The image takes what memory the system grants, not only whole commit steps of it.
        const std::uint64_t unused = tight.rlim_cur - DataBytes();
        if (unused > (1u << 20)) {
            return "stopped " + std::to_string(unused) + " bytes short of the memory granted";
        }
        if (std::memcmp(image.Data(), kStartHeader, sizeof kStartHeader) != 0) {
            return std::string("header damaged");
        }
        for (std::uint64_t i = 0; i < stored; ++i) {
            if (std::memcmp(image.Data() + kHeaderBytes + i * kBlock, block.data(), kBlock) != 0) {
                return "block " + std::to_string(i) + " damaged";
            }
        }
        // With the memory back, the same image grows again.
        if (!image.Write(block.data(), block.size())) {
            return std::string("write refused after the limit was lifted");
        }
        return std::string();
    });
    if (answer.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << answer;
    }
    EXPECT_EQ(answer, "");
}

// Writes blocks until the image refuses one; answers how many it took.
std::uint64_t GrowUntilRefused(WaveImage& image, const Bytes& block)
{
    std::uint64_t stored = 0;
    while (image.Room() >= block.size() && image.Write(block.data(), block.size())) {
        ++stored;
    }
    return stored;
}

// "" when the image holds the start header and `stored` copies of `block`, else what is wrong.
std::string HoldsHeaderAnd(const WaveImage& image, const Bytes& block, std::uint64_t stored)
{
    if (image.Size() != kHeaderBytes + stored * block.size() || image.Position() != image.Size()) {
        return "size " + std::to_string(image.Size()) + " for " + std::to_string(stored) + " blocks";
    }
    if (std::memcmp(image.Data(), kStartHeader, sizeof kStartHeader) != 0) {
        return "header damaged";
    }
    for (std::uint64_t i = 0; i < stored; ++i) {
        if (std::memcmp(image.Data() + kHeaderBytes + i * block.size(), block.data(), block.size()) != 0) {
            return "block " + std::to_string(i) + " damaged";
        }
    }
    return {};
}

TEST_F(WaveImageFiles, GrowthIsRefusedWhenTheMemoryFiguresLeaveNoRoom)
{
    // The test folder stands for the system's root; only its /proc/meminfo is read.
    ASSERT_EQ(mkdir(In("proc").c_str(), 0755), 0);
    const auto available = [this](std::uint64_t bytes) {
        std::ofstream(In("proc/meminfo"), std::ios::trunc)
            << "MemTotal: 4000000 kB\nMemAvailable: " << (bytes >> 10) << " kB\n";
    };
    available(4ull << 30);
    WaveImage image(1u << 30, dir_);
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(image.BeginImage(header));
    const Bytes block = Pattern(kBlock, 40);
    ASSERT_TRUE(image.Write(block.data(), block.size()));

    // Less than the reserve is left: what is already taken still fills, the next growth is refused.
    available(recorder::kMemoryReserve - (1u << 20));
    const std::uint64_t stored = 1 + GrowUntilRefused(image, block);
    EXPECT_EQ(HoldsHeaderAnd(image, block, stored), "");
    EXPECT_GE(image.Room(), kBlock) << "refused for memory, not at the limit";
    EXPECT_LT(image.Size(), 64u << 20);

    // With memory back, the same image grows again.
    available(4ull << 30);
    EXPECT_TRUE(image.Write(block.data(), block.size()));
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Why a memory cgroup for a test could not be had.
struct CgroupProblem {
    std::string why;  // empty when it was made
    // The hierarchy is there (mounted, with this process's own cgroup in it) and refused: a machine
    // set up to run the suite must allow it. Otherwise there is none to make one in (a chroot or a
    // container without the cgroup file systems).
    bool refused = false;
};

// The one rule for the tests that need a memory cgroup: skipped with the reason where none can be
// made; failed under CI=true where the hierarchy is there but refuses. Where it cannot go on, the
// test ends there.
#define PELVARO_NEED_CGROUP(problem)                                                                   \
    do {                                                                                               \
        const CgroupProblem& got = (problem);                                                          \
        if (got.why.empty()) break;                                                                    \
        const char* ci = std::getenv("CI");                                                            \
        if (got.refused && ci != nullptr && std::string(ci) == "true") FAIL() << got.why;              \
        GTEST_SKIP() << got.why;                                                                       \
    } while (false)

// A memory cgroup below this process's own, with a limit, removed again when this goes.
class LimitedCgroup {
public:
    CgroupProblem Make(std::uint64_t limit)
    {
        std::ifstream cgroups("/proc/self/cgroup");
        std::string line;
        std::string base;
        std::string limitFile;
        while (std::getline(cgroups, line)) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (controllers == "memory" || controllers.find("memory,") == 0 ||
                controllers.find(",memory") != std::string::npos) {
                base = "/sys/fs/cgroup/memory" + path;
                limitFile = "memory.limit_in_bytes";
                break;
            }
            if (controllers.empty() && access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
                base = "/sys/fs/cgroup" + path;
                limitFile = "memory.max";
            }
        }
        if (base.empty()) {
            return {"no memory cgroup for this process", false};
        }
        // The process's own cgroup is listed, but its file system may not be mounted here.
        struct stat own {};
        if (stat(base.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) {
            return {"no cgroup hierarchy mounted at " + base + ": " + std::strerror(errno), false};
        }
        const std::string folder = base + "/pelvaro-test-" + std::to_string(getpid());
        if (mkdir(folder.c_str(), 0755) != 0) {
            return {"cannot make a cgroup in " + base + ": " + std::strerror(errno), true};
        }
        folder_ = folder;
        std::ofstream(folder + "/" + limitFile) << limit;
        std::ifstream check(folder + "/" + limitFile);
        std::uint64_t set = 0;
        if (!(check >> set) || set != limit) {
            return {"cannot set " + limitFile + " in " + folder, true};
        }
        return {};
    }
    // Moves the calling process into the cgroup.
    bool Join() const
    {
        std::ofstream procs(folder_ + "/cgroup.procs");
        procs << getpid() << std::flush;
        return procs.good();
    }
    ~LimitedCgroup()
    {
        if (!folder_.empty()) {
            rmdir(folder_.c_str());
        }
    }

private:
    std::string folder_;
};

TEST(WaveImage, InAMemoryLimitedCgroupRecordingEndsBeforeTheLimitAndKeepsItsImage)
{
    // Without the check the child would be killed at the limit (there is no swap to go to, or it is
    // slow): the image is larger than the limit allows.
    constexpr std::uint64_t kLimit = 640u << 20;
    LimitedCgroup cgroup;
    PELVARO_NEED_CGROUP(cgroup.Make(kLimit));
    const std::string answer = RunInChild([&cgroup] {
        if (!cgroup.Join()) {
            return std::string("could not join the cgroup");
        }
        WaveImage image(1u << 30);
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        if (!image.BeginImage(header)) {
            return std::string("BeginImage failed");
        }
        const Bytes block = Pattern(kBlock, 41);
        const std::uint64_t stored = GrowUntilRefused(image, block);
        if (image.Room() < kBlock) {
            return std::string("grew to its own limit: the cgroup's was not seen");
        }
        // It ends close to the limit, with the reserve left over; the rest of this child is small, except
        // under the thread sanitizer, whose shadow of the image is charged to the cgroup as well.
        const std::uint64_t rest = kThreadSanitizer ? kLimit - recorder::kMemoryReserve - (8u << 20) : 64u << 20;
        if (image.Size() + recorder::kMemoryReserve > kLimit || image.Size() + recorder::kMemoryReserve + rest < kLimit) {
            return "ended at " + std::to_string(image.Size() >> 20) + " MiB for a limit of " +
                   std::to_string(kLimit >> 20) + " MiB";
        }
        const std::string held = HoldsHeaderAnd(image, block, stored);
        if (!held.empty()) {
            return held;
        }
        image.FinishImage();
        if (FieldAt(image.Data(), 40) != stored * kBlock) {
            return std::string("data size not patched");
        }
        return std::string();
    });
    EXPECT_EQ(answer, "");
}

TEST(WaveImage, ClearGivesTheMemoryBack)
{
    WaveImage image;
    AppendImage(image, Pattern(16u << 20, 2), kBlock);
    const std::uint8_t* address = image.Data();
    const auto length = static_cast<std::size_t>(image.Size());
    EXPECT_GT(ResidentPages(address, length), 0u);

    image.Clear();
    EXPECT_FALSE(image.HasData());
    EXPECT_EQ(image.Size(), 0u);
    EXPECT_EQ(image.Position(), 0u);
    EXPECT_EQ(image.Data(), address);
    EXPECT_EQ(ResidentPages(address, length), 0u);
}

TEST(WaveImage, SecondImageHoldsNoByteOfTheFirst)
{
    WaveImage image;
    AppendImage(image, Pattern(1u << 20, 11), kBlock);
    image.FinishImage();
    image.Clear();

    const Bytes samples = Pattern(8, 200);
    AppendImage(image, samples, kBlock);
    Bytes expected(std::begin(kStartHeader), std::end(kStartHeader));
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_TRUE(ImageBytes(image) == expected);

    // Bytes skipped over by a write past the end read as silence, not as the old recording.
    const std::uint64_t far = 100000;
    image.SetPosition(far);
    ASSERT_TRUE(image.Write(samples.data(), 4));
    const Bytes grown = ImageBytes(image);
    EXPECT_TRUE(std::all_of(grown.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            grown.begin() + static_cast<std::ptrdiff_t>(far),
                            [](std::uint8_t byte) { return byte == 0; }));
}

TEST_F(WaveImageFiles, SavingTwiceGivesIdenticalFilesAndMovesNothing)
{
    WaveImage image;
    AppendImage(image, Pattern(100003, 4), kBlock);
    image.FinishImage();
    image.SetPosition(123);
    const Bytes before = ImageBytes(image);
    const std::uint8_t* address = image.Data();

    const mode_t oldMask = umask(027);
    const recorder::SaveResult first = image.SaveToFile(In("a.wav"));
    const recorder::SaveResult second = image.SaveToFile(In("b.wav"));
    umask(oldMask);
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(first.error, "");
    EXPECT_TRUE(ReadFile(In("a.wav")) == before);
    EXPECT_TRUE(ReadFile(In("b.wav")) == before);
    EXPECT_EQ(image.Position(), 123u);
    EXPECT_EQ(image.Data(), address);
    EXPECT_TRUE(ImageBytes(image) == before);

    // A new file gets the mode the umask leaves; a replaced file keeps its own.
    struct stat info {};
    ASSERT_EQ(stat(In("a.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(chmod(In("a.wav").c_str(), 0604), 0);
    WriteFile(In("a.wav"), Pattern(10, 0));
    const recorder::SaveResult again = image.SaveToFile(In("a.wav"));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(ReadFile(In("a.wav")) == before);
    ASSERT_EQ(stat(In("a.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);

    EXPECT_EQ(Entries(dir_), (std::set<std::string>{"a.wav", "b.wav"}));
}

TEST_F(WaveImageFiles, SavingThroughALinkReplacesTheFileItNames)
{
    WaveImage image;
    AppendImage(image, Pattern(400, 6), kBlock);
    image.FinishImage();
    ASSERT_EQ(mkdir(In("other").c_str(), 0755), 0);

    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> links;  // name in the folder -> what it holds
        std::string named;  // the file the links end in, below the folder; "" for a loop
        bool existed;
    };
    const std::vector<Case> cases = {
        {"link beside its file", {{"link.wav", "real.wav"}}, "real.wav", true},
        {"link into another folder", {{"link.wav", In("other/real.wav")}}, "other/real.wav", true},
        {"link to a file not there yet", {{"link.wav", "other/new.wav"}}, "other/new.wav", false},
        {"link to a link", {{"link.wav", "other/middle.wav"}, {"other/middle.wav", "real.wav"}}, "other/real.wav", true},
        {"links in a loop", {{"link.wav", "loop.wav"}, {"loop.wav", "link.wav"}}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, target] : c.links) {
            ASSERT_EQ(symlink(target.c_str(), In(name).c_str()), 0) << name;
        }
        if (c.existed) {
            WriteFile(In(c.named), Pattern(10, 0));
        }
        const std::set<std::string> entries = Entries(dir_);
        const std::set<std::string> others = Entries(In("other"));

        const recorder::SaveResult result = image.SaveToFile(In("link.wav"));
        if (c.named.empty()) {
            EXPECT_EQ(result.error, Quoted(In("link.wav"), ELOOP));
        } else {
            ASSERT_TRUE(result.ok) << result.error;
            EXPECT_TRUE(ReadFile(In(c.named)) == ImageBytes(image));
        }
        for (const auto& [name, target] : c.links) {
            char held[4096] = {};
            EXPECT_EQ(readlink(In(name).c_str(), held, sizeof held - 1), static_cast<ssize_t>(target.size())) << name;
            EXPECT_EQ(std::string(held), target) << "the link stays as it was";
        }
        // Nothing else appears: the new file is written beside the one it replaces.
        EXPECT_EQ(Entries(dir_), entries);
        std::set<std::string> expected = others;
        if (!c.named.empty() && !c.existed) {
            expected.insert(std::filesystem::path(c.named).filename().string());
        }
        EXPECT_EQ(Entries(In("other")), expected);

        for (const auto& [name, target] : c.links) {
            unlink(In(name).c_str());
        }
        if (!c.named.empty()) {
            unlink(In(c.named).c_str());
        }
    }
}

TEST_F(WaveImageFiles, FailedSavesLeaveEverythingAsItWas)
{
    WaveImage image;
    AppendImage(image, Pattern(4096, 8), kBlock);
    image.FinishImage();
    image.SetPosition(7);
    const Bytes before = ImageBytes(image);

    ASSERT_EQ(mkdir(In("folder").c_str(), 0755), 0);
    WriteFile(In("folder/inside.wav"), Pattern(10, 1));
    WriteFile(In("plain.wav"), Pattern(20, 2));

    struct Case {
        std::string what;
        std::string path;
        int error;  // 0: whatever reason the system gives
    };
    std::vector<Case> cases = {
        {"missing folder", In("missing/take.wav"), ENOENT},
        {"folder in place of the file", In("folder"), EISDIR},
        {"file in place of the folder", In("plain.wav/take.wav"), ENOTDIR},
    };
    // Root may write into any ordinary folder; sysfs refuses new files even to root.
    struct stat sys {};
    if (stat("/sys", &sys) == 0 && S_ISDIR(sys.st_mode)) {
        cases.push_back({"unwritable folder", "/sys/wave-image-take.wav", 0});
    }

    const std::set<std::string> entries = Entries(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const recorder::SaveResult result = image.SaveToFile(c.path);
        EXPECT_FALSE(result.ok);
        if (c.error != 0) {
            EXPECT_EQ(result.error, Quoted(c.path, c.error));
        } else {
            EXPECT_EQ(result.error.rfind("\"" + c.path + "\": ", 0), 0u) << result.error;
            EXPECT_GT(result.error.size(), c.path.size() + 4);
            EXPECT_NE(access(c.path.c_str(), F_OK), 0);
        }
        EXPECT_TRUE(ImageBytes(image) == before);
        EXPECT_EQ(image.Position(), 7u);
        EXPECT_EQ(Entries(dir_), entries);
    }
    EXPECT_TRUE(ReadFile(In("folder/inside.wav")) == Pattern(10, 1));
    EXPECT_TRUE(ReadFile(In("plain.wav")) == Pattern(20, 2));

    const recorder::SaveResult good = image.SaveToFile(In("good.wav"));
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_TRUE(ReadFile(In("good.wav")) == before);
}

// Where a save is made: a plain folder, a FUSE mount that refuses mode changes as FAT and exFAT
// sticks do, or one whose disk fails while the kernel flushes the file.
enum class Place { Folder, ChmodDenied, FatImage, FailingDisk };
// The failing disk fails from an offset on, or only once, for a stretch that the save has waited for
// before its final fsync: that error is reported once, by whichever call waits first.
enum class Fault { None, FileSizeLimit, CancelMidway, WriteBackFailsFrom, WriteBackFailsOnce, FsyncFails };

struct SaveCase {
    const char* name;
    Place place;
    Fault fault;
};

std::string Quote(const std::string& text)
{
    return "'" + text + "'";
}

bool HaveCommand(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Where the machine offers FUSE, CI must show that a FUSE case ran.
bool FuseRequired()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true" && access("/dev/fuse", F_OK) == 0;
}

// Whether files in `folder` can be made unnamed (O_TMPFILE).
bool UnnamedFilesWork(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

// Where the failing disk fails: from the middle of the first chunk of a save, and where it fails once,
// up to the end of that chunk.
constexpr long long kFailingFrom = 4 << 20;
constexpr long long kFailingOnceTo = 8 << 20;

// A FUSE file system mounted on a folder for as long as this lives.
class FuseMount {
public:
    // Mounts `place` on `point`, using `store` for what lies beneath, failing as `fault` says; answers
    // why not, or "".
    std::string Make(Place place, const std::string& store, const std::string& point, Fault fault = Fault::None)
    {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            return "/dev/fuse is not usable: " + std::string(std::strerror(errno));
        }
        std::string command;
        if (place == Place::FailingDisk) {
#ifdef PELVARO_FAILING_DISK_FS
            if (mkdir(store.c_str(), 0755) != 0) {
                return "mkdir: " + std::string(std::strerror(errno));
            }
            const bool fails = fault == Fault::WriteBackFailsFrom || fault == Fault::WriteBackFailsOnce;
            command = std::string(PELVARO_FAILING_DISK_FS) + " " + Quote(store) + " " +
                      std::to_string(fails ? kFailingFrom : -1) + " " +
                      std::to_string(fault == Fault::WriteBackFailsOnce ? kFailingOnceTo : -1) +
                      (fault == Fault::FsyncFails ? " 1 " : " 0 ") + Quote(point) + " -s";
#else
            return "the failing disk was not built: libfuse3 (libfuse3-dev) was not found";
#endif
        } else if (place == Place::ChmodDenied) {
            if (!HaveCommand("bindfs")) {
                return "bindfs is not installed";
            }
            if (mkdir(store.c_str(), 0755) != 0) {
                return "mkdir: " + std::string(std::strerror(errno));
            }
            command = "bindfs --chmod-deny " + Quote(store) + " " + Quote(point);
        } else {
            if (!HaveCommand("fusefat") || !HaveCommand("mkfs.vfat")) {
                return "fusefat or mkfs.vfat (dosfstools) is not installed";
            }
            // 64 MiB: room for the old file, the new one and the temporary file beside it.
            command = "mkfs.vfat -C " + Quote(store) + " 65536 >/dev/null && fusefat -o rw+ " + Quote(store) +
                      " " + Quote(point);
        }
        if (mkdir(point.c_str(), 0755) != 0) {
            return "mkdir: " + std::string(std::strerror(errno));
        }
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            return "could not mount: " + command;
        }
        point_ = point;
        struct stat inside {};
        struct stat outside {};
        if (stat(point.c_str(), &inside) != 0 || stat((point + "/..").c_str(), &outside) != 0 ||
            inside.st_dev == outside.st_dev) {
            return "nothing is mounted after " + command;
        }
        return {};
    }
    ~FuseMount()
    {
        if (!point_.empty()) {
            const std::string point = Quote(point_);
            std::system(("fusermount -u " + point + " 2>/dev/null || fusermount3 -u " + point +
                         " 2>/dev/null || umount -l " + point + " 2>/dev/null")
                            .c_str());
        }
    }

private:
    std::string point_;
};

// The test folder for Place::Folder, else a FUSE mount of `place` made on `mount` inside it, failing as
// `fault` says; `why` tells why it could not be made.
class SaveFolders : public WaveImageFiles {
protected:
    std::string PlaceFolder(Place place, Fault fault, FuseMount& mount, std::string& why) const
    {
        if (place == Place::Folder) {
            return dir_;
        }
        why = mount.Make(place, In("store"), In("mount"), fault);
        return In("mount");
    }
};

class SaveOverAnOldFile : public SaveFolders, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveOverAnOldFile, ReplacesItOnlyOnceEveryByteIsWritten)
{
    const SaveCase c = GetParam();
    FuseMount mount;
    std::string why;
    const std::string folder = PlaceFolder(c.place, c.fault, mount, why);
    if (!why.empty()) {
        if (FuseRequired()) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    const std::string target = folder + "/take.wav";
    const Bytes old = Pattern(5000, 13);
    WriteFile(target, old);
    const std::set<std::string> entries = Entries(folder);

    // Three chunks of writing, so that a fault or a cancel can come midway. On the failing disk, more
    // than a save lets run ahead of the device, so that the save waits for the device while it writes.
    WaveImage image;
    AppendImage(image, Pattern(c.place == Place::FailingDisk ? (48u << 20) : (20u << 20) + 8, 14), kBlock);
    image.FinishImage();
    image.SetPosition(40);
    const Bytes before = ImageBytes(image);

    // In a child, so that the file size limit stays there.
    const std::string answer = RunInChild([&] {
        std::string problems;
        recorder::SaveProgress progress;
        if (c.fault == Fault::FileSizeLimit) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit size{};
            getrlimit(RLIMIT_FSIZE, &size);
            size.rlim_cur = 1u << 20;
            setrlimit(RLIMIT_FSIZE, &size);
        } else if (c.fault == Fault::CancelMidway) {
            progress = [&](std::uint64_t written, std::uint64_t total) {
                if (written == 0 || written == total) {
                    return true;
                }
                // A temporary file shows only where it cannot be unnamed.
                if (Entries(folder).size() != entries.size() + (UnnamedFilesWork(folder) ? 0 : 1)) {
                    problems += "the temporary file shows where it could be unnamed, or is missing; ";
                }
                return false;
            };
        }
        const recorder::SaveResult result = image.SaveToFile(target, progress);
        const bool expectOk = c.fault == Fault::None;
        const bool diskFails = c.place == Place::FailingDisk && c.fault != Fault::None;
        const std::string expectError = c.fault == Fault::FileSizeLimit ? Quoted(target, EFBIG)
                                        : diskFails                     ? Quoted(target, EIO)
                                                                        : "";
        if (result.ok != expectOk || result.cancelled != (c.fault == Fault::CancelMidway) ||
            result.error != expectError) {
            problems += "answered ok=" + std::to_string(result.ok) + " cancelled=" +
                        std::to_string(result.cancelled) + " '" + result.error + "'; ";
        }
        if (!(ImageBytes(image) == before) || image.Position() != 40) {
            problems += "image changed; ";
        }
        return problems;
    });
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(ReadFile(target) == (c.fault == Fault::None ? before : old));
    EXPECT_EQ(Entries(folder), entries) << "no temporary file is left";

    if (c.fault != Fault::None && c.place != Place::FailingDisk) {
        const recorder::SaveResult again = image.SaveToFile(target);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_TRUE(ReadFile(target) == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, SaveOverAnOldFile,
    ::testing::Values(SaveCase{"FileSizeLimitMidway", Place::Folder, Fault::FileSizeLimit},
                      SaveCase{"CancelMidway", Place::Folder, Fault::CancelMidway},
                      SaveCase{"MountDenyingModeChanges", Place::ChmodDenied, Fault::None},
                      SaveCase{"MountDenyingModeChangesCancelMidway", Place::ChmodDenied, Fault::CancelMidway},
                      SaveCase{"MountDenyingModeChangesFileSizeLimit", Place::ChmodDenied, Fault::FileSizeLimit},
                      SaveCase{"FatImageOnFuse", Place::FatImage, Fault::None},
                      SaveCase{"DiskFailingFromAnOffsetOn", Place::FailingDisk, Fault::WriteBackFailsFrom},
                      SaveCase{"DiskFailingOnceWhileFlushed", Place::FailingDisk, Fault::WriteBackFailsOnce},
                      SaveCase{"DiskFailingAtFsync", Place::FailingDisk, Fault::FsyncFails},
                      SaveCase{"DiskHealthyWithWriteBackCache", Place::FailingDisk, Fault::None}),
    [](const auto& info) { return std::string(info.param.name); });

class KilledSave : public SaveFolders, public ::testing::WithParamInterface<Place> {};

TEST_P(KilledSave, KeepsTheOldFileAndLeavesNoTemporaryFileWhereItCanBeUnnamed)
{
    FuseMount mount;
    std::string why;
    const std::string folder = PlaceFolder(GetParam(), Fault::None, mount, why);
    if (!why.empty()) {
        if (FuseRequired()) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    const std::string target = folder + "/take.wav";
    const Bytes old = Pattern(5000, 19);
    WriteFile(target, old);
    const std::set<std::string> entries = Entries(folder);
    WaveImage image;
    AppendImage(image, Pattern((20u << 20) + 8, 20), kBlock);
    image.FinishImage();

    // The saving child says when its first chunk is written and waits there to be killed.
    int midway[2];
    ASSERT_EQ(pipe(midway), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(midway[0]);
        image.SaveToFile(target, [&](std::uint64_t written, std::uint64_t) {
            if (written > 0) {
                const ssize_t told = write(midway[1], "m", 1);
                (void)told;
                while (true) {
                    pause();
                }
            }
            return true;
        });
        _exit(1);
    }
    close(midway[1]);
    char told = 0;
    const bool reached = read(midway[0], &told, 1) == 1;
    close(midway[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the save did not get midway";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_TRUE(ReadFile(target) == old);
    if (UnnamedFilesWork(folder)) {
        EXPECT_EQ(Entries(folder), entries) << "no temporary file is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Places, KilledSave, ::testing::Values(Place::Folder, Place::ChmodDenied),
                         [](const auto& info) {
                             return std::string(info.param == Place::Folder ? "Folder" : "MountDenyingModeChanges");
                         });

TEST_F(WaveImageFiles, FullFileSystemNamesTheReasonAndKeepsTheOldFile)
{
    WaveImage image;
    AppendImage(image, Pattern(6u << 20, 17), kBlock);
    image.FinishImage();
    const Bytes before = ImageBytes(image);
    const std::string folder = In("small");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    // A file system of 4 MiB, mounted where only this child sees it.
    const std::string answer = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0) {
            return "skip: no private tmpfs mount: " + std::string(std::strerror(errno));
        }
        const std::string target = folder + "/take.wav";
        const Bytes old = Pattern(5000, 18);
        WriteFile(target, old);
        const recorder::SaveResult result = image.SaveToFile(target);
        std::string problems;
        if (result.ok || result.error != Quoted(target, ENOSPC)) {
            problems += "answered ok=" + std::to_string(result.ok) + " '" + result.error + "'; ";
        }
        if (!(ReadFile(target) == old) || Entries(folder) != std::set<std::string>{"take.wav"}) {
            problems += "the old file changed or a temporary file is left; ";
        }
        if (!(ImageBytes(image) == before)) {
            problems += "image changed; ";
        }
        return problems;
    });
    if (answer.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << answer;
    }
    EXPECT_EQ(answer, "");
}

TEST_F(WaveImageFiles, SaveReportsProgressInStepsAndCancelsBetweenThem)
{
    WaveImage image;
    AppendImage(image, Pattern((20u << 20) + 8, 15), kBlock);
    image.FinishImage();
    const Bytes before = ImageBytes(image);
    const std::uint64_t total = image.Size();

    std::vector<std::uint64_t> steps;
    const recorder::SaveResult saved = image.SaveToFile(In("whole.wav"), [&](std::uint64_t written, std::uint64_t all) {
        EXPECT_EQ(all, total);
        steps.push_back(written);
        return true;
    });
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(ReadFile(In("whole.wav")) == before);
    ASSERT_GE(steps.size(), 4u) << "a step before the first chunk, after each and at the end";
    EXPECT_EQ(steps.front(), 0u);
    EXPECT_EQ(steps.back(), total);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        EXPECT_GT(steps[i], steps[i - 1]);
        EXPECT_LE(steps[i] - steps[i - 1], 8u << 20) << "step " << i;
    }

    const std::string target = In("take.wav");
    const Bytes old = Pattern(300, 16);
    for (std::size_t cancelAt = 0; cancelAt < steps.size(); ++cancelAt) {
        SCOPED_TRACE("cancelled at step " + std::to_string(cancelAt));
        WriteFile(target, old);
        std::size_t step = 0;
        const recorder::SaveResult cancelled =
            image.SaveToFile(target, [&](std::uint64_t, std::uint64_t) { return step++ < cancelAt; });
        EXPECT_FALSE(cancelled.ok);
        EXPECT_TRUE(cancelled.cancelled);
        EXPECT_EQ(cancelled.error, "");
        EXPECT_EQ(step, cancelAt + 1) << "no step after the cancel";
        EXPECT_TRUE(ReadFile(target) == old);
        EXPECT_EQ(Entries(dir_), (std::set<std::string>{"take.wav", "whole.wav"}));
        EXPECT_TRUE(ImageBytes(image) == before);
        EXPECT_EQ(image.Position(), 0u);
    }
}

std::string Command(const std::string& command)
{
    std::string output;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
            output += chunk;
        }
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    return output;
}

TEST_F(WaveImageFiles, IndependentReadersAgreeOnTheSavedFile)
{
    const bool haveSox = std::system("command -v sox >/dev/null 2>&1") == 0;
    for (const std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{96003}}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        const Bytes samples = Pattern(frames * 4, 21);
        WaveImage image;
        AppendImage(image, samples, kBlock);
        image.FinishImage();
        const std::string path = In("take" + std::to_string(frames) + ".wav");
        const recorder::SaveResult saved = image.SaveToFile(path);
        ASSERT_TRUE(saved.ok) << saved.error;

        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 96000);
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
        std::vector<short> read(frames * 2 + 2);
        EXPECT_EQ(sf_readf_short(file, read.data(), static_cast<sf_count_t>(frames + 1)),
                  static_cast<sf_count_t>(frames));
        for (std::size_t i = 0; i < frames * 2; ++i) {
            const auto expected = static_cast<short>(samples[2 * i] | samples[2 * i + 1] << 8);
            ASSERT_EQ(read[i], expected) << "sample " << i;
        }
        sf_close(file);

        if (haveSox) {
            const std::string quoted = "'" + path + "'";
            EXPECT_EQ(Command("sox --i -c " + quoted + " 2>&1"), "2");
            EXPECT_EQ(Command("sox --i -r " + quoted + " 2>&1"), "96000");
            EXPECT_EQ(Command("sox --i -b " + quoted + " 2>&1"), "16");
            EXPECT_EQ(Command("sox --i -s " + quoted + " 2>&1"), std::to_string(frames));
        }
    }
}

// The take files: a take in a file of its own that outlives the process.
class TakeFiles : public WaveImageFiles {
protected:
    std::string Folder() const { return In("cache/pelvaro"); }
    // The take files in the folder, by name.
    std::set<std::string> Takes() const
    {
        std::set<std::string> names;
        if (std::filesystem::exists(Folder())) {
            names = Entries(Folder());
        }
        return names;
    }
    std::string OnlyTake() const
    {
        const std::set<std::string> names = Takes();
        return names.size() == 1 ? Folder() + "/" + *names.begin() : "";
    }
};

// Waits for the take file's threads to stage memory for a write (a test writes a thousand times
// faster than a capture), unless the take's room or file has ended; answers whether the write was stored.
bool WriteAsRoomComes(WaveImage& image, const Bytes& block)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (image.FileBacked() && image.StagedRoom() < block.size() && image.Room() >= block.size()) {
        // The disk's room, or the file's, has ended: the write is refused.
        const bool limited = image.DiskRefused() || image.Fault() == recorder::StorageFault::SizeLimit;
        if ((limited && image.DiskRoom() < block.size()) || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return image.Write(block.data(), block.size());
}

constexpr std::chrono::seconds kSettleWatchdog{60};

mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST_F(TakeFiles, TheImageIsTheTakeFileAndItsHeaderIsCurrentAfterEveryWrite)
{
    const mode_t mask = umask(0);  // the modes must not depend on the mask
    const Bytes samples = Pattern(50 * kBlock, 3);
    {
        WaveImage image(1u << 30, "", Folder());
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        ASSERT_TRUE(image.BeginImage(header));
        umask(mask);
        ASSERT_TRUE(image.FileBacked());
        const std::uint8_t* address = image.Data();
        const std::string path = OnlyTake();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(ModeOf(Folder()), 0700u);
        EXPECT_EQ(ModeOf(path), 0600u);
        const int reader = open(path.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            ASSERT_TRUE(image.Write(samples.data() + at, kBlock));
            ASSERT_TRUE(image.SettleStorage(kSettleWatchdog));
            // Read through the file, not the image: what a reader finds if the process ends now.
            std::uint8_t fields[44];
            ASSERT_EQ(pread(reader, fields, sizeof fields, static_cast<off_t>(recorder::ImageAt())), 44);
            ASSERT_EQ(Bytes(fields, fields + 44), FinishedHeader(static_cast<std::uint32_t>(at + kBlock)));
        }
        Bytes body(samples.size());
        ASSERT_EQ(pread(reader, body.data(), body.size(), static_cast<off_t>(recorder::ImageAt() + 44)),
                  static_cast<ssize_t>(body.size()));
        EXPECT_EQ(body, samples);
        close(reader);
        image.FinishImage();
        EXPECT_EQ(image.Data(), address);
        const Bytes file = TakeFileImage(path);
        ASSERT_GE(file.size(), image.Size());
        EXPECT_EQ(ImageBytes(image), Bytes(file.begin(), file.begin() + static_cast<long>(image.Size())));
    }
    // Left behind by an image that went without being cleared, exactly the image.
    const std::string path = OnlyTake();
    ASSERT_FALSE(path.empty());
    Bytes expected = FinishedHeader(static_cast<std::uint32_t>(samples.size()));
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(TakeFileImage(path), expected);
}

TEST_F(TakeFiles, ClearDiscardsTheTakeFileAndTheNextTakeHasANewOne)
{
    WaveImage image(1u << 30, "", Folder());
    AppendImage(image, Pattern(10 * kBlock, 4), kBlock);
    const std::set<std::string> first = Takes();
    ASSERT_EQ(first.size(), 1u);
    image.Clear();
    EXPECT_TRUE(Takes().empty());
    EXPECT_FALSE(image.FileBacked());
    // The range is reserved again, not mapped: the address stays the image's.
    AppendImage(image, Pattern(10 * kBlock, 5), kBlock);
    EXPECT_TRUE(image.FileBacked());
    EXPECT_EQ(Takes().size(), 1u);
    EXPECT_NE(Takes(), first);
    image.Clear();
    EXPECT_TRUE(Takes().empty());
}

TEST_F(TakeFiles, WithoutAFolderTheImageIsMemoryAsBefore)
{
    WriteFile(In("file"), Bytes{1});
    ASSERT_EQ(mkdir(In("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(In("cache").c_str(), 0700), 0);
    ASSERT_EQ(symlink(In("elsewhere").c_str(), Folder().c_str()), 0);
    for (const std::string& folder : {std::string(), In("file/pelvaro"), Folder()}) {
        SCOPED_TRACE("folder '" + folder + "'");
        WaveImage image(1u << 30, "", folder);
        const Bytes samples = Pattern(20 * kBlock, 6);
        AppendImage(image, samples, kBlock);
        EXPECT_FALSE(image.FileBacked());
        EXPECT_EQ(Bytes(image.Data() + 44, image.Data() + image.Size()), samples);
        EXPECT_FALSE(image.TakeOverLeftTake().has_value());
    }
    // Nothing was made through the link.
    EXPECT_TRUE(Entries(In("elsewhere")).empty());
}

TEST_F(TakeFiles, AKilledProcessLeavesItsTakeToTheNextOneWithEveryByte)
{
    const Bytes samples = Pattern(300 * kBlock, 7);  // 3 s
    const pid_t pid = fork();
    if (pid == 0) {
        WaveImage image(1u << 30, "", Folder());
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        if (!image.BeginImage(header) || !image.FileBacked()) {
            _exit(3);
        }
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            if (!WriteAsRoomComes(image, Bytes(samples.begin() + static_cast<long>(at),
                                               samples.begin() + static_cast<long>(at + kBlock)))) {
                _exit(4);
            }
        }
        // What the take file's threads have written and synced; a kill loses what they had not yet.
        if (!image.SettleStorage(kSettleWatchdog)) {
            _exit(6);
        }
        kill(getpid(), SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const std::string path = OnlyTake();
    ASSERT_FALSE(path.empty());
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(samples.size() / 4));
    sf_close(file);

    WaveImage image(1u << 30, "", Folder());
    const auto take = image.TakeOverLeftTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->frames, samples.size() / 4);
    EXPECT_EQ(take->frameRate, 96000u);
    Bytes expected = FinishedHeader(static_cast<std::uint32_t>(samples.size()));
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(ImageBytes(image), expected);
    EXPECT_EQ(image.Position(), 0u);
    const recorder::SaveResult saved = image.SaveToFile(In("saved.wav"));
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(ReadFile(In("saved.wav")), expected);
    // Now held by this image: no other takes it, and it goes when this one is cleared.
    WaveImage other(1u << 30, "", Folder());
    EXPECT_FALSE(other.TakeOverLeftTake().has_value());
    image.Clear();
    EXPECT_TRUE(Takes().empty());
}

// A left take file as a program of ours would leave it.
Bytes LeftTakeBytes(std::uint32_t samples, unsigned seed)
{
    Bytes bytes = FinishedHeader(samples);
    const Bytes body = Pattern(samples, seed);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The reserve beyond the image that a killed program leaves.
    bytes.resize(bytes.size() + 4096);
    return bytes;
}

TEST_F(TakeFiles, TheNewestPlayableFreeTakeIsTakenOverOnePerStart)
{
    ASSERT_EQ(std::filesystem::create_directories(Folder()), true);
    const Bytes broken = [] {
        Bytes bytes = LeftTakeBytes(4000, 1);
        bytes[40] = 0xFF;  // the data chunk runs past the end
        bytes[43] = 0x7F;
        return bytes;
    }();
    WriteFile(Folder() + "/take-4000-aaaa0000.wav", broken);
    WriteFile(Folder() + "/take-3000-bbbb0000.wav", LeftTakeBytes(0, 2));  // not a frame in it
    WriteFile(Folder() + "/take-2000-cccc0000.wav", LeftTakeBytes(9600, 3));
    WriteFile(Folder() + "/take-1000-dddd0000.wav", LeftTakeBytes(4800, 4));
    WriteFile(Folder() + "/notes.wav", LeftTakeBytes(400, 5));

    // A running program's take, the newest of all, is never touched.
    WaveImage running(1u << 30, "", Folder());
    AppendImage(running, Pattern(kBlock, 6), kBlock);
    ASSERT_TRUE(running.FileBacked());

    struct Start {
        std::int64_t startedMs;
        std::uint32_t samples;
        unsigned seed;
    };
    std::vector<std::unique_ptr<WaveImage>> starts;
    for (const Start& expected : {Start{2000, 9600, 3}, Start{1000, 4800, 4}}) {
        SCOPED_TRACE(expected.startedMs);
        starts.push_back(std::make_unique<WaveImage>(1u << 30, "", Folder()));
        const auto take = starts.back()->TakeOverLeftTake();
        ASSERT_TRUE(take.has_value());
        EXPECT_EQ(take->startedMs, expected.startedMs);
        EXPECT_EQ(take->frames, expected.samples / 4);
        const Bytes file = LeftTakeBytes(expected.samples, expected.seed);
        EXPECT_EQ(ImageBytes(*starts.back()), Bytes(file.begin(), file.end() - 4096));
    }
    WaveImage last(1u << 30, "", Folder());
    EXPECT_FALSE(last.TakeOverLeftTake().has_value());
    EXPECT_EQ(ReadFile(Folder() + "/take-4000-aaaa0000.wav"), broken);
    const std::set<std::string> left = Takes();
    EXPECT_EQ(left.count("take-3000-bbbb0000.wav"), 0u) << "a take without a frame stays";
    EXPECT_EQ(left.count("notes.wav"), 1u);
    EXPECT_EQ(left.count(running.TakeFileName()), 1u);
}

TEST_F(TakeFiles, AFullDiskEndsTheWritesWithTheImageKeptAndNoRoomAtAllMeansMemory)
{
    const std::string cache = In("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    const std::string answer = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=3m") != 0) {
            return "skip: no private tmpfs mount: " + std::string(std::strerror(errno));
        }
        std::string problems;
        const Bytes block = Pattern(kBlock, 8);
        std::uint64_t stored = 0;
        {
            WaveImage image(1u << 30, "", Folder());
            WaveHeaderRecord header;
            recorder::FillWaveHeader(header);
            if (!image.BeginImage(header) || !image.FileBacked()) {
                return std::string("no take file on a disk with room");
            }
            // From its start the take knows how little the disk has to give: at most its 3 MiB.
            const std::uint64_t room = image.DiskRoom();
            if (room == WaveImage::kNoDiskLimit || room > (3u << 20) || room < (1u << 20)) {
                problems += "the disk's room at the start is " + std::to_string(room) + "; ";
            }
            while (WriteAsRoomComes(image, block)) {
                ++stored;
            }
            if (!image.DiskRefused()) {
                problems += "writes ended without the disk refusing; ";
            }
            if (image.DiskRoom() >= kBlock) {
                problems += "the full disk still tells room for a block; ";
            }
            if (stored * kBlock < (1u << 20) || stored * kBlock > (3u << 20)) {
                problems += "stored " + std::to_string(stored * kBlock) + " bytes on a 3 MiB disk; ";
            }
            // Every stored block is there, and the header already tells them.
            Bytes expected = FinishedHeader(static_cast<std::uint32_t>(stored * kBlock));
            for (std::uint64_t i = 0; i < stored; ++i) {
                expected.insert(expected.end(), block.begin(), block.end());
            }
            if (!(ImageBytes(image) == expected)) {
                problems += "the image does not hold what was stored; ";
            }
            image.FinishImage();
        }
        // What was recorded is in the file, as a valid WAV.
        const std::string path = OnlyTake();
        SF_INFO info{};
        SNDFILE* file = path.empty() ? nullptr : sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr || info.frames != static_cast<sf_count_t>(stored * kBlock / 4)) {
            problems += "the take file does not hold the frames " + std::to_string(info.frames) + " " + std::to_string(stored * kBlock / 4) + "; ";
        }
        if (file != nullptr) {
            sf_close(file);
        }
        // The full disk has not even room for a new take's first reservation: memory instead.
        WaveImage next(1u << 30, "", Folder());
        AppendImage(next, Pattern(100 * kBlock, 9), kBlock);
        if (next.FileBacked() || next.Size() != 44 + 100 * kBlock || Takes().size() != 1) {
            problems += "a take without room was not made in memory; ";
        }
        return problems;
    });
    if (answer.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << answer;
    }
    EXPECT_EQ(answer, "");
}

TEST_F(TakeFiles, InAMemoryCgroupSmallerThanTheTakeTheTakeGoesOn)
{
    // The file's pages are written out and dropped under the cgroup's pressure; the take must be on a
    // disk for that (a tmpfs keeps its pages in memory).
    if (kThreadSanitizer) {
        // Its shadow of every page written is anonymous memory, charged to the cgroup.
        GTEST_SKIP() << "the thread sanitizer's shadow of the take outgrows the cgroup";
    }
    struct statfs where {};
    if (statfs(dir_.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << dir_ << " is a tmpfs";
    }
    constexpr std::uint64_t kLimit = 200u << 20;
    constexpr std::uint64_t kTake = 400u << 20;
    LimitedCgroup cgroup;
    PELVARO_NEED_CGROUP(cgroup.Make(kLimit));
    const std::string answer = RunInChild([&] {
        if (!cgroup.Join()) {
            return std::string("could not join the cgroup");
        }
        WaveImage image(1u << 30, "", Folder());
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        if (!image.BeginImage(header) || !image.FileBacked()) {
            return std::string("no take file");
        }
        const Bytes block = Pattern(1u << 20, 10);
        for (std::uint64_t at = 0; at < kTake; at += block.size()) {
            if (!WriteAsRoomComes(image, block)) {
                return "refused at " + std::to_string(image.Size() >> 20) + " MiB in a cgroup of " +
                       std::to_string(kLimit >> 20) + " MiB";
            }
        }
        return std::string();
    });
    EXPECT_EQ(answer, "");
}

// The image a take of `samples` written whole must be.
Bytes TakeImage(const Bytes& samples)
{
    Bytes image = FinishedHeader(static_cast<std::uint32_t>(samples.size()));
    image.insert(image.end(), samples.begin(), samples.end());
    return image;
}

// Writes `samples` in blocks as the take file's staging comes; false at the first refused block.
bool WriteTake(WaveImage& image, const Bytes& samples, std::size_t block = kBlock)
{
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const auto from = samples.begin() + static_cast<long>(at);
        if (!WriteAsRoomComes(image, Bytes(from, from + static_cast<long>(std::min(block, samples.size() - at))))) {
            return false;
        }
    }
    return true;
}

// Waits until the image notes a fault under its take file; answers whether one came in time.
bool AwaitFault(const WaveImage& image)
{
    const auto deadline = std::chrono::steady_clock::now() + kSettleWatchdog;
    while (image.Fault() == recorder::StorageFault::None) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Required(const char* device)
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true" && access(device, F_OK) == 0;
}

// Mounts a new file system of `type` made in the file `store` on `point`, inside a mount namespace
// of the calling (child) process's own; answers why not, or "".
std::string MountLoopFileSystem(const std::string& type, const std::string& store, const std::string& point)
{
    if (!HaveCommand("mkfs." + type) || !HaveCommand("losetup")) {
        return "mkfs." + type + " or losetup is not installed";
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "no private mount namespace: " + std::string(std::strerror(errno));
    }
    // 320 MiB, the least that every kind takes; sparse, so it costs what is written.
    const std::string make = "truncate -s 320M " + Quote(store) + " && mkfs." + type + " -q " +
                             (type == "xfs" ? "-f " : "-F ") + Quote(store) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        return "could not make the file system: " + make;
    }
    if (mkdir(point.c_str(), 0755) != 0) {
        return "mkdir: " + std::string(std::strerror(errno));
    }
    const std::string attach = "mount -o loop " + Quote(store) + " " + Quote(point) + " >/dev/null 2>&1";
    if (std::system(attach.c_str()) != 0) {
        return "loop devices cannot be used here: " + attach;
    }
    return {};
}

// Runs `body` in a child, with a new file system of `type` made in `store` and mounted on `point`,
// which `body` is given; answers as RunInChild does, "skip: ..." where no such file system can be had.
std::string OnLoopDisk(const std::string& type, const std::string& store, const std::string& point,
                       const std::function<std::string(const std::string& point)>& body)
{
    return RunInChild([&] {
        const std::string why = MountLoopFileSystem(type, store, point);
        if (!why.empty()) {
            return "skip: " + why;
        }
        const std::string problems = body(point);
        umount2(point.c_str(), MNT_DETACH);
        return problems;
    });
}

// A take folder on its own file system; skips with the reason where it cannot be had, but fails under
// CI on a machine that offers loop devices.
#define SKIP_OR_FAIL_ON(answer, device)                          \
    if ((answer).rfind("skip:", 0) == 0) {                       \
        if (Required(device)) {                                  \
            FAIL() << (answer);                                  \
        }                                                        \
        GTEST_SKIP() << (answer);                                \
    }

class FrozenDisk : public TakeFiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(FrozenDisk, CostsTheTakeNoFrameNoGapAndNoRefusal)
{
    const std::string type = GetParam();
    const std::string answer = OnLoopDisk(type, In("disk.img"), In("disk"), [&](const std::string& point) {
        std::string problems;
        {
            WaveImage image(1u << 30, "", point + "/cache/pelvaro");
            WaveHeaderRecord header;
            recorder::FillWaveHeader(header);
            if (!image.BeginImage(header) || !image.FileBacked()) {
                return std::string("no take file on the loop file system");
            }
            // Blocks at the capture's pace, 10 ms each, from a thread of their own, as the library's.
            constexpr std::size_t kBlocks = 1300;  // 13 s: 1 before the freeze, 10 frozen, the rest after
            const Bytes samples = Pattern(kBlocks * kBlock, 11);
            std::atomic<std::size_t> written{0};
            std::atomic<bool> refused{false};
            std::thread capture([&] {
                const auto start = std::chrono::steady_clock::now();
                for (std::size_t i = 0; i < kBlocks; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
                    if (!image.Write(samples.data() + i * kBlock, kBlock)) {
                        refused.store(true);
                    }
                    written.store(i + 1, std::memory_order_release);
                }
            });
            const auto until = [&](std::size_t blocks) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (written.load(std::memory_order_acquire) < blocks) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return true;
            };
            until(100);
            const int disk = open(point.c_str(), O_RDONLY | O_DIRECTORY);
            if (disk < 0 || ioctl(disk, FIFREEZE, 0) != 0) {
                problems += "could not freeze: " + std::string(std::strerror(errno)) + "; ";
            }
            // Ten seconds of writes while frozen, as the capture makes them.
            const std::size_t frozenAt = written.load();
            if (!until(frozenAt + 1000)) {
                problems += "the writes stalled with the disk (" + std::to_string(written.load() - frozenAt) +
                            " blocks in a minute); ";
            }
            ioctl(disk, FITHAW, 0);
            close(disk);
            capture.join();
            if (refused.load()) {
                problems += "a write was refused; ";
            }
            image.FinishImage();
            if (!image.SettleStorage(kSettleWatchdog)) {
                problems += "the take file did not catch up after the thaw; ";
            }
            if (!image.StorageGaps().empty()) {
                problems += "a gap of " + std::to_string(image.StorageGaps().front().frames) + " frames; ";
            }
            if (image.Fault() != recorder::StorageFault::None || !image.FileBacked()) {
                problems += "the take left its file; ";
            }
            if (!(ImageBytes(image) == TakeImage(samples))) {
                problems += "the image does not hold every byte; ";
            }
            const std::string path = point + "/cache/pelvaro/" + image.TakeFileName();
            if (!(TakeFileImage(path) == TakeImage(samples))) {
                problems += "the take file does not hold every byte; ";
            }
        }
        return problems;
    });
    SKIP_OR_FAIL_ON(answer, "/dev/loop-control");
    EXPECT_EQ(answer, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrozenDisk, ::testing::Values("ext4", "xfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(TakeFiles, AStallLongerThanTheStagingHoldsIsAToldGapOfSilenceAndTheTakeGoesOn)
{
    const std::string answer = OnLoopDisk("ext4", In("disk.img"), In("disk"), [&](const std::string& point) {
        std::string problems;
        {
            WaveImage image(1u << 30, "", point + "/cache/pelvaro");
            WaveHeaderRecord header;
            recorder::FillWaveHeader(header);
            const Bytes before = Pattern(1u << 20, 31);
            if (!image.BeginImage(header) || !WriteTake(image, before) || !image.SettleStorage(kSettleWatchdog)) {
                return std::string("no take file on the loop file system");
            }
            // Far more than the staging holds while the disk is frozen, in a burst: a long stall's worth.
            const Bytes during = Pattern(13000 * kBlock, 32);  // 50 MB
            const int disk = open(point.c_str(), O_RDONLY | O_DIRECTORY);
            if (disk < 0 || ioctl(disk, FIFREEZE, 0) != 0) {
                return "could not freeze: " + std::string(std::strerror(errno));
            }
            // Should the writes wait for the disk, it is thawed after a minute, and that is a failure.
            std::mutex mutex;
            std::condition_variable written;
            bool done = false;
            bool thawedByWatchdog = false;
            std::thread watchdog([&] {
                std::unique_lock lock(mutex);
                if (!written.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                    thawedByWatchdog = true;
                    ioctl(disk, FITHAW, 0);
                }
            });
            for (std::size_t at = 0; at < during.size(); at += kBlock) {
                if (!image.Write(during.data() + at, kBlock)) {
                    problems += "a write was refused while frozen; ";
                    break;
                }
            }
            {
                const std::lock_guard lock(mutex);
                done = true;
            }
            written.notify_one();
            watchdog.join();
            if (thawedByWatchdog) {
                problems += "the writes waited for the frozen disk; ";
            }
            ioctl(disk, FITHAW, 0);
            close(disk);
            const Bytes after = Pattern(1u << 20, 33);
            if (!WriteTake(image, after)) {
                problems += "a write after the thaw was refused; ";
            }
            image.FinishImage();
            // One gap, at the end of what the frozen disk let through, silent in the image and the file.
            const std::vector<recorder::StorageGap> gaps = image.StorageGaps();
            if (gaps.size() != 1 || gaps[0].frames == 0) {
                return problems + std::to_string(gaps.size()) + " gaps told";
            }
            const std::size_t gapFrom = static_cast<std::size_t>(gaps[0].start * 4) - before.size();
            const std::size_t gapBytes = static_cast<std::size_t>(gaps[0].frames * 4);
            if (gapFrom < (16u << 20) || gapFrom + gapBytes != during.size()) {
                problems += "the gap is at " + std::to_string(gapFrom) + " for " + std::to_string(gapBytes) + "; ";
            }
            Bytes samples = before;
            samples.insert(samples.end(), during.begin(), during.begin() + static_cast<long>(gapFrom));
            samples.resize(samples.size() + gapBytes, 0);
            samples.insert(samples.end(), after.begin(), after.end());
            if (!(ImageBytes(image) == TakeImage(samples))) {
                problems += "the image is not the take with silence in the gap; ";
            }
            if (!image.SettleStorage(kSettleWatchdog) ||
                !(TakeFileImage(point + "/cache/pelvaro/" + image.TakeFileName()) == TakeImage(samples))) {
                problems += "the take file is not the image; ";
            }
        }
        return problems;
    });
    SKIP_OR_FAIL_ON(answer, "/dev/loop-control");
    EXPECT_EQ(answer, "");
}

// The disk refuses what was written: the take goes on in memory, and no byte of it is lost.
struct WriteBackCase {
    const char* name;
    Fault fault;
    bool confirmedFirst;  // the disk confirms a first stretch before it fails
};

class FailingWriteBack : public SaveFolders, public ::testing::WithParamInterface<WriteBackCase> {};

TEST_P(FailingWriteBack, MovesTheTakeIntoMemoryWithEveryByte)
{
    const WriteBackCase c = GetParam();
    FuseMount mount;
    std::string why;
    const std::string folder = PlaceFolder(Place::FailingDisk, c.fault, mount, why);
    if (!why.empty()) {
        if (FuseRequired()) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    // Past the stretch where the disk fails, and on in memory after it.
    const Bytes samples = Pattern(12u << 20, 21);
    const std::size_t confirmed = 2u << 20;
    const std::size_t refused = 10u << 20;
    WaveImage image(1u << 30, "", folder + "/pelvaro");
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(image.BeginImage(header));
    ASSERT_TRUE(image.FileBacked());
    ASSERT_TRUE(WriteTake(image, Bytes(samples.begin(), samples.begin() + confirmed)));
    ASSERT_TRUE(image.SettleStorage(kSettleWatchdog));
    if (c.confirmedFirst) {
        EXPECT_EQ(image.Fault(), recorder::StorageFault::None);
    }
    ASSERT_TRUE(WriteTake(image, Bytes(samples.begin() + confirmed, samples.begin() + refused)));
    ASSERT_TRUE(AwaitFault(image));
    EXPECT_EQ(image.Fault(), recorder::StorageFault::WriteFailed);
    EXPECT_FALSE(image.FileBacked());
    ASSERT_TRUE(WriteTake(image, Bytes(samples.begin() + refused, samples.end())));
    image.FinishImage();
    EXPECT_TRUE(image.StorageGaps().empty());
    ASSERT_TRUE(ImageBytes(image) == TakeImage(samples)) << "the image lost bytes the disk refused";
    const recorder::SaveResult saved = image.SaveToFile(In("saved.wav"));
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(ReadFile(In("saved.wav")) == TakeImage(samples));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingWriteBack,
    ::testing::Values(WriteBackCase{"WriteBackFailsAfterAConfirmedStretch", Fault::WriteBackFailsOnce, true},
                      WriteBackCase{"EverySyncFails", Fault::FsyncFails, false}),
    [](const ::testing::TestParamInfo<WriteBackCase>& info) { return std::string(info.param.name); });

// A disk slow to confirm a sync holds up no write: what the take was handed reaches the file (and so
// outlives a crash of the program) while the sync still waits.
struct HeldSync {
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool held;
    static int waiting;
    static void Hook()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [] { return !held; });
        --waiting;
    }
};
std::mutex HeldSync::mutex;
std::condition_variable HeldSync::changed;
bool HeldSync::held = false;
int HeldSync::waiting = 0;

TEST_F(TakeFiles, AHeldSyncHoldsUpNoWriteToTheFile)
{
    const Bytes samples = Pattern(8 * kBlock, 23);
    WaveImage image(1u << 30, "", Folder());
    {
        const std::lock_guard lock(HeldSync::mutex);
        HeldSync::held = true;
    }
    recorder::SetSyncHookForTesting(&HeldSync::Hook);
    struct Release {
        ~Release()
        {
            {
                const std::lock_guard lock(HeldSync::mutex);
                HeldSync::held = false;
            }
            HeldSync::changed.notify_all();
            recorder::SetSyncHookForTesting(nullptr);
        }
    } release;
    WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(image.BeginImage(header));
    ASSERT_TRUE(image.FileBacked());
    // The take's start asks for a sync at once: it is held from here on.
    {
        std::unique_lock lock(HeldSync::mutex);
        ASSERT_TRUE(HeldSync::changed.wait_for(lock, kSettleWatchdog, [] { return HeldSync::waiting > 0; }));
    }
    const int reader = open(OnlyTake().c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(WriteTake(image, samples));
    // The header in the file tells every byte written, the sync still held.
    const auto deadline = std::chrono::steady_clock::now() + kSettleWatchdog;
    Bytes fields(44);
    while (pread(reader, fields.data(), fields.size(), static_cast<off_t>(recorder::ImageAt())) == 44 &&
           fields != FinishedHeader(static_cast<std::uint32_t>(samples.size())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fields, FinishedHeader(static_cast<std::uint32_t>(samples.size())));
    {
        const std::lock_guard lock(HeldSync::mutex);
        EXPECT_GT(HeldSync::waiting, 0) << "the sync was held all along";
    }
    Bytes body(samples.size());
    ASSERT_EQ(pread(reader, body.data(), body.size(), static_cast<off_t>(recorder::ImageAt() + 44)),
              static_cast<ssize_t>(body.size()));
    EXPECT_EQ(body, samples);
    close(reader);
}

TEST_F(TakeFiles, ATakeFileCutShortFromOutsideEndsTheTakeWithWhatIsStillReadable)
{
    const Bytes samples = Pattern(2u << 20, 22);
    constexpr std::size_t kCutTo = 1u << 20;
    const std::string answer = RunInChild([&] {
        std::string problems;
        WaveImage image(1u << 30, "", Folder());
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        if (!image.BeginImage(header) || !WriteTake(image, samples) || !image.SettleStorage(kSettleWatchdog)) {
            return std::string("no take file written");
        }
        if (truncate((Folder() + "/" + image.TakeFileName()).c_str(), static_cast<off_t>(recorder::ImageAt() + kCutTo)) !=
            0) {
            return "truncate: " + std::string(std::strerror(errno));
        }
        if (!AwaitFault(image) || image.Fault() != recorder::StorageFault::FileCut) {
            problems += "the cut was not noticed; ";
        }
        if (image.Write(samples.data(), kBlock)) {
            problems += "a write after the cut was stored; ";
        }
        image.FinishImage();
        const Bytes kept(samples.begin(), samples.begin() + (kCutTo - kHeaderBytes));
        if (image.Size() != kCutTo || !(ImageBytes(image) == TakeImage(kept))) {
            problems += "the image holds " + std::to_string(image.Size()) + " bytes, not the readable ones; ";
        }
        const recorder::SaveResult saved = image.SaveToFile(In("saved.wav"));
        if (!saved.ok || !(ReadFile(In("saved.wav")) == TakeImage(kept))) {
            problems += "the save does not hold the readable take; ";
        }
        return problems;
    });
    EXPECT_EQ(answer, "");
}

TEST_F(TakeFiles, AFileSizeLimitEndsTheTakeWhereTheRoomEnds)
{
    constexpr rlim_t kLimit = 20u << 20;
    const std::string answer = RunInChild([&] {
        // As the program runs: the signal ignored, so the limit answers EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit size{};
        getrlimit(RLIMIT_FSIZE, &size);
        size.rlim_cur = kLimit;
        setrlimit(RLIMIT_FSIZE, &size);
        std::string problems;
        WaveImage image(1u << 30, "", Folder());
        WaveHeaderRecord header;
        recorder::FillWaveHeader(header);
        if (!image.BeginImage(header) || !image.FileBacked()) {
            return std::string("no take file below the limit");
        }
        const Bytes block = Pattern(kBlock, 23);
        Bytes samples;
        while (WriteAsRoomComes(image, block)) {
            samples.insert(samples.end(), block.begin(), block.end());
        }
        if (image.Fault() != recorder::StorageFault::SizeLimit) {
            problems += "the size limit was not noted; ";
        }
        // The file holds its head before the image.
        if (image.Size() + recorder::ImageAt() > kLimit || image.Size() + recorder::ImageAt() + (1u << 20) < kLimit) {
            problems += "the take ended at " + std::to_string(image.Size()) + " bytes; ";
        }
        image.FinishImage();
        if (!image.SettleStorage(kSettleWatchdog)) {
            problems += "the take file did not settle; ";
        }
        if (!(ImageBytes(image) == TakeImage(samples))) {
            problems += "the image does not hold the take; ";
        }
        if (!(TakeFileImage(Folder() + "/" + image.TakeFileName()) == TakeImage(samples))) {
            problems += "the take file does not hold the take; ";
        }
        return problems;
    });
    EXPECT_EQ(answer, "");
}

TEST_F(TakeFiles, ALeftTakeOnAFileSystemThatIsNowReadOnlyIsGivenBack)
{
    const Bytes left = LeftTakeBytes(9600, 24);
    const std::string answer = RunInChild([&] {
        std::filesystem::create_directories(Folder());
        chmod(Folder().c_str(), 0700);
        WriteFile(Folder() + "/take-2000-cccc0000.wav", left);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(Folder().c_str(), Folder().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, Folder().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return "skip: no read-only bind mount: " + std::string(std::strerror(errno));
        }
        std::string problems;
        WaveImage image(1u << 30, "", Folder());
        const auto take = image.TakeOverLeftTake();
        if (!take || take->frames != 2400 || take->startedMs != 2000) {
            return std::string("the read-only take was not given back");
        }
        const Bytes expected(left.begin(), left.end() - 4096);
        if (!(ImageBytes(image) == expected) || image.FileBacked()) {
            problems += "the image is not the take in memory; ";
        }
        // Held, as any given-back take: another start does not take it too.
        WaveImage other(1u << 30, "", Folder());
        if (other.TakeOverLeftTake().has_value()) {
            problems += "a second start took it too; ";
        }
        const recorder::SaveResult saved = image.SaveToFile(In("saved.wav"));
        if (!saved.ok || !(ReadFile(In("saved.wav")) == expected)) {
            problems += "the save does not hold the take; ";
        }
        image.Clear();
        return problems;
    });
    SKIP_OR_FAIL_ON(answer, "/proc/self/ns/mnt");
    EXPECT_EQ(answer, "");
}

}  // namespace
