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

bool Fill(recorder::WaveImage& image, std::uint64_t bytes) {
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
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
        // Alternating rounds, so that both sizes see the same machine; the first round of each warms up.
        std::vector<double> shortTimes, fullTimes;
        for (int round = 0; round < 10; ++round) {
            const double s = StopSeconds(shortImage), f = StopSeconds(fullImage);
            if (s <= 0 || f <= 0) {
                std::fprintf(stderr, "stop_bench: a stop failed\n");
                return 1;
            }
            if (round == 0) continue;
            shortTimes.push_back(s);
            fullTimes.push_back(f);
        }
        const double shortTime = Median(shortTimes), fullTime = Median(fullTimes);
        const char* suffix = file ? "_file" : "";
        std::printf("stop%s_short_ms %.3f\nstop%s_full_ms %.3f\n", suffix, shortTime * 1e3, suffix, fullTime * 1e3);
        std::printf("figure stop%s_full_vs_short %.3f\n", suffix, fullTime / shortTime);
        std::fflush(stdout);
        shortImage.Clear();
        fullImage.Clear();
    }
    BASS_RecordFree();
    BASS_Free();
    return 0;
}
