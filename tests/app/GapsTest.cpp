// The gaps of a finished recording: how they are worded, and the one message the window shows of
// them after a stop or after a capture that ended by itself.
#include <QCoreApplication>

#include "FormFixture.h"
#include "GapText.h"
#include "PcmFormat.h"
#include "Recorder.h"

using scripted::CallsOf;
using Strings = std::vector<std::string>;
using States = FormFixture::States;

namespace {

constexpr std::uint64_t kRate = pelvaro::kFrameRate;
constexpr std::uint64_t kFrameBytes = recorder::kFrameBytes;

const States kRecorded{"Aufnahme", true, true, true};
const States kNotPlayable{"Aufnahme", false, true, false};

// A capture block of `frames` frames.
std::vector<std::uint8_t> Frames(std::uint64_t frames) {
    return std::vector<std::uint8_t>(frames * kFrameBytes, 0x21);
}

struct TextCase {
    const char* name;
    std::vector<BassGap> gaps;  // all within the first 20 s
    const char* lines;
};

// Shared by the wording and by the window's message after a stop.
const TextCase kTextCases[] = {
    {"OneGap",
     {{12 * kRate + 5000, 307200}},
     "Die Aufnahme hat 1 Lücke (3,2 s). Dort kam kein Ton an; die Stelle ist still.\n"
     "Bei 0:00:12 (3,2 s)"},
    // 0,5 s and 2,25 s: the total rounds the exact sum, 2,75 s.
    {"TwoGaps",
     {{kRate + 100, 48000}, {10 * kRate, 216000}},
     "Die Aufnahme hat 2 Lücken (zusammen 2,8 s). Dort kam kein Ton an; die Stellen sind still.\n"
     "Bei 0:00:01 (0,5 s), bei 0:00:10 (2,3 s)"},
    {"SevenGapsListTheFirstFive",
     {{1 * kRate, 9600}, {3 * kRate, 19200}, {5 * kRate, 28800}, {7 * kRate, 38400}, {9 * kRate, 48000},
      {11 * kRate, 57600}, {13 * kRate, 67200}},
     "Die Aufnahme hat 7 Lücken (zusammen 2,8 s). Dort kam kein Ton an; die Stellen sind still.\n"
     "Bei 0:00:01 (0,1 s), bei 0:00:03 (0,2 s), bei 0:00:05 (0,3 s), bei 0:00:07 (0,4 s), "
     "bei 0:00:09 (0,5 s), …"},
    // The machine slept within the resume wait: that gap's place says so, the other's does not.
    {"ASleepIsSaidAtItsPlace",
     {{2 * kRate, 48000}, {12 * kRate, 5 * kRate, kGapSlept}},
     "Die Aufnahme hat 2 Lücken (zusammen 5,5 s). Dort kam kein Ton an; die Stellen sind still.\n"
     "Bei 0:00:02 (0,5 s), bei 0:00:12 (5,0 s, der Rechner hat geschlafen)"},
};

class GapTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(GapTextTest, CountTotalAndTheFirstPlaces) {
    EXPECT_EQ(app::GapLines(GetParam().gaps), QString::fromUtf8(GetParam().lines));
}

INSTANTIATE_TEST_SUITE_P(Counts, GapTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GapText, NoGapNoLinesAndTheMessageStaysAsItIs) {
    EXPECT_TRUE(app::GapLines({}).isEmpty());
    EXPECT_EQ(app::WithGapLines(QStringLiteral("Fehler"), {}), QStringLiteral("Fehler"));
    EXPECT_EQ(app::WithGapLines(QStringLiteral("Fehler"), kTextCases[0].gaps),
              QStringLiteral("Fehler\n") + QString::fromUtf8(kTextCases[0].lines));
}

// Gaps far into a take of a day and more: their places and their total, which no 32-bit count holds.
TEST(GapText, FarIntoADayLongTakeEveryPlaceAndTheTotalAreExact) {
    const std::vector<BassGap> gaps = {{(10 * 3600 + 1) * kRate, 2 * kRate},
                                       {(13 * 3600 + 4 * 60 + 5) * kRate, 25 * kRate, kGapSlept},
                                       {25 * 3600 * kRate, (1ull << 32) + 4800}};
    EXPECT_EQ(app::GapLines(gaps),
              QStringLiteral("Die Aufnahme hat 3 Lücken (zusammen 44766,3 s). Dort kam kein Ton an; die Stellen sind "
                             "still.\nBei 10:00:01 (2,0 s), bei 13:04:05 (25,0 s, der Rechner hat geschlafen), bei "
                             "25:00:00 (44739,3 s)"));
}

struct RoundingCase {
    const char* name;
    BassGap gap;
    const char* at;      // the position as shown
    const char* length;  // the length as shown, in the place and in the total
};

class GapRoundingTest : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(GapRoundingTest, PositionFlooredToTheSecondLengthToTheTenth) {
    const RoundingCase& c = GetParam();
    const QString length = QString::fromUtf8(c.length);
    EXPECT_EQ(app::GapLines({c.gap}),
              QStringLiteral("Die Aufnahme hat 1 Lücke (%1). Dort kam kein Ton an; die Stelle ist still.\n"
                             "Bei %2 (%1)")
                  .arg(length, QString::fromUtf8(c.at)));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, GapRoundingTest,
    ::testing::Values(RoundingCase{"HalfATenthRoundsUp", {0, 4800}, "0:00:00", "0,1 s"},
                      // A gap is there, so it never reads as nothing.
                      RoundingCase{"TinyGapStillShows", {0, 100}, "0:00:00", "0,1 s"},
                      RoundingCase{"JustBelowASecondAndAHalfTenth", {kRate - 1, 14399}, "0:00:00", "0,1 s"},
                      RoundingCase{"ASecondAndAHalfTenth", {kRate, 14400}, "0:00:01", "0,2 s"},
                      RoundingCase{"JustBeforeTheHour", {3600 * kRate - 1, 955199}, "0:59:59", "9,9 s"},
                      RoundingCase{"OnTheHourRoundingIntoTheUnits", {3600 * kRate, 955200}, "1:00:00", "10,0 s"},
                      RoundingCase{"NearTheLongestRecording", {(3 * 3600 + 6 * 60 + 5) * kRate + kRate / 2, 60 * kRate},
                                   "3:06:05", "60,0 s"},
                      // A take as long as the disk allows: the hours take as many digits as they need.
                      RoundingCase{"At2To31Frames", {1ull << 31, kRate}, "6:12:49", "1,0 s"},
                      RoundingCase{"PastTenHours", {(13 * 3600 + 4 * 60 + 5) * kRate, 48000}, "13:04:05", "0,5 s"},
                      RoundingCase{"At2To32Frames", {1ull << 32, kRate}, "12:25:39", "1,0 s"},
                      RoundingCase{"PastADay", {25 * 3600 * kRate, 30 * kRate}, "25:00:00", "30,0 s"},
                      RoundingCase{"LongerThan2To32Frames", {kRate, (1ull << 32) + 4800}, "0:00:01", "44739,3 s"},
                      RoundingCase{"TheLastSecondOfTwoDays", {(48 * 3600 + 3599) * kRate, kRate}, "48:59:59", "1,0 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records 20 s, the library having noted `gaps`, then the stop command.
class StopWithGapsTest : public FormFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(StopWithGapsTest, OneInformationOnceAndNoneForTheNextRecordingWithout) {
    Create(TwoInputs());
    Record();
    const auto block = Frames(20 * kRate);
    ASSERT_TRUE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size())));
    for (const BassGap& gap : GetParam().gaps)
        gap.cause == kGapSlept ? scripted::AddSleptGap(gap.start, gap.frames) : scripted::AddGap(gap.start, gap.frames);
    Record();
    EXPECT_EQ(Commands(), kRecorded);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Information);
    EXPECT_EQ(messages[0].text, QString::fromUtf8(GetParam().lines));
    EXPECT_EQ(CallsOf("BASS_ChannelStop").size(), 1u);

    // Playing and the next recording, which has none, say nothing more.
    Play();
    Record();
    ASSERT_TRUE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size())));
    Record();
    EXPECT_EQ(messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Counts, StopWithGapsTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormFixture, StopWithGapsAndNoStreamShowsTheErrorWithTheGapLines) {
    scripted::Script script = TwoInputs();
    script.streamHandle = 0;
    Create(script);
    Record();
    const auto block = Frames(20 * kRate);
    ASSERT_TRUE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size())));
    for (const BassGap& gap : kTextCases[1].gaps) scripted::AddGap(gap.start, gap.frames);
    Record();
    EXPECT_EQ(Commands(), kNotPlayable);
    ASSERT_EQ(messages.size(), 1u) << "one message";
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text, QStringLiteral("Fehler! Wave-Datei konnte nicht erzeugt werden\n") +
                                    QString::fromUtf8(kTextCases[1].lines));
}

enum class Ending { InputGone, ServerGoneNoStream, LimitReached };

struct EndedCase {
    const char* name;
    Ending ending;
    std::vector<BassGap> gaps;  // noted during the first second
    const char* message;
    States states;
};

class EndedWithGapsTest : public FormFixture, public ::testing::WithParamInterface<EndedCase> {};

TEST_P(EndedWithGapsTest, TheCauseAndBelowItTheGapsInOneMessage) {
    const EndedCase& c = GetParam();
    // At the limit, room for 1,5 s.
    const std::uint64_t limit =
        c.ending == Ending::LimitReached ? recorder::kHeaderBytes + 3 * kRate / 2 * kFrameBytes : recorder::kMaxImageBytes;
    scripted::Script script = TwoInputs();
    if (c.ending == Ending::ServerGoneNoStream) script.streamHandle = 0;
    Create(script, limit);
    Record();
    if (c.ending == Ending::LimitReached) {
        // So short a take is told at its start how little room it has.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text,
                  QStringLiteral("Noch weniger als eine Minute, dann ist die größtmögliche Länge erreicht."));
        messages.clear();
    }
    const auto second = Frames(kRate);
    ASSERT_TRUE(scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size())));
    for (const BassGap& gap : c.gaps) scripted::AddGap(gap.start, gap.frames);
    switch (c.ending) {
        case Ending::InputGone: scripted::EndCapture(kEndInputGone, true); break;
        case Ending::ServerGoneNoStream: scripted::EndCapture(kEndServerGone, true); break;
        case Ending::LimitReached:
            EXPECT_FALSE(scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size())));
            break;
    }
    RunPosted();
    EXPECT_EQ(Commands(), c.states);
    ASSERT_EQ(messages.size(), 1u) << "one message";
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text, QString::fromUtf8(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EndedWithGapsTest,
    ::testing::Values(
        EndedCase{"InputGone",
                  Ending::InputGone,
                  {{kRate / 4, kRate / 2}},
                  "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.\n"
                  "Die Aufnahme hat 1 Lücke (0,5 s). Dort kam kein Ton an; die Stelle ist still.\n"
                  "Bei 0:00:00 (0,5 s)",
                  kRecorded},
        EndedCase{"ServerGoneNoStream",
                  Ending::ServerGoneNoStream,
                  {{100, 9600}, {kRate / 2, 19200}},
                  "Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen.\n"
                  "Die Aufnahme hat 2 Lücken (zusammen 0,3 s). Dort kam kein Ton an; die Stellen sind still.\n"
                  "Bei 0:00:00 (0,1 s), bei 0:00:00 (0,2 s)",
                  kNotPlayable},
        // The image ends at 1,5 s: a gap running past it counts up to there, one after it not at all.
        EndedCase{"LimitReachedCutsTheGapsAtTheImagesEnd",
                  Ending::LimitReached,
                  {{kRate / 2, 9600}, {kRate + kRate / 4, kRate}, {2 * kRate, kRate}},
                  "Die Aufnahme wurde beendet: Die größtmögliche Länge ist erreicht.\n"
                  "Die Aufnahme hat 2 Lücken (zusammen 0,4 s). Dort kam kein Ton an; die Stellen sind still.\n"
                  "Bei 0:00:00 (0,1 s), bei 0:00:01 (0,3 s)",
                  kRecorded}),
    [](const auto& info) { return std::string(info.param.name); });

// The library's capture still runs but delivers nothing, as while it waits for its input to be back.
struct WaitCase {
    const char* name;
    std::vector<BassGap> reported;
    const char* lines;  // nothing: no message
};

class StopWhileWaitingTest : public FormFixture, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StopWhileWaitingTest, EndsAtOnceWithWhatArrivedAndShowsOnlyTheReportedGaps) {
    const WaitCase& c = GetParam();
    TForm1& form = Create(TwoInputs());
    Record();
    const auto second = Frames(kRate);
    ASSERT_TRUE(scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size())));
    for (const BassGap& gap : c.reported) scripted::AddGap(gap.start, gap.frames);
    ASSERT_TRUE(scripted::CaptureRunning());

    Record();
    EXPECT_FALSE(scripted::CaptureRunning()) << "stopped at once";
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_EQ(form.Image()->Size(), recorder::kHeaderBytes + second.size()) << "the wait is not in the image";
    EXPECT_EQ(CallsOf("BASS_RecordStart").size(), 1u);
    RunPosted();
    if (c.lines == nullptr) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, app::MessageKind::Information);
        EXPECT_EQ(messages[0].text, QString::fromUtf8(c.lines));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, StopWhileWaitingTest,
    ::testing::Values(WaitCase{"NoGap", {}, nullptr},
                      WaitCase{"AnEarlierGap",
                               {{kRate / 2, kRate / 4}},
                               "Die Aufnahme hat 1 Lücke (0,3 s). Dort kam kein Ton an; die Stelle ist still.\n"
                               "Bei 0:00:00 (0,3 s)"},
                      // A wait the library counts from the image's end never came into the image.
                      WaitCase{"TheWaitReportedFromTheEnd", {{kRate, 5 * kRate}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
