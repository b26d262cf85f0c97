#include "ClipScan.h"

#include <algorithm>

namespace recorder {
namespace {

// 32767 for both -32768 and 32767, below it for every other sample: the ones' complement of a
// negative sample, so the test needs no branch.
inline std::int16_t Magnitude(std::int16_t sample) {
    return static_cast<std::int16_t>(sample ^ (sample >> 15));
}

constexpr std::int16_t kFullScale = 32767;

}  // namespace

void ClipScan::Reset() {
    closed_ = {};
    open_ = false;
    openStart_ = openEnd_ = 0;
    runLeft_ = runRight_ = 0;
}

void ClipScan::Scan(const std::int16_t* samples, std::size_t frames) {
    // One pass the compiler can vectorise: an OR of every sample and the largest magnitude.
    std::int16_t any = 0;
    std::int16_t peak = 0;
    const std::size_t count = frames * 2;
    for (std::size_t i = 0; i < count; ++i) {
        any = static_cast<std::int16_t>(any | samples[i]);
        peak = std::max(peak, Magnitude(samples[i]));
    }
    if (any != 0) {
        if (!closed_.heard) closed_.heardFrom = closed_.frames;
        closed_.heard = true;
        // Which channel carries sound is asked only until both have: once in a usual take.
        if (!closed_.heardLeft || !closed_.heardRight) NoteChannels(samples, frames);
    }
    if (peak == kFullScale) {
        Walk(samples, frames);
    } else {
        runLeft_ = runRight_ = 0;  // a run that crossed into this block ends at its first frame
    }
    closed_.frames += frames;
}

void ClipScan::NoteChannels(const std::int16_t* samples, std::size_t frames) {
    std::int16_t left = 0;
    std::int16_t right = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        left = static_cast<std::int16_t>(left | samples[2 * f]);
        right = static_cast<std::int16_t>(right | samples[2 * f + 1]);
    }
    closed_.heardLeft = closed_.heardLeft || left != 0;
    closed_.heardRight = closed_.heardRight || right != 0;
}

void ClipScan::Walk(const std::int16_t* samples, std::size_t frames) {
    const std::uint64_t base = closed_.frames;
    for (std::size_t f = 0; f < frames; ++f) {
        runLeft_ = Magnitude(samples[2 * f]) == kFullScale ? runLeft_ + 1 : 0;
        runRight_ = Magnitude(samples[2 * f + 1]) == kFullScale ? runRight_ + 1 : 0;
        if (runLeft_ < kRun && runRight_ < kRun) continue;
        // A run that has just become a stretch is clipped from its first sample on.
        const std::uint64_t back = runLeft_ == kRun || runRight_ == kRun ? kRun - 1 : 0;
        const std::uint64_t at = base + f;
        Note(at - back, at + 1);
    }
}

void ClipScan::Note(std::uint64_t start, std::uint64_t end) {
    if (open_ && start < openEnd_ + joinFrames_) {
        openStart_ = std::min(openStart_, start);
        openEnd_ = std::max(openEnd_, end);
        return;
    }
    if (open_) Add(closed_, openStart_, openEnd_);
    open_ = true;
    openStart_ = start;
    openEnd_ = end;
}

void ClipScan::Add(ClipSummary& summary, std::uint64_t start, std::uint64_t end) {
    if (summary.kept < ClipSummary::kKept) summary.first[summary.kept++] = {start, end - start};
    ++summary.places;
    summary.clippedFrames += end - start;
}

ClipSummary ClipScan::Summary() const {
    ClipSummary summary = closed_;
    if (open_) Add(summary, openStart_, openEnd_);
    return summary;
}

}  // namespace recorder
