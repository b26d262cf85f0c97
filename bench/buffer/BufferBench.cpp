// Throughput of the WAV image buffer against plain memory and plain file writes, measured side by side.
//
// Prints one line per figure, "figure NAME VALUE"; details go to stderr.
//   buffer_bench [folder for the save files, default $TMPDIR or /tmp]
#include "WaveImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using recorder::kHeaderBytes;
using recorder::WaveImage;

constexpr std::size_t kBlock = 3840;  // 10 ms of audio
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kRounds = 5;
constexpr int kFullRounds = 3;
constexpr int kSaveRounds = 7;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "buffer_bench: %s\n", what.c_str());
    std::exit(1);
}

recorder::WaveHeaderRecord StartHeader()
{
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    return header;
}

// The three ways to append that are compared. Each starts with the 44-byte header and takes blocks
// until the next one would pass `limit`, as the capture callback does.
class ImageSide {
public:
    // With `takeFolder`, the image is a take file's there, as in the program.
    // With `start`, its take begins that long, the sound up to there a hole of its take file.
    explicit ImageSide(std::uint64_t limit, const std::string& takeFolder = "", std::uint64_t start = 0)
        : image_(limit, "", takeFolder)
    {
        image_.StartNextTakeAt(start);
        if (!image_.BeginImage(StartHeader())) {
            Fail("cannot begin an image");
        }
        if (image_.FileBacked() != !takeFolder.empty()) {
            Fail("no take file in " + takeFolder);
        }
    }
    bool Full() const { return image_.Room() < kBlock; }
    void Append(const std::uint8_t* block)
    {
        // Appends a thousand times faster than a capture outrun a take file's threads, which stage
        // memory ahead of the writes: the wait for it is counted apart.
        AwaitStaging();
        if (!image_.Write(block, kBlock)) {
            Fail("append refused");
        }
    }
    // Waits until a block can be appended without a gap.
    void AwaitStaging()
    {
        while (image_.FileBacked() && image_.StagedRoom() < kBlock) {
            if (image_.DiskRefused() || image_.Fault() != recorder::StorageFault::None) {
                Fail("append refused");
            }
            const Clock::time_point start = Clock::now();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            waited_ += Since(start);
        }
    }
    WaveImage& Image() { return image_; }
    // Seconds the appends waited for room.
    double Waited() const { return waited_; }

private:
    WaveImage image_;
    double waited_ = 0;
};

// An anonymous mapping that already has the final size, mapped and advised as the image's range is
// (no reserve of swap, huge pages where the system offers them): its pages are untouched, so it pays
// the same page faults as the image and nothing else. It is the limit an append can reach; the image
// adds only its bookkeeping and its commits.
class MappingSide {
public:
    explicit MappingSide(std::uint64_t limit) : limit_(limit), length_(static_cast<std::size_t>(limit))
    {
        void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) {
            Fail(std::string("mmap: ") + std::strerror(errno));
        }
        madvise(mapped, length_, MADV_HUGEPAGE);
        base_ = static_cast<std::uint8_t*>(mapped);
        const recorder::WaveHeaderRecord header = StartHeader();
        std::memcpy(base_, &header, sizeof header);
        size_ = sizeof header;
    }
    ~MappingSide() { munmap(base_, length_); }
    MappingSide(const MappingSide&) = delete;
    MappingSide& operator=(const MappingSide&) = delete;
    bool Full() const { return limit_ - size_ < kBlock; }
    void Append(const std::uint8_t* block)
    {
        std::memcpy(base_ + size_, block, kBlock);
        size_ += kBlock;
    }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t limit_;
    std::size_t length_;
    std::uint64_t size_ = 0;
};

// A fresh file mapped shared over the image's size, given room in the same steps as a take file
// (32 MiB whenever less than 24 MiB is left ahead), here on the appending thread itself: the limit
// an append to a take file's image can reach.
class SharedFileSide {
public:
    SharedFileSide(std::uint64_t limit, const std::string& path) : limit_(limit), length_(static_cast<std::size_t>(limit))
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            Fail(path + ": " + std::strerror(errno));
        }
        unlink(path.c_str());
        Reserve();
        void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            Fail(std::string("mmap: ") + std::strerror(errno));
        }
        base_ = static_cast<std::uint8_t*>(mapped);
        const recorder::WaveHeaderRecord header = StartHeader();
        std::memcpy(base_, &header, sizeof header);
        size_ = sizeof header;
    }
    ~SharedFileSide()
    {
        munmap(base_, length_);
        close(fd_);
    }
    SharedFileSide(const SharedFileSide&) = delete;
    SharedFileSide& operator=(const SharedFileSide&) = delete;
    bool Full() const { return limit_ - size_ < kBlock; }
    void Append(const std::uint8_t* block)
    {
        if (room_ - size_ < kAhead && room_ < limit_) {
            Reserve();
        }
        std::memcpy(base_ + size_, block, kBlock);
        size_ += kBlock;
    }

private:
    static constexpr std::uint64_t kStep = 32ull << 20;
    static constexpr std::uint64_t kAhead = 24ull << 20;
    void Reserve()
    {
        const std::uint64_t length = std::min(kStep, limit_ - room_);
        if (posix_fallocate(fd_, static_cast<off_t>(room_), static_cast<off_t>(length)) != 0) {
            Fail("posix_fallocate refused");
        }
        room_ += length;
    }

    int fd_ = -1;
    std::uint8_t* base_ = nullptr;
    std::uint64_t limit_;
    std::size_t length_;
    std::uint64_t size_ = 0;
    std::uint64_t room_ = 0;
};

class VectorSide {
public:
    explicit VectorSide(std::uint64_t limit) : limit_(limit)
    {
        const recorder::WaveHeaderRecord header = StartHeader();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
        image_.insert(image_.end(), bytes, bytes + sizeof header);
    }
    bool Full() const { return limit_ - image_.size() < kBlock; }
    void Append(const std::uint8_t* block) { image_.insert(image_.end(), block, block + kBlock); }

private:
    std::uint64_t limit_;
    std::vector<std::uint8_t> image_;
};

// Time spent by one side, and its slowest single append when appends are timed one by one.
struct Tally {
    double seconds = 0;
    double worstSeconds = 0;
    std::uint64_t slowAppends = 0;  // appends over 1 ms
};

// Appends one segment of blocks; with `timeEach`, each append is also timed on its own.
template <class Side>
void Segment(Side& side, const std::uint8_t* block, bool timeEach, Tally& tally)
{
    constexpr int kSegmentBlocks = 4096;  // 15 MiB
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kSegmentBlocks && !side.Full(); ++i) {
        if (timeEach) {
            const Clock::time_point before = Clock::now();
            side.Append(block);
            const double seconds = Since(before);
            tally.worstSeconds = std::max(tally.worstSeconds, seconds);
            tally.slowAppends += seconds > 1e-3 ? 1 : 0;
        } else {
            side.Append(block);
        }
    }
    tally.seconds += Since(start);
}

// A side's turn: appends one segment, answers false once that side's image is full.
using Turn = std::function<bool()>;

template <class Side>
Turn TurnOf(Side& side, const std::uint8_t* block, bool timeEach, Tally& tally)
{
    return [&side, block, timeEach, &tally] {
        if (side.Full()) {
            return false;
        }
        Segment(side, block, timeEach, tally);
        return true;
    };
}

// The sides fill their images in turns of one segment each, the first of each turn alternating, so
// all of them see the same machine (page reclaim, other load) at the same time.
void TakeTurns(const std::vector<Turn>& turns)
{
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const std::size_t which = round % 2 == 0 ? i : turns.size() - 1 - i;
            any = turns[which]() || any;
        }
        if (!any) {
            return;
        }
    }
}

struct Figures {
    const char* ratio;
    const char* worst;
    const char* vector;  // null: no vector side
};

double Rate(std::uint64_t bytes, const std::vector<double>& seconds)
{
    return static_cast<double>(bytes) / Median(seconds);
}

void Detail(const char* what, double bytesPerSecond)
{
    std::fprintf(stderr, "  %-28s %8.3f GB/s\n", what, bytesPerSecond / 1e9);
}

void Figure(const char* name, double value)
{
    std::printf("figure %s %.3f\n", name, value);
    std::fflush(stdout);
}

// Images up to `limit`: `rounds` untimed-per-append rounds for the throughputs (medians), then one
// round with every append timed for the slowest single append.
void AppendFigures(std::uint64_t limit, int rounds, const Figures& names, const std::uint8_t* block)
{
    std::vector<double> image, mapping, vector, ratios, vectorRatios;
    for (int round = 0; round < rounds; ++round) {
        Tally imageTally, mappingTally, vectorTally;
        ImageSide imageSide(limit);
        MappingSide mappingSide(limit);
        std::vector<Turn> turns = {TurnOf(imageSide, block, false, imageTally),
                                   TurnOf(mappingSide, block, false, mappingTally)};
        if (names.vector != nullptr) {
            VectorSide vectorSide(limit);
            turns.push_back(TurnOf(vectorSide, block, false, vectorTally));
            TakeTurns(turns);
            vector.push_back(vectorTally.seconds);
            vectorRatios.push_back(vectorTally.seconds / imageTally.seconds);
        } else {
            TakeTurns(turns);
        }
        image.push_back(imageTally.seconds);
        mapping.push_back(mappingTally.seconds);
        ratios.push_back(mappingTally.seconds / imageTally.seconds);
    }

    Tally imageTimed, mappingTimed;
    {
        ImageSide imageSide(limit);
        MappingSide mappingSide(limit);
        TakeTurns({TurnOf(imageSide, block, true, imageTimed), TurnOf(mappingSide, block, true, mappingTimed)});
    }

    const std::uint64_t bytes = kHeaderBytes + (limit - kHeaderBytes) / kBlock * kBlock;
    std::fprintf(stderr, "appending %zu-byte blocks up to %llu bytes, medians of %d rounds:\n", kBlock,
                 static_cast<unsigned long long>(limit), rounds);
    Detail("buffer", Rate(bytes, image));
    Detail("pre-sized mapping", Rate(bytes, mapping));
    if (names.vector != nullptr) {
        Detail("std::vector", Rate(bytes, vector));
    }
    std::fprintf(stderr, "  ratio per round:");
    for (const double ratio : ratios) {
        std::fprintf(stderr, " %.3f", ratio);
    }
    std::fprintf(stderr, "\n  slowest append: buffer %.3f ms, pre-sized mapping %.3f ms\n",
                 imageTimed.worstSeconds * 1e3, mappingTimed.worstSeconds * 1e3);
    std::fprintf(stderr, "  appends over 1 ms: buffer %llu, pre-sized mapping %llu, of %llu\n",
                 static_cast<unsigned long long>(imageTimed.slowAppends),
                 static_cast<unsigned long long>(mappingTimed.slowAppends),
                 static_cast<unsigned long long>((limit - kHeaderBytes) / kBlock));

    Figure(names.ratio, Median(ratios));
    Figure(names.worst, imageTimed.worstSeconds * 1e3);
    if (names.vector != nullptr) {
        Figure(names.vector, Median(vectorRatios));
    }
}

// Appends to a take file's image against appends into a fresh shared mapping of a file given room in
// the same steps, in `folder`; the image's waits for room are left out (a capture never outruns it).
void FileAppendFigure(const std::string& folder, const std::uint8_t* block)
{
    constexpr std::uint64_t kLimit = 512ull << 20;
    std::vector<double> ratios;
    double waited = 0;
    for (int round = 0; round < kFullRounds; ++round) {
        Tally imageTally, fileTally;
        ImageSide imageSide(kLimit, folder + "/takes");
        SharedFileSide fileSide(kLimit, folder + "/buffer-bench-shared.raw");
        TakeTurns({TurnOf(imageSide, block, false, imageTally), TurnOf(fileSide, block, false, fileTally)});
        ratios.push_back(fileTally.seconds / (imageTally.seconds - imageSide.Waited()));
        waited += imageSide.Waited();
        imageSide.Image().Clear();
    }
    std::fprintf(stderr, "appending to a take file's image vs a shared file mapping, %llu MiB in %s:\n  ratio per round:",
                 static_cast<unsigned long long>(kLimit >> 20), folder.c_str());
    for (const double ratio : ratios) {
        std::fprintf(stderr, " %.3f", ratio);
    }
    std::fprintf(stderr, "\n  waits for room, left out: %.3f s in all\n", waited);
    Figure("append_file_vs_shared_mapping", Median(ratios));
}

// Fills a file of its own in `folder` for as long as it lives, in 4 MiB writes synced every 64 MiB, and
// over again from its start once it holds 1 GiB: another program that fills the same disk.
class DiskFiller {
public:
    explicit DiskFiller(const std::string& folder) : path_(folder + "/buffer-bench-filler.raw")
    {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            Fail(path_ + ": " + std::strerror(errno));
        }
        thread_ = std::thread([this] { Fill(); });
    }
    ~DiskFiller()
    {
        stop_.store(true);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    DiskFiller(const DiskFiller&) = delete;
    DiskFiller& operator=(const DiskFiller&) = delete;
    std::uint64_t Written() const { return written_.load(); }

private:
    void Fill()
    {
        std::vector<std::uint8_t> chunk(4u << 20, 0x5A);
        std::uint64_t at = 0;
        while (!stop_.load()) {
            if (pwrite(fd_, chunk.data(), chunk.size(), static_cast<off_t>(at)) < 0) {
                return;
            }
            at = (at + chunk.size()) % kGiB;
            written_.fetch_add(chunk.size());
            if (at % (64u << 20) == 0) {
                fdatasync(fd_);
            }
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

// The slowest single append, as the capture callback makes it, to a take file's image against one in
// memory only, while the take file's threads reserve and sync and another writer fills the same disk.
// The waits for staging are left out (a capture never outruns it).
void CaptureWorstFigure(const std::string& folder, const std::uint8_t* block)
{
    constexpr std::uint64_t kLimit = 384ull << 20;
    Tally fileTally, memoryTally;
    std::uint64_t filled = 0;
    double waited = 0;
    {
        DiskFiller filler(folder);
        ImageSide fileSide(kLimit, folder + "/takes");
        ImageSide memorySide(kLimit);
        const auto timed = [block](ImageSide& side, Tally& tally) -> Turn {
            return [&side, &tally, block] {
                if (side.Full()) {
                    return false;
                }
                for (int i = 0; i < 4096 && !side.Full(); ++i) {
                    side.AwaitStaging();
                    const Clock::time_point before = Clock::now();
                    if (!side.Image().Write(block, kBlock)) {
                        Fail("append refused");
                    }
                    const double seconds = Since(before);
                    tally.seconds += seconds;
                    tally.worstSeconds = std::max(tally.worstSeconds, seconds);
                    tally.slowAppends += seconds > 1e-3 ? 1 : 0;
                }
                return true;
            };
        };
        TakeTurns({timed(fileSide, fileTally), timed(memorySide, memoryTally)});
        filled = filler.Written();
        waited = fileSide.Waited();
        fileSide.Image().Clear();
    }
    std::fprintf(stderr,
                 "slowest single append, %llu MiB, another writer filling the disk (%llu MiB written):\n"
                 "  take file %.3f ms, memory %.3f ms; appends over 1 ms: %llu and %llu; staging waits left out: %.3f s\n",
                 static_cast<unsigned long long>(kLimit >> 20), static_cast<unsigned long long>(filled >> 20),
                 fileTally.worstSeconds * 1e3, memoryTally.worstSeconds * 1e3,
                 static_cast<unsigned long long>(fileTally.slowAppends),
                 static_cast<unsigned long long>(memoryTally.slowAppends), waited);
    Figure("capture_worst_file_vs_memory", fileTally.worstSeconds / memoryTally.worstSeconds);
}

// Anonymous memory of this process, which the kernel cannot write out to a file and drop.
std::uint64_t AnonymousBytes()
{
    std::uint64_t kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned long value = 0;
            if (std::sscanf(line, "RssAnon: %lu kB", &value) == 1) {
                kib = value;
            }
        }
        std::fclose(status);
    }
    return kib << 10;
}

// How much the anonymous memory grows over a take of a minute into a take file, per byte of image.
void AnonymousGrowthFigure(const std::string& folder, const std::uint8_t* block)
{
    const std::uint64_t before = AnonymousBytes();
    ImageSide side(recorder::kMaxImageBytes, folder + "/takes");
    for (int i = 0; i < 60 * 100; ++i) {
        side.Append(block);
    }
    side.Image().FinishImage();
    // As a take at the capture's pace would be: what is written is confirmed by the disk.
    if (!side.Image().SettleStorage(std::chrono::seconds(60))) {
        Fail("the take file did not settle");
    }
    const std::uint64_t after = AnonymousBytes();
    const double growth = after > before ? static_cast<double>(after - before) : 0.0;
    std::fprintf(stderr, "anonymous memory over a 1 min take in a take file: %llu kB before, %llu kB after, image %llu kB\n",
                 static_cast<unsigned long long>(before >> 10), static_cast<unsigned long long>(after >> 10),
                 static_cast<unsigned long long>(side.Image().Size() >> 10));
    Figure("anon_growth_per_take_image", growth / static_cast<double>(side.Image().Size()));
    side.Image().Clear();
}

// The save as the window runs it: with a progress report between chunks, handed to another thread.
double SaveSeconds(const WaveImage& image, const std::string& path)
{
    std::atomic<std::uint64_t> reported{0};
    const Clock::time_point start = Clock::now();
    const recorder::SaveResult result = image.SaveToFile(path, [&reported](std::uint64_t written, std::uint64_t) {
        reported.store(written, std::memory_order_relaxed);
        return true;
    });
    const double seconds = Since(start);
    if (!result.ok) {
        Fail(result.error);
    }
    return seconds;
}

// The baseline: the same bytes written to a new file with plain write() and flushed.
double RawWriteSeconds(const std::uint8_t* bytes, std::uint64_t length, const std::string& path)
{
    const Clock::time_point start = Clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        Fail(path + ": " + std::strerror(errno));
    }
    while (length > 0) {
        const ssize_t written = write(fd, bytes, static_cast<std::size_t>(length));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(path + ": " + std::strerror(errno));
        }
        bytes += written;
        length -= static_cast<std::uint64_t>(written);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        Fail(path + ": " + std::strerror(errno));
    }
    return Since(start);
}

// A save of an image of `size` bytes against the raw write of the same bytes. With `start`, the take
// begins that long as a hole of its take file (read as zeros by both sides) and only the rest is
// written into it: a take past 4 GiB, saved as RF64, without hours of appends.
void SaveFigure(const std::string& folder, const std::uint8_t* block, const std::string& takeFolder,
                const char* name, std::uint64_t size = kGiB, std::uint64_t start = 0, int rounds = kSaveRounds)
{
    ImageSide side(start == 0 ? size : recorder::kMaxTakeBytes, takeFolder, start);
    while (side.Image().Size() + kBlock <= size) {
        side.Append(block);
    }
    WaveImage& image = side.Image();
    image.FinishImage();
    if (!image.SettleStorage(std::chrono::seconds(60))) {
        Fail("the take file did not settle");
    }

    const std::string savePath = folder + "/buffer-bench-save.wav";
    const std::string rawPath = folder + "/buffer-bench-raw.wav";
    std::vector<double> save, raw, ratios;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            save.push_back(SaveSeconds(image, savePath));
            raw.push_back(RawWriteSeconds(image.Data(), image.Size(), rawPath));
        } else {
            raw.push_back(RawWriteSeconds(image.Data(), image.Size(), rawPath));
            save.push_back(SaveSeconds(image, savePath));
        }
        ratios.push_back(raw.back() / save.back());
        unlink(savePath.c_str());
        unlink(rawPath.c_str());
    }
    const std::uint64_t bytes = image.Size();
    std::fprintf(stderr, "saving %llu bytes to %s, medians of %d rounds:\n",
                 static_cast<unsigned long long>(bytes), folder.c_str(), rounds);
    Detail("SaveToFile", Rate(bytes, save));
    Detail("write + fsync", Rate(bytes, raw));
    std::fprintf(stderr, "  ratio per round:");
    for (const double ratio : ratios) {
        std::fprintf(stderr, " %.3f", ratio);
    }
    std::fprintf(stderr, "\n");
    Figure(name, Median(ratios));
    image.Clear();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        folder = tmp;
    } else {
        folder = "/tmp";
    }
    // Take folders are only ever absolute.
    folder = std::filesystem::absolute(folder).string();

    std::vector<std::uint8_t> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }

    AppendFigures(kGiB, kRounds, {"append_vs_limit", "append_worst_ms", "append_vs_vector"}, block.data());
    AppendFigures(recorder::kMaxImageBytes, kFullRounds, {"append_full_vs_limit", "append_full_worst_ms", nullptr},
                  block.data());
    SaveFigure(folder, block.data(), "", "save_vs_raw_write");
    SaveFigure(folder, block.data(), folder + "/takes", "save_file_vs_raw_write");
    // A take of 5 GiB, saved as RF64; each round writes 10 GiB, so fewer of them.
    SaveFigure(folder, block.data(), folder + "/takes", "save_rf64_5gib_vs_raw_write", 5 * kGiB, 5 * kGiB - 64 * kBlock,
               3);
    FileAppendFigure(folder, block.data());
    CaptureWorstFigure(folder, block.data());
    AnonymousGrowthFigure(folder, block.data());
    return 0;
}
