// Sources of every channel layout, against a real server of each kind: a null sink of that layout
// has a tone played into each of its first two channels, and its monitor is recorded through the
// library. Channels without both a left and a right (an interface in its multichannel mode) are
// recorded first as left, second as right; a stereo source as it is; a source of one channel, at
// any position, on both sides.
#include "AudioTesting.h"
#include "Tone.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace pelvaro::test {
namespace {

constexpr unsigned kRate = 96000;
constexpr double kFirstTone = 500.0;
constexpr double kSecondTone = 800.0;

// A WAV image of `channels` channels, 16 bit: the first tone in channel 1, the second in channel 2,
// silence in the others.
std::vector<std::uint8_t> TwoToneWav(unsigned channels, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * kRate);
    const std::uint32_t dataBytes = frames * channels * 2;
    std::vector<std::uint8_t> wav;
    wav.reserve(44 + dataBytes);
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto tag = [&](const char* text) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(text[i]));
    };
    tag("RIFF");
    put(36 + dataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(kRate, 4);
    put(kRate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    tag("data");
    put(dataBytes, 4);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            const double tone = c == 0 ? kFirstTone : c == 1 ? kSecondTone : 0.0;
            const double value = tone == 0.0 ? 0.0 : 0.5 * std::sin(2.0 * M_PI * tone * f / kRate);
            put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767))), 2);
        }
    }
    return wav;
}

struct Layout {
    const char* name;
    unsigned channels;
    const char* map;
    double left;  // the tone the recording holds on each side
    double right;
    // PipeWire (0.3) puts nothing a player sends at an aux position beside a front-left one into
    // the sink's channel there, but puts a plain stereo player's right into it: that is how a user
    // gets a tone onto it there.
    bool pipeWirePlaysItInStereo = false;
};

class Channels : public ServerTest {};

TEST_P(Channels, TheFirstTwoChannelsOfASourceAreRecordedAsLeftAndRight) {
    const Layout layouts[] = {
        {"four channels without left and right", 4, "aux0,aux1,aux2,aux3", kFirstTone, kSecondTone},
        {"eight channels without left and right", 8, "aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7", kFirstTone,
         kSecondTone},
        {"stereo", 2, "front-left,front-right", kFirstTone, kSecondTone},
        {"mono, heard on both sides", 1, "mono", kFirstTone, kFirstTone},
        // An interface's one microphone channel in its multichannel mode, and a source of one
        // channel at a side's position: each is heard on both sides.
        {"one channel at aux0, heard on both sides", 1, "aux0", kFirstTone, kFirstTone},
        {"one channel at front-left, heard on both sides", 1, "front-left", kFirstTone, kFirstTone},
        {"front-left and aux1: the second channel is the right side", 2, "front-left,aux1", kFirstTone,
         kSecondTone, true},
        {"front-right and aux0: the first channel is the left side", 2, "aux0,front-right", kFirstTone,
         kSecondTone, true},
    };
    int round = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string sink = "pelvaro_layout" + std::to_string(++round);
        // Named after the sink, so its monitor's input is told from the other null sinks' ones.
        const std::string module = server_.Pactl(
            "load-module module-null-sink sink_name=" + sink + " sink_properties=device.description=" + sink +
            " channels=" + std::to_string(layout.channels) + " channel_map=" + layout.map);
        ASSERT_FALSE(module.empty()) << server_.Logs();
        const std::string monitor = sink + ".monitor";
        ASSERT_TRUE(WaitUntil([&] {
            BASS_RecordTakeInputs();
            return InputNamed(DescriptionOf(monitor)) >= 0;
        }));
        ASSERT_NE(BASS_RecordSetInput(InputNamed(DescriptionOf(monitor)), kInputOn, -1.0f), 0);

        const std::string path = server_.Folder() + "/" + sink + ".wav";
        {
            const auto tone = TwoToneWav(layout.channels, 3.0);
            std::ofstream file(path, std::ios::binary);
            file.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size()));
            ASSERT_TRUE(file.good());
        }
        const std::string play = "paplay --server=unix:" + server_.Socket() + " --device=" + sink +
                                 (layout.pipeWirePlaysItInStereo && server_.Kind() == ServerKind::PipeWire
                                      ? std::string()
                                      : std::string(" --channel-map=") + layout.map) +
                                 " " + path + " >" + path + ".log 2>&1";
        std::thread player([&] { EXPECT_EQ(std::system(play.c_str()), 0) << "paplay played the tones"; });
        struct Join {
            std::thread& thread;
            ~Join() {
                if (thread.joinable()) thread.join();
            }
        } join{player};
        ASSERT_TRUE(WaitUntil([&] { return !server_.Pactl("list short sink-inputs").empty(); }));

        CaptureLog log;
        const BassHandle handle = BASS_RecordStart(kRate, 2, 0, &LogBlock, &log);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(log.WaitForBlocks(75));  // 1.5 s
        ASSERT_NE(BASS_ChannelStop(handle), 0);
        player.join();
        server_.PactlOk("unload-module " + module.substr(0, module.find('\n')));

        std::lock_guard lock(log.mutex);
        const std::size_t skip = kRate / 5;  // the start, where the stream may still settle
        const std::size_t frames = log.samples.size() / 2;
        ASSERT_GT(frames, skip + kRate);
        const std::int16_t* body = log.samples.data() + skip * 2;
        const double tones[] = {layout.left, layout.right};
        // The tones are 300 Hz apart: which one a side carries is plain at a tolerance of 25 Hz. It is
        // read in windows of 0.1 s, so that a player that underruns on a busy machine (a short silence
        // in the tone) spoils one window, not the reading.
        for (unsigned side = 0; side < 2; ++side) {
            EXPECT_GT(Rms(body, frames - skip, 2, side), 0.1) << "side " << side << " carries sound";
            EXPECT_NEAR(SoundingFrequency(body, frames - skip, 2, side, kRate, kRate / 10, 8), tones[side], 25.0)
                << "side " << side;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Channels, ServerKinds(), ServerKindName);

}  // namespace
}  // namespace pelvaro::test
