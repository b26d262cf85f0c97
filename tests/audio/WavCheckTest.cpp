// The image check that guards playback: what it accepts, and a table of images it must refuse.
#include "Tone.h"
#include "WavCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pelvaro::audio {
namespace {

using Image = std::vector<std::uint8_t>;

void PutU16(Image& image, std::size_t at, std::uint16_t v) {
    image[at] = static_cast<std::uint8_t>(v);
    image[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(Image& image, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 0.01 s of stereo at 96000 frames/s: 960 frames, 3840 data bytes after a 44-byte header.
Image Canonical() { return test::MakeToneWav(440.0, 0.01, 96000, 2); }

std::optional<WavLayout> Check(const Image& image) { return CheckWavImage(image.data(), image.size()); }

TEST(WavCheck, AcceptsTheCanonicalImageAndFindsItsFrames) {
    const auto layout = Check(Canonical());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->channels, 2);
    EXPECT_EQ(layout->frameRate, 96000u);
    EXPECT_EQ(layout->dataOffset, 44u);
    EXPECT_EQ(layout->dataBytes, 3840u);
}

TEST(WavCheck, AcceptsTheEmptyImageOfAStopBeforeAnyBlock) {
    const auto layout = Check(test::MakeToneWav(440.0, 0.0));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataBytes, 0u);
}

TEST(WavCheck, TakesChannelsAndRateFromTheFormatChunk) {
    const auto layout = Check(test::MakeToneWav(440.0, 0.01, 22050, 1));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->channels, 1);
    EXPECT_EQ(layout->frameRate, 22050u);
}

TEST(WavCheck, SkipsOtherChunksIncludingPaddingAndALongerFormatChunk) {
    Image image = Canonical();
    // A format chunk of 18 bytes (with cbSize) and an odd-sized "LIST" chunk with its pad byte,
    // both before the data chunk.
    Image withExtras(image.begin(), image.begin() + 12);
    const Image fmt18 = {'f', 'm', 't', ' ', 18, 0, 0, 0};
    withExtras.insert(withExtras.end(), fmt18.begin(), fmt18.end());
    withExtras.insert(withExtras.end(), image.begin() + 20, image.begin() + 36);
    withExtras.insert(withExtras.end(), {0, 0});
    const Image list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    withExtras.insert(withExtras.end(), list.begin(), list.end());
    withExtras.insert(withExtras.end(), image.begin() + 36, image.end());
    const auto layout = Check(withExtras);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataOffset, 12u + 26u + 12u + 8u);
    EXPECT_EQ(layout->dataBytes, 3840u);
}

TEST(WavCheck, LeavesOutATrailingPartialFrame) {
    Image image = Canonical();
    image.resize(image.size() - 1);
    PutU32(image, 40, 3839);
    const auto layout = Check(image);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataBytes, 3836u);
}

TEST(WavCheck, ReadsNothingBeyondTheGivenLength) {
    // The length given covers less than the buffer: a data chunk reaching past it is refused.
    const Image image = Canonical();
    EXPECT_FALSE(CheckWavImage(image.data(), image.size() - 2));
    EXPECT_TRUE(CheckWavImage(image.data(), image.size()));
}

struct RefusedImage {
    std::string name;
    std::function<void(Image&)> spoil;
};

void PrintTo(const RefusedImage& image, std::ostream* out) { *out << image.name; }

class WavCheckRefuses : public ::testing::TestWithParam<RefusedImage> {};

TEST_P(WavCheckRefuses, Image) {
    Image image = Canonical();
    GetParam().spoil(image);
    EXPECT_FALSE(Check(image));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WavCheckRefuses,
    ::testing::Values(
        RefusedImage{"SizeZero", [](Image& i) { i.clear(); }},
        RefusedImage{"OnlyTheRiffHeader", [](Image& i) { i.resize(12); }},
        RefusedImage{"CutInsideTheFormatChunk", [](Image& i) { i.resize(30); }},
        RefusedImage{"CutBeforeTheDataChunk", [](Image& i) { i.resize(36); }},
        RefusedImage{"CutInsideTheData", [](Image& i) { i.resize(100); }},
        RefusedImage{"WrongRiffTag", [](Image& i) { std::memcpy(i.data(), "RIFX", 4); }},
        RefusedImage{"WrongWaveTag", [](Image& i) { std::memcpy(i.data() + 8, "AVI ", 4); }},
        RefusedImage{"NoFormatChunk", [](Image& i) { std::memcpy(i.data() + 12, "junk", 4); }},
        RefusedImage{"NoDataChunk", [](Image& i) { std::memcpy(i.data() + 36, "date", 4); }},
        RefusedImage{"DataBeyondLength", [](Image& i) { PutU32(i, 40, 3841); }},
        RefusedImage{"DataSizeHuge", [](Image& i) { PutU32(i, 40, 0xFFFFFFFFu); }},
        RefusedImage{"FormatChunkTooShort", [](Image& i) { PutU32(i, 16, 14); }},
        RefusedImage{"FormatChunkBeyondLength", [](Image& i) { PutU32(i, 16, 0xFFFFFFF0u); }},
        RefusedImage{"NotPcm", [](Image& i) { PutU16(i, 20, 3); }},
        RefusedImage{"Extensible", [](Image& i) { PutU16(i, 20, 0xFFFE); }},
        RefusedImage{"EightBit", [](Image& i) { PutU16(i, 34, 8); }},
        RefusedImage{"TwentyFourBit", [](Image& i) { PutU16(i, 34, 24); }},
        RefusedImage{"NoChannels", [](Image& i) { PutU16(i, 22, 0); }},
        RefusedImage{"TooManyChannels", [](Image& i) { PutU16(i, 22, 33); }},
        RefusedImage{"RateZero", [](Image& i) { PutU32(i, 24, 0); }},
        RefusedImage{"RateTooHigh", [](Image& i) { PutU32(i, 24, 400000); }},
        RefusedImage{"DataBeforeFormat",
                     [](Image& i) {
                         Image swapped(i.begin(), i.begin() + 12);
                         swapped.insert(swapped.end(), i.begin() + 36, i.end());
                         swapped.insert(swapped.end(), i.begin() + 12, i.begin() + 36);
                         i = swapped;
                     }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelvaro::audio
