// The capture's timeline on its own, driven by a scripted stream and clock: holes, drops and an
// absence land as silence in their places, each gap is told with its start and length, the sound
// comes in order, and the timeline stays true to the clock.
#include "Timeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

static bool operator==(const BassGap& a, const BassGap& b) {
    return a.start == b.start && a.frames == b.frames && a.cause == b.cause;
}
static std::ostream& operator<<(std::ostream& out, const BassGap& gap) {
    return out << "{" << gap.start << ", " << gap.frames << (gap.cause == kGapSlept ? ", slept" : "") << "}";
}

namespace pelvaro::audio {
namespace {

// A frame is a millisecond, and holds its number in the stream (from 1), so silence (0) and the
// order of the sound can be read off every frame.
constexpr std::uint32_t kRate = 1000;
constexpr std::size_t kFrame = 4;
constexpr std::uint64_t kMs = 1000;  // microseconds
constexpr std::uint64_t kPace = 100 * kMs;

struct Piece {
    bool hole;
    std::uint32_t ms;
};
using Read = std::vector<Piece>;
constexpr Piece Sound(std::uint32_t ms) { return {false, ms}; }
constexpr Piece Hole(std::uint32_t ms) { return {true, ms}; }

// Hands reads to a timeline as a stream would, and takes everything it can deliver, as the capture
// thread would.
class Driver {
public:
    explicit Driver(std::size_t ringMs = 60'000) : timeline_(kRate, kFrame, ringMs * kFrame, kPace) {}

    Timeline& Line() { return timeline_; }

    void Feed(const Read& read) {
        for (const Piece& piece : read) {
            if (piece.hole) {
                timeline_.Receive(nullptr, piece.ms * kFrame);
                continue;
            }
            std::vector<std::uint32_t> frames(piece.ms);
            for (auto& frame : frames) frame = next_++;
            timeline_.Receive(frames.data(), frames.size() * kFrame);
        }
        Deliver();
    }

    void Deliver() {
        const std::size_t bytes = timeline_.Available();
        ASSERT_EQ(bytes % kFrame, 0u);
        std::vector<std::uint32_t> frames(bytes / kFrame);
        timeline_.Fill(reinterpret_cast<std::uint8_t*>(frames.data()), bytes);
        image_.insert(image_.end(), frames.begin(), frames.end());
    }

    // Everything delivered is what the timeline produced, `frames` long; exactly the frames of the
    // gaps are silent; the sound comes in order, without a frame missing unless the ring dropped some.
    void ExpectImage(const std::vector<BassGap>& gaps, std::uint64_t frames, bool dropped = false) {
        Deliver();
        EXPECT_EQ(timeline_.Gaps(), gaps);
        EXPECT_EQ(timeline_.Produced(), frames * kFrame) << "true to the clock";
        EXPECT_EQ(timeline_.Delivered(), timeline_.Produced()) << "everything produced is delivered";
        ASSERT_EQ(image_.size(), frames);
        std::uint32_t last = 0;
        for (std::size_t i = 0; i < image_.size(); ++i) {
            bool inGap = false;
            for (const BassGap& gap : gaps) inGap = inGap || (i >= gap.start && i < gap.start + gap.frames);
            if (inGap) {
                EXPECT_EQ(image_[i], 0u) << "frame " << i << " lies in a gap";
                continue;
            }
            ASSERT_NE(image_[i], 0u) << "frame " << i << " is sound";
            if (dropped) {
                EXPECT_GT(image_[i], last) << "frame " << i;
            } else {
                EXPECT_EQ(image_[i], last + 1) << "frame " << i;
            }
            last = image_[i];
        }
    }

private:
    Timeline timeline_;
    std::uint32_t next_ = 1;
    std::vector<std::uint32_t> image_;
};

// A resume, all in milliseconds: 100 ms of sound in reads of 20 ms, the input away at 100 and its
// resumed stream's first read at 600, holding 30 ms it had buffered; then reads of 20 ms each 20 ms
// up to 800. The absence is settled once its pace has been seen, 100 ms after the first read: 500 ms
// away less the 30 ms handed over ahead of the clock. A hole of 10 ms takes the place of sound at one
// point; a stop settles what is known then.
enum class HoleAt { None, BeforeTheLoss, FirstReadStart, FirstReadMiddle, WithinThePace, AfterThePace };
enum class StopAt { None, WhileAway, AtTheFirstRead, WithinThePace, AfterThePace };

struct ResumeCase {
    const char* name;
    HoleAt hole;
    StopAt stop;
    std::vector<BassGap> gaps;
    std::uint64_t frames;  // the clock at the end
};

void RunResume(const ResumeCase& c) {
    Driver d;
    Timeline& line = d.Line();
    const auto stop = [&](std::uint64_t ms) {
        line.CloseAbsence(ms * kMs);
        d.ExpectImage(c.gaps, c.frames);
    };
    for (std::uint64_t ms = 20; ms <= 100; ms += 20) {
        d.Feed(c.hole == HoleAt::BeforeTheLoss && ms == 100 ? Read{Sound(10), Hole(10)} : Read{Sound(20)});
    }
    if (c.stop == StopAt::WhileAway) {
        // An absence still going on at a stop is silence up to it.
        ASSERT_TRUE(line.OpenAbsence(100 * kMs, 300 * kMs));
        return stop(300);
    }

    ASSERT_TRUE(line.OpenAbsence(100 * kMs, 600 * kMs));
    d.Feed(c.hole == HoleAt::FirstReadStart    ? Read{Hole(10), Sound(20)}
           : c.hole == HoleAt::FirstReadMiddle ? Read{Sound(10), Hole(10), Sound(10)}
                                               : Read{Sound(30)});
    EXPECT_FALSE(line.PaceSeen(600 * kMs));
    if (c.stop == StopAt::AtTheFirstRead) return stop(600);
    for (std::uint64_t ms = 620; ms <= 800; ms += 20) {
        const bool hole = (c.hole == HoleAt::WithinThePace && ms == 660) || (c.hole == HoleAt::AfterThePace && ms == 740);
        d.Feed(hole ? Read{Sound(10), Hole(10)} : Read{Sound(20)});
        if (line.PaceSeen(ms * kMs)) line.CloseAbsence(ms * kMs);
        d.Deliver();
        if (c.stop == StopAt::WithinThePace && ms == 640) return stop(650);
        if (c.stop == StopAt::AfterThePace && ms == 740) return stop(740);
        EXPECT_EQ(line.AbsenceOpen(), ms < 700) << "settled at " << ms;
    }
    d.ExpectImage(c.gaps, c.frames);
}

TEST(Timeline, AResumeFillsItsAbsenceAndEveryHoleWithSilenceAndTellsEachGap) {
    const ResumeCase cases[] = {
        {"no hole", HoleAt::None, StopAt::None, {{100, 470}}, 800},
        {"a hole just before the loss is one gap with the absence", HoleAt::BeforeTheLoss, StopAt::None,
         {{90, 480}}, 800},
        {"a hole opening the first read is one gap with the absence", HoleAt::FirstReadStart, StopAt::None,
         {{100, 480}}, 800},
        {"a hole inside the first read is a gap after the absence's", HoleAt::FirstReadMiddle, StopAt::None,
         {{100, 470}, {580, 10}}, 800},
        {"a hole while the pace is watched starts after the settled absence", HoleAt::WithinThePace,
         StopAt::None, {{100, 470}, {650, 10}}, 800},
        {"a hole after the absence is settled", HoleAt::AfterThePace, StopAt::None, {{100, 470}, {730, 10}}, 800},
        {"stopped while away: silence up to the stop", HoleAt::None, StopAt::WhileAway, {{100, 200}}, 300},
        {"stopped at the first read", HoleAt::None, StopAt::AtTheFirstRead, {{100, 470}}, 600},
        {"stopped at a first read that opens with a hole", HoleAt::FirstReadStart, StopAt::AtTheFirstRead,
         {{100, 480}}, 600},
        {"stopped at a first read with a hole inside", HoleAt::FirstReadMiddle, StopAt::AtTheFirstRead,
         {{100, 470}, {580, 10}}, 600},
        // 70 ms handed over in 50 ms: what is known then counts 20 ms as ahead of the clock.
        {"stopped while the pace is watched", HoleAt::None, StopAt::WithinThePace, {{100, 480}}, 650},
        {"stopped while the pace is watched, after a hole in the first read", HoleAt::FirstReadMiddle,
         StopAt::WithinThePace, {{100, 480}, {590, 10}}, 650},
        {"stopped after the absence is settled", HoleAt::None, StopAt::AfterThePace, {{100, 470}}, 740},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunResume(c);
    }
}

// Holes and sound the ring had no room for, without an absence.
struct SilenceCase {
    const char* name;
    std::size_t ringMs;
    std::vector<Read> reads;  // everything deliverable is taken after each read, not within one
    std::vector<BassGap> gaps;
    std::uint64_t frames;
    bool dropped;
};

TEST(Timeline, HolesAndDropsAreSilenceInTheirPlacesAndTouchingOnesAreOneGap) {
    const SilenceCase cases[] = {
        {"holes at the end of one read and the start of the next", 1000,
         {{Sound(10), Hole(10)}, {Hole(10), Sound(10)}}, {{10, 20}}, 40, false},
        {"holes apart", 1000, {{Sound(10), Hole(10), Sound(10)}, {Sound(10), Hole(10)}}, {{10, 10}, {40, 10}}, 50,
         false},
        {"a hole before the first sound is no part of the recording", 1000, {{Hole(10), Sound(20)}}, {}, 20, false},
        {"a full ring drops the end of a read, and a hole after it", 50,
         {{Sound(30), Sound(30)}, {Hole(10)}, {Sound(10)}}, {{50, 20}}, 80, true},
        {"a hole, then a read the full ring drops whole", 50, {{Sound(50), Hole(10), Sound(10)}, {Sound(10)}},
         {{50, 20}}, 80, true},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d(c.ringMs);
        for (const Read& read : c.reads) d.Feed(read);
        d.ExpectImage(c.gaps, c.frames, c.dropped);
    }
}

// A sleep of 200 ms at one point of a take: silence in its place, a gap of its own cause.
struct SleepCase {
    const char* name;
    std::function<void(Driver&)> take;
    std::vector<BassGap> gaps;
    std::uint64_t frames;
};

TEST(Timeline, ASleepIsSilenceInItsPlaceAndAGapOfItsOwn) {
    const auto sleep = [](Driver& d) { d.Line().InsertSleep(200 * kMs); };
    const SleepCase cases[] = {
        {"in the flow", [&](Driver& d) { d.Feed({Sound(50)}); sleep(d); d.Feed({Sound(50)}); },
         {{50, 200, kGapSlept}}, 300},
        {"right after a hole, beside it", [&](Driver& d) { d.Feed({Sound(40), Hole(10)}); sleep(d); d.Feed({Sound(50)}); },
         {{40, 10}, {50, 200, kGapSlept}}, 300},
        {"before the first frame: no part of the take", [&](Driver& d) { sleep(d); d.Feed({Sound(50)}); }, {}, 50},
        {"while a resumed input's absence is being settled, after it",
         [&](Driver& d) {
             d.Feed({Sound(100)});
             ASSERT_TRUE(d.Line().OpenAbsence(100 * kMs, 600 * kMs));
             d.Feed({Sound(20)});
             sleep(d);
             d.Feed({Sound(20)});
             d.Line().CloseAbsence(700 * kMs);
         },
         {{100, 500}, {620, 200, kGapSlept}}, 840},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        c.take(d);
        d.ExpectImage(c.gaps, c.frames);
    }
}

// Far into a day-long take, past 2^32 frames at the program's rate, every place and length is exact.
TEST(Timeline, GapsFarIntoADayLongTakeKeepTheirPlaces) {
    constexpr std::uint32_t kTakeRate = 96000;
    constexpr std::uint64_t kHourFrames = 3600ull * kTakeRate;
    Timeline line(kTakeRate, kFrame, 1 << 20, kPace);
    const std::uint32_t frame = 1;
    line.Receive(&frame, kFrame);
    // A hole of 13 h: more frames than 32 bits count.
    line.Receive(nullptr, 13 * kHourFrames * kFrame);
    line.Receive(&frame, kFrame);
    line.InsertSleep(2'000'000);
    ASSERT_TRUE(line.OpenAbsence(0, 11 * 3600 * 1'000'000ull));
    line.Receive(&frame, kFrame);
    EXPECT_EQ(line.CloseAbsence(11 * 3600 * 1'000'000ull + 1000), 11 * kHourFrames * kFrame);
    const std::vector<BassGap> expected = {
        {1, 13 * kHourFrames, kGapOther},
        {13 * kHourFrames + 2, 2 * kTakeRate, kGapSlept},
        {13 * kHourFrames + 2 + 2 * kTakeRate, 11 * kHourFrames, kGapOther},
    };
    EXPECT_EQ(line.Gaps(), expected);
    const std::uint64_t bytes = (24 * kHourFrames + 3 + 2 * kTakeRate) * kFrame;
    EXPECT_EQ(line.Produced(), bytes);
    EXPECT_EQ(line.Available(), bytes);
}

}  // namespace
}  // namespace pelvaro::audio
