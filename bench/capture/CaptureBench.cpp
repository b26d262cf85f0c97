// Captures from the input that is on (the default source) through the audio library for a number of
// seconds, appending every block to a WAV image and scanning it for clipping as the recorder does,
// and prints what it cost:
//   cpu_seconds <user+system seconds of this whole process, from the start call to the stop call>
//   baseline_cpu_seconds <the same span's CPU seconds of the process given as the baseline>
//   frames <frames delivered>
//   elapsed_seconds <from the start call to the stop call>
//   frames_ratio <frames delivered per second of real time / 96000>
//   first_block_seconds <from the start call to the first block>
// The baseline (parecord, recording the same source) runs already; reading its CPU time at the same
// two moments measures both sides over one span of the same steady flow, without the set-up and
// tear-down of either.
// The ratio is measured between two marks: the blocks that arrived earliest relative to the frames
// delivered up to them, in the first and in the last fifth of the run. So a late wake-up of the
// capture thread does not count, and data the server dropped shows as a ratio below 1.
#include "Bass.h"
#include "ClipScan.h"
#include "TakeFile.h"
#include "WaveImage.h"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 96000;
constexpr std::uint32_t kFrameBytes = 4;

struct Run {
    // A take file in the cache folder behind the image, as in the program.
    explicit Run(std::uint64_t imageBytes) : image(imageBytes, "", recorder::DefaultTakeFolder()) {}
    recorder::WaveImage image;
    recorder::ClipScan scan{kRate};
    bool stored = true;
    std::vector<Clock::time_point> times;
    std::vector<std::uint64_t> framesUpTo;
};

BassBool Store(BassHandle, const void* samples, std::uint32_t length, void* user) {
    auto* run = static_cast<Run*>(user);
    run->stored = run->image.Write(samples, length) && run->stored;
    run->scan.Scan(static_cast<const std::int16_t*>(samples), length / kFrameBytes);
    const std::uint64_t before = run->framesUpTo.empty() ? 0 : run->framesUpTo.back();
    if (run->times.size() < run->times.capacity()) {
        run->times.push_back(Clock::now());
        run->framesUpTo.push_back(before + length / kFrameBytes);
    }
    return 1;
}

double OwnCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU time of every thread of process `pid` so far, from the scheduler's own count (the first
// field of each thread's schedstat, in nanoseconds); negative when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (!(in >> nanoseconds)) continue;
        total += static_cast<double>(nanoseconds) / 1e9;
        any = true;
    }
    return any ? total : -1.0;
}

double FramesRatio(const Run& run) {
    const std::size_t n = run.times.size();
    if (n < 3) return 0.0;
    const auto seconds = [&](std::size_t i) {
        return std::chrono::duration<double>(run.times[i] - run.times[0]).count();
    };
    const auto lead = [&](std::size_t i) {
        return seconds(i) - static_cast<double>(run.framesUpTo[i]) / kRate;
    };
    const double span = seconds(n - 1);
    std::size_t early = 0, late = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (seconds(i) <= span / 5 && lead(i) < lead(early)) early = i;
        if (seconds(i) >= span * 4 / 5 && (late == 0 || lead(i) < lead(late))) late = i;
    }
    if (late == 0) return 0.0;
    const double frames = static_cast<double>(run.framesUpTo[late] - run.framesUpTo[early]);
    return frames / ((seconds(late) - seconds(early)) * kRate);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const pid_t baseline = argc > 2 ? static_cast<pid_t>(std::atol(argv[2])) : 0;
    if (!(seconds > 0) || baseline <= 0) {
        std::fprintf(stderr, "usage: capture_bench <seconds> <pid of the baseline process>\n");
        return 2;
    }
    // Room for the whole run and a margin, so that the image never runs out.
    Run run(recorder::kHeaderBytes + static_cast<std::uint64_t>((seconds + 10) * kRate) * kFrameBytes);
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    if (!run.image.BeginImage(header)) {
        std::fprintf(stderr, "capture_bench: no memory for the image\n");
        return 1;
    }
    run.times.reserve(static_cast<std::size_t>(seconds * 1000) + 1000);
    run.framesUpTo.reserve(run.times.capacity());

    if (BASS_RecordInit(kDefaultDevice) == 0) {
        std::fprintf(stderr, "capture_bench: no sound server\n");
        return 1;
    }
    const double baselineBefore = ProcessCpuSeconds(baseline);
    const double cpuBefore = OwnCpuSeconds();
    const auto start = Clock::now();
    const BassHandle handle = BASS_RecordStart(kRate, 2, 0, &Store, &run);
    if (handle == 0) {
        std::fprintf(stderr, "capture_bench: the capture did not start\n");
        BASS_RecordFree();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    BASS_ChannelStop(handle);
    const double cpu = OwnCpuSeconds() - cpuBefore;
    const double baselineAfter = ProcessCpuSeconds(baseline);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    BASS_RecordFree();
    if (baselineBefore < 0 || baselineAfter < 0) {
        std::fprintf(stderr, "capture_bench: the CPU time of process %ld cannot be read\n",
                     static_cast<long>(baseline));
        return 1;
    }
    if (!run.stored) {
        std::fprintf(stderr, "capture_bench: the image refused a block\n");
        return 1;
    }

    std::printf("cpu_seconds %.6f\n", cpu);
    std::printf("baseline_cpu_seconds %.6f\n", baselineAfter - baselineBefore);
    std::printf("frames %llu\n",
                static_cast<unsigned long long>(run.framesUpTo.empty() ? 0 : run.framesUpTo.back()));
    std::printf("elapsed_seconds %.4f\n", elapsed);
    std::printf("frames_ratio %.6f\n", FramesRatio(run));
    std::printf("first_block_seconds %.4f\n",
                run.times.empty() ? 0.0 : std::chrono::duration<double>(run.times[0] - start).count());
    return 0;
}
