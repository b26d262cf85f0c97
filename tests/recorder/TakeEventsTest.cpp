// What a running take tells at once, against the scripted audio library: blocks handed on as the
// library's thread would, the input taken away and given back, the room running out, and what the
// take report learns of other programs' level changes.
#include <gtest/gtest.h>

#include <vector>

#include "Recorder.h"
#include "ScriptedBass.h"

namespace {

using recorder::TakeEvent;
using recorder::TakeNews;

constexpr std::uint64_t kRate = 96000;

class TakeEventsTest : public ::testing::Test {
protected:
    explicit TakeEventsTest(std::uint64_t limit = recorder::kMaxImageBytes) : image_(limit), rec_(image_) {}

    void SetUp() override {
        scripted::Script script;
        script.inputs = {{"Mikrofon", true, 0.5f}};
        scripted::Reset(script);
        ASSERT_EQ(rec_.StartRecording(0), recorder::StartOutcome::Started);
    }

    // `frames` frames with every sample `value`, in blocks of a second at most.
    void Deliver(std::uint64_t frames, std::int16_t value = 0) {
        while (frames > 0) {
            const std::uint64_t block = std::min(frames, kRate);
            const std::vector<std::int16_t> samples(block * 2, value);
            ASSERT_TRUE(scripted::Deliver(samples.data(), static_cast<std::uint32_t>(block * 4)));
            frames -= block;
        }
    }

    std::vector<TakeNews> News() {
        std::vector<TakeNews> news;
        for (const TakeEvent& event : rec_.TakeEvents()) news.push_back(event.news);
        return news;
    }

    recorder::WaveImage image_;
    recorder::Recorder rec_;
};

struct StartCase {
    const char* name;
    std::uint64_t quietFrames;  // before the sound, if any
    std::uint64_t soundFrames;
    bool muted;
    bool told;
};

class SilentStartTest : public TakeEventsTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SilentStartTest, ToldOnceWhenTheFirstTenSecondsCarryNoSound) {
    const StartCase& c = GetParam();
    if (c.muted) scripted::MuteCapture();
    Deliver(c.quietFrames);
    Deliver(c.soundFrames, 300);
    Deliver(kRate);  // a second more of silence changes nothing
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), c.told ? 1u : 0u);
    if (c.told) {
        EXPECT_EQ(events[0].news, TakeNews::SilentStart);
        EXPECT_EQ(events[0].muted, c.muted);
    }
    Deliver(10 * kRate);
    EXPECT_TRUE(rec_.TakeEvents().empty()) << "told once a take, if at all";
}

INSTANTIATE_TEST_SUITE_P(
    Takes, SilentStartTest,
    ::testing::Values(StartCase{"AllQuiet", 10 * kRate, 0, false, true},
                      StartCase{"Muted", 10 * kRate, 0, true, true},
                      StartCase{"SoundAtTenSeconds", 10 * kRate, kRate, false, true},
                      StartCase{"SoundJustBefore", 10 * kRate - 1920, 1920, false, false},
                      StartCase{"SoundFirst", 0, kRate, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeEventsTest, SilentStartWaitsForTheTenSeconds) {
    Deliver(10 * kRate - 1920);
    EXPECT_TRUE(News().empty());
    Deliver(1920);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::SilentStart});
}

TEST_F(TakeEventsTest, FirstClippedPlaceIsToldWithItsPlaceOnce) {
    Deliver(42 * kRate + 17, 200);
    EXPECT_TRUE(News().empty());
    Deliver(5, 32767);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::Clipping);
    EXPECT_EQ(events[0].frame, 42 * kRate + 17);
    Deliver(3 * kRate, 200);
    Deliver(5, -32768);
    EXPECT_TRUE(News().empty()) << "a later place is for the report";
}

TEST_F(TakeEventsTest, InputAwayThenBackWithItsGap) {
    Deliver(kRate, 100);
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
    EXPECT_TRUE(News().empty()) << "still away: nothing new";
    scripted::AddGap(kRate, 230400);
    scripted::SetAway(false);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::InputBack);
    EXPECT_EQ(events[0].gapFrames, 230400u);
    // A second absence is told again.
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
}

TEST_F(TakeEventsTest, InputAwayThatEndsTheCaptureIsNotToldAsBack) {
    Deliver(kRate, 100);
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
    scripted::EndCapture(kEndInputGone);
    EXPECT_TRUE(News().empty());
}

TEST_F(TakeEventsTest, NothingIsToldOutsideARecording) {
    Deliver(10 * kRate);
    rec_.StopRecording();
    EXPECT_TRUE(rec_.TakeEvents().empty());
}

TEST_F(TakeEventsTest, LevelChangesOfOtherProgramsReachTheReportAndGoWithTheNextTake) {
    Deliver(kRate, 100);
    scripted::ChangeLevelElsewhere(0.6f);
    scripted::ChangeLevelElsewhere(0.85f);
    rec_.StopRecording();
    EXPECT_EQ(rec_.LevelChanges(), 2u);
    EXPECT_FLOAT_EQ(rec_.LastOtherLevel(), 0.85f);
    ASSERT_EQ(rec_.StartRecording(0), recorder::StartOutcome::Started);
    EXPECT_EQ(rec_.LevelChanges(), 0u);
    rec_.StopRecording();
    EXPECT_EQ(rec_.LevelChanges(), 0u) << "the new take's capture has no change of its own";
}

// An image with room for 10 minutes and 2 seconds of samples.
class RoomTest : public TakeEventsTest {
protected:
    static constexpr std::uint64_t kFrames = recorder::kRoomWarningFrames + 2 * kRate;
    RoomTest() : TakeEventsTest(recorder::kHeaderBytes + kFrames * recorder::kFrameBytes) {}
};

TEST_F(RoomTest, ToldOnceTenMinutesBeforeTheLimit) {
    EXPECT_EQ(rec_.RoomLeft().frames, kFrames);
    EXPECT_EQ(rec_.RoomLeft().kind, recorder::RoomKind::Length);
    Deliver(2 * kRate - 1, 100);
    EXPECT_TRUE(News().empty());
    Deliver(1, 100);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::RoomLow);
    EXPECT_EQ(events[0].room, recorder::RoomKind::Length);
    Deliver(kRate, 100);
    EXPECT_TRUE(News().empty());
}

// Room for 5 minutes only, as where the system grants no more address space.
class ShortRoomTest : public TakeEventsTest {
protected:
    ShortRoomTest() : TakeEventsTest(recorder::kHeaderBytes + 5 * 60 * kRate * recorder::kFrameBytes) {}
};

TEST_F(ShortRoomTest, ATakeWithLessRoomFromItsStartIsNotToldTenMinutes) {
    Deliver(kRate, 100);
    EXPECT_TRUE(News().empty());
}

}  // namespace
