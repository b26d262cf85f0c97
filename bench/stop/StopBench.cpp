// Time from the stop command to a playable image, for the largest image against a one-second one.
// Stopping does what the record command's stop does: end the capture, patch the header, make the
// playback stream over the image in place. None of it may depend on the image's length.
// Needs a sound server with a source (bench.sh starts a private one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Bass.h"
#include "TakeFile.h"
#include "WaveImage.h"

namespace {

BassBool Discard(BassHandle, const void*, std::uint32_t, void*) { return 1; }

// Fills `image` to `bytes`; with `start`, its take begins that long, the sound up to there a hole
// of its take file.
bool Fill(recorder::WaveImage& image, std::uint64_t bytes, std::uint64_t start = 0) {
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    image.StartNextTakeAt(start);
    if (!image.BeginImage(header)) return false;
    std::vector<std::uint8_t> chunk(1 << 20, 0x11);
    while (image.Size() < bytes) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - image.Size()));
        if (image.Write(chunk.data(), n)) continue;
        // Faster than any capture: a take file's room comes from its keeper thread a moment later.
        if (!image.FileBacked() || image.DiskRefused()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Seconds from stopping a running capture until the image has a playback stream; negative on failure.
double StopSeconds(recorder::WaveImage& image) {
    const BassHandle capture = BASS_RecordStart(96000, 2, 0, Discard, nullptr);
    if (capture == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    image.SetPosition(image.Size());
    const auto start = std::chrono::steady_clock::now();
    BASS_ChannelStop(capture);
    image.FinishImage();
    const BassHandle stream = BASS_StreamCreateFile(1, image.Data(), 0, image.Size(), 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (stream == 0) return -1;
    BASS_StreamFree(stream);
    return took.count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Stops of the two images in alternating rounds, so that both sizes see the same machine; the first
// round of each warms up. Prints their medians and the long one's against the short one's.
bool PrintStops(recorder::WaveImage& shortImage, recorder::WaveImage& longImage, const std::string& shortName,
                const std::string& longName, const std::string& figure) {
    std::vector<double> shortTimes, longTimes;
    for (int round = 0; round < 10; ++round) {
        const double s = StopSeconds(shortImage), l = StopSeconds(longImage);
        if (s <= 0 || l <= 0) {
            std::fprintf(stderr, "stop_bench: a stop failed\n");
            return false;
        }
        if (round == 0) continue;
        shortTimes.push_back(s);
        longTimes.push_back(l);
    }
    const double shortTime = Median(shortTimes), longTime = Median(longTimes);
    std::printf("%s %.3f\n%s %.3f\n", shortName.c_str(), shortTime * 1e3, longName.c_str(), longTime * 1e3);
    std::printf("figure %s %.3f\n", figure.c_str(), longTime / shortTime);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main() {
    if (BASS_RecordInit(kDefaultDevice) == 0 || BASS_Init(kDefaultDevice, 96000, 0, nullptr, nullptr) == 0) {
        std::fprintf(stderr, "stop_bench: no sound server\n");
        return 1;
    }
    // In memory, and with a take file behind each image (as the program has it where it can).
    const std::string folder = recorder::DefaultTakeFolder();
    for (const bool file : {false, true}) {
        recorder::WaveImage shortImage(recorder::kMaxImageBytes, "", file ? folder : "");
        recorder::WaveImage fullImage(recorder::kMaxImageBytes, "", file ? folder : "");
        if (!Fill(shortImage, recorder::kHeaderBytes + 384000) || !Fill(fullImage, recorder::kMaxImageBytes) ||
            shortImage.FileBacked() != file || fullImage.FileBacked() != file) {
            std::fprintf(stderr, "stop_bench: could not fill the images%s\n", file ? " in take files" : "");
            return 1;
        }
        const char* suffix = file ? "_file" : "";
        if (!PrintStops(shortImage, fullImage, std::string("stop") + suffix + "_short_ms",
                        std::string("stop") + suffix + "_full_ms", std::string("stop") + suffix + "_full_vs_short")) {
            return 1;
        }
        shortImage.Clear();
        fullImage.Clear();
    }
    // A take of 5 GiB in its take file, past the WAV line, against a take of a second.
    {
        constexpr std::uint64_t kLong = 5ull << 30;
        recorder::WaveImage shortImage(recorder::kMaxTakeBytes, "", folder);
        recorder::WaveImage longImage(recorder::kMaxTakeBytes, "", folder);
        if (!Fill(shortImage, recorder::kHeaderBytes + 384000) || !Fill(longImage, kLong, kLong - (8 << 20)) ||
            !shortImage.FileBacked() || !longImage.FileBacked()) {
            std::fprintf(stderr, "stop_bench: could not fill the 5 GiB take\n");
            return 1;
        }
        if (!PrintStops(shortImage, longImage, "stop_file_1s_ms", "stop_file_5gib_ms", "stop_5gib_vs_1s")) {
            return 1;
        }
        shortImage.Clear();
        longImage.Clear();
    }
    BASS_RecordFree();
    BASS_Free();
    return 0;
}
