// Captures from the input that is on (the default source) through the audio library for a number of
// seconds, reading every byte of every block (as parecord, the baseline, reads them to write them
// out), and prints what it cost:
//   cpu_seconds <user+system seconds of this whole process>
//   frames <frames delivered>
//   elapsed_seconds <from the start call to the stop call>
//   frames_ratio <frames delivered per second of real time / 96000>
// The ratio is measured between two marks: the blocks that arrived earliest relative to the frames
// delivered up to them, in the first and in the last fifth of the run. So a late wake-up of the
// capture thread does not count, a source that hands out its data in bursts ahead of time (as the
// test sine source does, 2 s at a time) neither, and data the server dropped shows as a ratio below 1.
#include "Bass.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 96000;
constexpr std::uint32_t kFrameBytes = 4;

struct Run {
    std::uint64_t checksum = 0;
    std::vector<Clock::time_point> times;
    std::vector<std::uint64_t> framesUpTo;
};

BassBool Store(BassHandle, const void* samples, std::uint32_t length, void* user) {
    auto* run = static_cast<Run*>(user);
    const auto* words = static_cast<const std::uint8_t*>(samples);
    for (std::uint32_t i = 0; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, words + i, 8);
        run->checksum ^= word;
    }
    const std::uint64_t before = run->framesUpTo.empty() ? 0 : run->framesUpTo.back();
    if (run->times.size() < run->times.capacity()) {
        run->times.push_back(Clock::now());
        run->framesUpTo.push_back(before + length / kFrameBytes);
    }
    return 1;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: capture_bench [seconds]\n");
        return 2;
    }
    Run run;
    run.times.reserve(static_cast<std::size_t>(seconds * 1000) + 1000);
    run.framesUpTo.reserve(run.times.capacity());

    if (BASS_RecordInit(kDefaultDevice) == 0) {
        std::fprintf(stderr, "capture_bench: no sound server\n");
        return 1;
    }
    const auto start = Clock::now();
    const BassHandle handle = BASS_RecordStart(kRate, 2, 0, &Store, &run);
    if (handle == 0) {
        std::fprintf(stderr, "capture_bench: the capture did not start\n");
        BASS_RecordFree();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    BASS_ChannelStop(handle);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    BASS_RecordFree();

    std::printf("cpu_seconds %.4f\n", CpuSeconds());
    std::printf("frames %llu\n",
                static_cast<unsigned long long>(run.framesUpTo.empty() ? 0 : run.framesUpTo.back()));
    std::printf("elapsed_seconds %.4f\n", elapsed);
    std::printf("frames_ratio %.6f\n", FramesRatio(run));
    std::printf("checksum %016llx\n", static_cast<unsigned long long>(run.checksum));
    return 0;
}
