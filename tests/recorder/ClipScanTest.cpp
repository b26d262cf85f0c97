// The scan of a take for clipped places and for silence, on its own: blocks as the capture hands
// them on, with stretches at full scale put in where a case wants them.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ClipScan.h"

namespace {

using recorder::ClipPlace;
using recorder::ClipScan;

constexpr std::uint64_t kRate = 96000;
constexpr std::uint64_t kBlock = 1920;  // 20 ms, as the library hands them on
constexpr std::int16_t kTop = 32767;
constexpr std::int16_t kBottom = -32768;
constexpr int kLeft = 0;
constexpr int kRight = 1;

// `samples` samples of one channel set to `value` from frame `frame` on.
struct Run {
    int channel;
    std::uint64_t frame;
    std::uint64_t samples;
    std::int16_t value;
};

struct ScanCase {
    const char* name;
    std::uint64_t frames;  // of the take
    std::int16_t level;    // every sample no run sets: + and - in turn
    std::vector<Run> runs;
    std::vector<ClipPlace> places;  // all of them, in order
    bool silent = false;
    std::vector<std::uint64_t> cuts = {};  // where blocks end; none: blocks of 20 ms
};

std::vector<std::int16_t> Take(const ScanCase& c) {
    std::vector<std::int16_t> samples(c.frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(i / 2 % 2 == 0 ? c.level : -c.level);
    for (const Run& run : c.runs)
        for (std::uint64_t f = run.frame; f < run.frame + run.samples; ++f) samples[f * 2 + run.channel] = run.value;
    return samples;
}

class ClipScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ClipScanTest, PlacesTheirLengthsAndSilence) {
    const ScanCase& c = GetParam();
    const std::vector<std::int16_t> samples = Take(c);
    std::vector<std::uint64_t> cuts = c.cuts;
    if (cuts.empty())
        for (std::uint64_t end = kBlock; end < c.frames; end += kBlock) cuts.push_back(end);
    cuts.push_back(c.frames);

    // A scan that held something of an earlier take must not carry it over.
    ClipScan scan(kRate);
    const std::vector<std::int16_t> before(8, kTop);
    scan.Scan(before.data(), 4);
    scan.Reset();
    std::uint64_t at = 0;
    for (const std::uint64_t end : cuts) {
        scan.Scan(samples.data() + at * 2, end - at);
        at = end;
    }

    const recorder::ClipSummary summary = scan.Summary();
    std::uint64_t total = 0;
    for (const ClipPlace& place : c.places) total += place.frames;
    EXPECT_EQ(summary.places, c.places.size());
    EXPECT_EQ(summary.clippedFrames, total);
    const std::size_t kept = std::min(c.places.size(), recorder::ClipSummary::kKept);
    ASSERT_EQ(summary.kept, kept);
    EXPECT_EQ(std::vector<ClipPlace>(summary.first.begin(), summary.first.begin() + static_cast<std::ptrdiff_t>(kept)),
              std::vector<ClipPlace>(c.places.begin(), c.places.begin() + static_cast<std::ptrdiff_t>(kept)));
    EXPECT_EQ(summary.frames, c.frames);
    EXPECT_EQ(summary.Silent(), c.silent);
}

std::vector<Run> SevenPlaces() {
    std::vector<Run> runs;
    for (std::uint64_t i = 0; i < 7; ++i) runs.push_back({kLeft, (2 * i + 1) * kRate, 3 + i, kTop});
    return runs;
}

std::vector<ClipPlace> SevenPlacesFound() {
    std::vector<ClipPlace> places;
    for (std::uint64_t i = 0; i < 7; ++i) places.push_back({(2 * i + 1) * kRate, 3 + i});
    return places;
}

INSTANTIATE_TEST_SUITE_P(
    Takes, ClipScanTest,
    ::testing::Values(
        ScanCase{"TwoSamplesAtFullScaleAreNoStretch", kRate, 8000, {{kLeft, 1000, 2, kTop}, {kRight, 3000, 2, kBottom}}, {}},
        ScanCase{"ThreeOnTheLeftAtTheTop", kRate, 8000, {{kLeft, 1000, 3, kTop}}, {{1000, 3}}},
        ScanCase{"ThreeOnTheRightAtTheBottom", kRate, 8000, {{kRight, 5000, 3, kBottom}}, {{5000, 3}}},
        // Left and right each below a stretch, side by side: no channel has three in a row.
        ScanCase{"TwoOnEachSideAreNoStretch", kRate, 8000, {{kLeft, 700, 2, kTop}, {kRight, 701, 2, kTop}}, {}},
        ScanCase{"BothSidesOverlappingAreOnePlace", kRate, 8000,
                 {{kLeft, 2000, 5, kTop}, {kRight, 2002, 5, kBottom}}, {{2000, 7}}},
        // 1 sample in the first block, 2 in the next.
        ScanCase{"AStretchAcrossABlockBoundary", 2 * kBlock, 8000, {{kLeft, kBlock - 1, 3, kTop}}, {{kBlock - 1, 3}}},
        // Two at the end of one block, then a block without full scale, then one at the start of the
        // next: the runs ended in between.
        ScanCase{"NoRunCarriesOverABlockWithoutFullScale", 3 * kBlock, 8000,
                 {{kRight, kBlock - 2, 2, kTop}, {kRight, 2 * kBlock, 1, kTop}}, {}, false,
                 {kBlock, kBlock + 1, 2 * kBlock}},
        ScanCase{"StretchesLessThanASecondApartAreOnePlace", 2 * kRate, 8000,
                 {{kLeft, 10000, 3, kTop}, {kRight, 10003 + 9 * kRate / 10, 3, kTop}}, {{10000, 9 * kRate / 10 + 6}}},
        ScanCase{"StretchesMoreThanASecondApartAreTwo", 3 * kRate, 8000,
                 {{kLeft, 10000, 3, kTop}, {kRight, 10003 + 11 * kRate / 10, 3, kTop}},
                 {{10000, 3}, {10003 + 11 * kRate / 10, 3}}},
        // Only five are kept one by one; the count and the total stay exact.
        ScanCase{"MorePlacesThanAreKept", 15 * kRate, 8000, SevenPlaces(), SevenPlacesFound()},
        ScanCase{"AllZerosIsSilent", kRate, 0, {}, {}, true},
        ScanCase{"OneNonzeroSampleIsSound", kRate, 0, {{kRight, 50000, 1, -1}}, {}, false},
        ScanCase{"NoFramesIsNotSilent", 0, 0, {}, {}, false},
        // The silence of gaps inside a loud take neither makes it silent nor splits a place.
        ScanCase{"SilentGapsInsideALoudTake", 2 * kRate, 8000,
                 {{kLeft, 1000, 3, kTop}, {kLeft, 2000, 9600, 0}, {kRight, 2000, 9600, 0}, {kLeft, 12000, 4, kTop},
                  {kLeft, 50000, 20000, 0}, {kRight, 50000, 20000, 0}},
                 {{1000, 11004}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Which channel carried sound over a whole take, and where sound began.
struct SideCase {
    std::int16_t left;
    std::int16_t right;
    std::uint64_t soundFrom;  // the first frame with sound; the frames before are zero
    recorder::ClipSummary::Side side;
};

class ChannelSideTest : public ::testing::TestWithParam<SideCase> {};

TEST_P(ChannelSideTest, TellsTheOneChannelWithSoundAndWhereSoundBegan) {
    const SideCase& c = GetParam();
    constexpr std::uint64_t kFrames = 10 * kBlock;
    std::vector<std::int16_t> samples(kFrames * 2, 0);
    for (std::uint64_t f = c.soundFrom; f < kFrames; ++f) {
        samples[f * 2 + kLeft] = c.left;
        samples[f * 2 + kRight] = c.right;
    }
    ClipScan scan(kRate);
    for (std::uint64_t at = 0; at < kFrames; at += kBlock) scan.Scan(samples.data() + at * 2, kBlock);
    const recorder::ClipSummary summary = scan.Summary();
    EXPECT_EQ(summary.OnlySide(), c.side);
    const bool heard = c.left != 0 || c.right != 0;
    ASSERT_EQ(summary.heard, heard);
    // Sound is noted block by block: from the start of the block it begins in.
    EXPECT_EQ(scan.HeardFrom(), heard ? c.soundFrom / kBlock * kBlock : ClipScan::kNone);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelSideTest,
                         ::testing::Values(SideCase{1200, 0, 0, recorder::ClipSummary::Side::Left},
                                           SideCase{0, -3, 5 * kBlock + 7, recorder::ClipSummary::Side::Right},
                                           SideCase{1, 1, 3 * kBlock, recorder::ClipSummary::Side::None},
                                           SideCase{0, 0, 0, recorder::ClipSummary::Side::None}));

}  // namespace
