// Throughput of the WAV image buffer against plain memory and plain file writes, measured side by side.
//
// Prints one line per figure, "figure NAME VALUE"; details go to stderr.
//   buffer_bench [folder for the save files, default $TMPDIR or /tmp]
#include "WaveImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using recorder::WaveImage;

constexpr std::size_t kBlock = 3840;  // 10 ms of audio
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kRounds = 5;
constexpr int kFullRounds = 3;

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

struct Run {
    double seconds = 0;
    double worstSeconds = 0;  // only when each append is timed
    std::uint64_t bytes = 0;
};

recorder::WaveHeaderRecord StartHeader()
{
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    return header;
}

// Appends blocks to a fresh image until the next one would not fit, as the capture callback does.
Run AppendToImage(std::uint64_t limit, const std::vector<std::uint8_t>& block, bool timeEach,
                  WaveImage* keep = nullptr)
{
    WaveImage fresh(limit);
    WaveImage& image = keep != nullptr ? *keep : fresh;
    if (!image.BeginImage(StartHeader())) {
        Fail("cannot begin an image");
    }
    Run run;
    const Clock::time_point start = Clock::now();
    while (image.Room() >= kBlock) {
        if (timeEach) {
            const Clock::time_point before = Clock::now();
            const bool stored = image.Write(block.data(), kBlock);
            run.worstSeconds = std::max(run.worstSeconds, Since(before));
            if (!stored) {
                Fail("append refused");
            }
        } else if (!image.Write(block.data(), kBlock)) {
            Fail("append refused");
        }
    }
    run.seconds = Since(start);
    run.bytes = image.Size();
    return run;
}

// The same blocks copied into an anonymous mapping that already has the final size; its pages are
// untouched, so it pays the same page faults and nothing else.
Run AppendToMapping(std::uint64_t limit, const std::vector<std::uint8_t>& block, bool timeEach)
{
    const auto length = static_cast<std::size_t>(limit);
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        Fail(std::string("mmap: ") + std::strerror(errno));
    }
    auto* base = static_cast<std::uint8_t*>(mapped);
    const recorder::WaveHeaderRecord header = StartHeader();
    std::memcpy(base, &header, sizeof header);
    std::uint64_t size = sizeof header;
    Run run;
    const Clock::time_point start = Clock::now();
    while (limit - size >= kBlock) {
        if (timeEach) {
            const Clock::time_point before = Clock::now();
            std::memcpy(base + size, block.data(), kBlock);
            run.worstSeconds = std::max(run.worstSeconds, Since(before));
        } else {
            std::memcpy(base + size, block.data(), kBlock);
        }
        size += kBlock;
    }
    run.seconds = Since(start);
    run.bytes = size;
    munmap(mapped, length);
    return run;
}

Run AppendToVector(std::uint64_t limit, const std::vector<std::uint8_t>& block)
{
    std::vector<std::uint8_t> image;
    const recorder::WaveHeaderRecord header = StartHeader();
    const auto* headerBytes = reinterpret_cast<const std::uint8_t*>(&header);
    image.insert(image.end(), headerBytes, headerBytes + sizeof header);
    Run run;
    const Clock::time_point start = Clock::now();
    while (limit - image.size() >= kBlock) {
        image.insert(image.end(), block.begin(), block.end());
    }
    run.seconds = Since(start);
    run.bytes = image.size();
    return run;
}

double Throughput(const std::vector<Run>& runs)
{
    std::vector<double> rates;
    for (const Run& run : runs) {
        rates.push_back(static_cast<double>(run.bytes) / run.seconds);
    }
    return Median(rates);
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

// Up to `limit`: buffer against the pre-sized mapping (and the vector if asked), alternating which
// goes first; then timed appends for the slowest single one.
void AppendFigures(std::uint64_t limit, int rounds, const char* ratioName, const char* worstName,
                   const char* vectorName, const std::vector<std::uint8_t>& block)
{
    std::vector<Run> buffer, mapping, vector;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            buffer.push_back(AppendToImage(limit, block, false));
            mapping.push_back(AppendToMapping(limit, block, false));
        } else {
            mapping.push_back(AppendToMapping(limit, block, false));
            buffer.push_back(AppendToImage(limit, block, false));
        }
        if (vectorName != nullptr) {
            vector.push_back(AppendToVector(limit, block));
        }
    }
    double worst = 0;
    double mappingWorst = 0;
    for (int round = 0; round < 2; ++round) {
        worst = std::max(worst, AppendToImage(limit, block, true).worstSeconds);
        mappingWorst = std::max(mappingWorst, AppendToMapping(limit, block, true).worstSeconds);
    }

    std::fprintf(stderr, "appending %zu-byte blocks up to %llu bytes, medians of %d:\n", kBlock,
                 static_cast<unsigned long long>(limit), rounds);
    Detail("buffer", Throughput(buffer));
    Detail("pre-sized mapping", Throughput(mapping));
    if (vectorName != nullptr) {
        Detail("std::vector", Throughput(vector));
    }
    std::fprintf(stderr, "  slowest append: buffer %.3f ms, pre-sized mapping %.3f ms\n", worst * 1e3,
                 mappingWorst * 1e3);

    Figure(ratioName, Throughput(buffer) / Throughput(mapping));
    Figure(worstName, worst * 1e3);
    if (vectorName != nullptr) {
        Figure(vectorName, Throughput(buffer) / Throughput(vector));
    }
}

double SaveSeconds(const WaveImage& image, const std::string& path)
{
    const Clock::time_point start = Clock::now();
    const recorder::SaveResult result = image.SaveToFile(path);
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

void SaveFigure(const std::string& folder, const std::vector<std::uint8_t>& block)
{
    WaveImage image(kGiB);
    AppendToImage(kGiB, block, false, &image);
    image.FinishImage();

    const std::string savePath = folder + "/buffer-bench-save.wav";
    const std::string rawPath = folder + "/buffer-bench-raw.wav";
    std::vector<double> save, raw;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            save.push_back(SaveSeconds(image, savePath));
            raw.push_back(RawWriteSeconds(image.Data(), image.Size(), rawPath));
        } else {
            raw.push_back(RawWriteSeconds(image.Data(), image.Size(), rawPath));
            save.push_back(SaveSeconds(image, savePath));
        }
        unlink(savePath.c_str());
        unlink(rawPath.c_str());
    }
    const double bytes = static_cast<double>(image.Size());
    std::fprintf(stderr, "saving %llu bytes to %s, medians of %d:\n",
                 static_cast<unsigned long long>(image.Size()), folder.c_str(), kRounds);
    Detail("SaveToFile", bytes / Median(save));
    Detail("write + fsync", bytes / Median(raw));
    Figure("save_vs_raw_write", Median(raw) / Median(save));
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

    std::vector<std::uint8_t> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }

    AppendFigures(kGiB, kRounds, "append_vs_limit", "append_worst_ms", "append_vs_vector", block);
    AppendFigures(recorder::kMaxImageBytes, kFullRounds, "append_full_vs_limit", "append_full_worst_ms",
                  nullptr, block);
    SaveFigure(folder, block);
    return 0;
}
