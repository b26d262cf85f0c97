// The image check that guards playback: what it accepts, and a table of images it must refuse.
#include "Tone.h"
#include "WavCheck.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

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

// An image far past 4 GiB: address space that reads as zeros and costs only the header's page. Only
// that page is writable, so that even a system that commits no memory it cannot back grants the rest.
class HugeImage {
public:
    explicit HugeImage(std::uint64_t bytes) : bytes_(bytes) {
        void* memory = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) return;
        data_ = static_cast<std::uint8_t*>(memory);
        if (mprotect(data_, 4096, PROT_READ | PROT_WRITE) != 0) {
            munmap(data_, bytes_);
            data_ = nullptr;
        }
    }
    ~HugeImage() {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    HugeImage(const HugeImage&) = delete;
    HugeImage& operator=(const HugeImage&) = delete;
    std::uint8_t* Data() { return data_; }

private:
    std::uint64_t bytes_;
    std::uint8_t* data_ = nullptr;
};

constexpr std::uint64_t kGiB = 1ull << 30;

enum class Form { Riff, Rf64, Rf64WithoutDs64 };

// The chunks of a stereo 16-bit image at 96000 frames/s as bytes: "RF64" with a ds64 chunk telling
// `ds64Data` data bytes, or without one, or "RIFF"; the data chunk's own 32-bit size is `dataField`.
Image HeaderOf(Form form, std::uint32_t dataField, std::uint64_t ds64Data) {
    Image header = Canonical();
    header.resize(44);
    PutU32(header, 40, dataField);
    if (form == Form::Riff) return header;
    std::memcpy(header.data(), "RF64", 4);
    PutU32(header, 4, 0xFFFFFFFFu);
    if (form == Form::Rf64WithoutDs64) return header;
    Image ds64 = {'d', 's', '6', '4', 28, 0, 0, 0};
    ds64.resize(8 + 28, 0);
    for (int i = 0; i < 8; ++i) ds64[16 + i] = static_cast<std::uint8_t>(ds64Data >> (8 * i));
    header.insert(header.begin() + 12, ds64.begin(), ds64.end());
    return header;
}

struct LongImage {
    const char* name;
    Form form;
    std::uint32_t dataField;
    std::uint64_t ds64Data;
    std::uint64_t dataBytes;  // what the check must find; 0: refused
};

void PrintTo(const LongImage& image, std::ostream* out) { *out << image.name; }

class WavCheckPast4GiB : public ::testing::TestWithParam<LongImage> {};

// The data bytes of the images: 30 GiB and a bit, about 23 h of the program's format.
constexpr std::uint64_t kLongData = 30 * kGiB + 3840;

// An image of 30 GiB is found whole, wherever its size is told.
TEST_P(WavCheckPast4GiB, FindsTheWholeData) {
    const LongImage& c = GetParam();
    const Image header = HeaderOf(c.form, c.dataField, c.ds64Data);
    const std::uint64_t length = header.size() + kLongData;
    HugeImage image(length);
    ASSERT_NE(image.Data(), nullptr);
    std::memcpy(image.Data(), header.data(), header.size());
    const auto layout = CheckWavImage(image.Data(), length);
    if (c.dataBytes == 0) {
        EXPECT_FALSE(layout);
        return;
    }
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataOffset, header.size());
    EXPECT_EQ(layout->dataBytes, c.dataBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WavCheckPast4GiB,
    ::testing::Values(LongImage{"Rf64", Form::Rf64, 0xFFFFFFFFu, kLongData, kLongData},
                      LongImage{"Rf64ShorterThanTheBytes", Form::Rf64, 0xFFFFFFFFu, 5 * kGiB + 4, 5 * kGiB + 4},
                      LongImage{"Rf64LongerThanTheBytes", Form::Rf64, 0xFFFFFFFFu, kLongData + 4, 0},
                      LongImage{"Rf64WithADataSizeOfItsOwn", Form::Rf64, 1920, kLongData, 1920},
                      LongImage{"Rf64WithoutDs64", Form::Rf64WithoutDs64, 0xFFFFFFFFu, 0, 0},
                      LongImage{"RiffWithItsSizeUntold", Form::Riff, 0xFFFFFFFFu, 0, kLongData},
                      // The count of a writer that wrapped at 32 bits.
                      LongImage{"RiffWithItsSizeWrapped", Form::Riff, static_cast<std::uint32_t>(kLongData), 0,
                                kLongData},
                      LongImage{"RiffWithASizeOfItsOwn", Form::Riff, 1920, 0, 1920}),
    [](const auto& info) { return std::string(info.param.name); });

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
