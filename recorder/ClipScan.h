// Where a take's sound sat at full scale, and whether any sound came at all, noted block by block
// as the take arrives. Runs on the capture thread: it allocates nothing and takes no lock, and a
// block without a full-scale sample costs one tight pass over its samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace recorder {

// A clipped place: frames from the take's first frame to the place's first clipped frame, and from
// there to the end of its last clipped frame.
struct ClipPlace {
    std::uint64_t start = 0;
    std::uint64_t frames = 0;

    bool operator==(const ClipPlace&) const = default;
};

// What the scan found in a whole take. The count and the total are exact; only the first few places
// are kept one by one.
struct ClipSummary {
    static constexpr std::size_t kKept = 5;

    std::uint64_t places = 0;         // how many clipped places
    std::uint64_t clippedFrames = 0;  // their lengths together
    std::array<ClipPlace, kKept> first{};
    std::size_t kept = 0;  // how many of `first` hold a place: min(places, kKept)
    std::uint64_t frames = 0;  // frames scanned
    bool heard = false;        // some sample was not zero
    bool heardLeft = false;    // ... of the left channel
    bool heardRight = false;   // ... of the right channel
    std::uint64_t heardFrom = 0;  // the first frame of the first block with sound, when heard

    // A take with frames in which every sample is zero. A take without frames has nothing to tell.
    bool Silent() const { return frames > 0 && !heard; }
    // The one channel that carried sound while the other stayed zero for the whole take.
    enum class Side { None, Left, Right };
    Side OnlySide() const {
        if (heardLeft == heardRight) return Side::None;
        return heardLeft ? Side::Left : Side::Right;
    }
};

// Scans interleaved 16-bit stereo frames. A stretch is 3 or more samples in a row of one channel at
// full scale (-32768 or 32767), also across blocks; stretches of either channel closer than
// `joinFrames` to each other make one place.
class ClipScan {
public:
    static constexpr std::uint32_t kRun = 3;

    explicit ClipScan(std::uint64_t joinFrames) : joinFrames_(joinFrames) {}

    // Forgets everything: a new take begins.
    void Reset();
    // The next `frames` frames of the take.
    void Scan(const std::int16_t* samples, std::size_t frames);
    // The take so far, its last place included.
    ClipSummary Summary() const;
    // The first frame of the take's first clipped place, or kNone; cheap enough for every block.
    static constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t FirstPlaceStart() const {
        return closed_.kept > 0 ? closed_.first[0].start : open_ ? openStart_ : kNone;
    }
    // The first frame of the first block with sound, or kNone.
    std::uint64_t HeardFrom() const { return closed_.heard ? closed_.heardFrom : kNone; }
    std::uint64_t Frames() const { return closed_.frames; }

private:
    void Walk(const std::int16_t* samples, std::size_t frames);  // a block with full-scale samples
    void NoteChannels(const std::int16_t* samples, std::size_t frames);  // a block with sound
    void Note(std::uint64_t start, std::uint64_t end);           // frames [start, end) are clipped
    static void Add(ClipSummary& summary, std::uint64_t start, std::uint64_t end);

    const std::uint64_t joinFrames_;
    ClipSummary closed_;          // the places no later stretch can join
    bool open_ = false;           // a place that a later stretch may still join
    std::uint64_t openStart_ = 0;
    std::uint64_t openEnd_ = 0;
    std::uint32_t runLeft_ = 0;   // samples in a row at full scale so far, per channel
    std::uint32_t runRight_ = 0;
};

}  // namespace recorder
