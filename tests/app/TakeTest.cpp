// What the window tells after a take of what a listener would find in it: clipped places, a silent
// take and a muted input, one channel without sound, the level changed by another program, each above the gap lines, after the stop command and after a capture that
// ended by itself.
#include <QCoreApplication>

#include <cstring>

#include "FormFixture.h"
#include "Recorder.h"

namespace {

constexpr std::uint64_t kRate = pelvaro::kFrameRate;
constexpr std::uint64_t kTakeFrames = 20 * kRate;

// A stretch of the take at full scale on the left.
struct Clip {
    std::uint64_t frame;
    std::uint64_t frames;
};

struct Finding {
    const char* name;
    bool silent;  // every sample zero; otherwise a loud tone with `clips` in it
    std::vector<Clip> clips;
    bool muted;  // the library reports the input muted during the take
    const char* lines;
    int zeroChannel = -1;  // 0 or 1: that channel is digital silence for the whole take
    std::vector<float> levelsElsewhere = {};  // levels another program set during the take, in order
};

// 20 s of 16-bit stereo frames.
std::vector<std::uint8_t> Take(const Finding& f) {
    std::vector<std::int16_t> samples(kTakeFrames * 2, 0);
    if (!f.silent) {
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i / 2 % 2 ? 12000 : -12000);
    }
    for (const Clip& clip : f.clips)
        for (std::uint64_t at = clip.frame; at < clip.frame + clip.frames; ++at) samples[at * 2] = 32767;
    if (f.zeroChannel >= 0)
        for (std::size_t i = static_cast<std::size_t>(f.zeroChannel); i < samples.size(); i += 2) samples[i] = 0;
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<Clip> SevenClips() {
    std::vector<Clip> clips;
    for (std::uint64_t s = 1; s <= 13; s += 2) clips.push_back({s * kRate, 9600});
    return clips;
}

const Finding kFindings[] = {
    {"OnePlace", false, {{12 * kRate + 5000, 9600}}, false,
     "Die Aufnahme ist an einer Stelle übersteuert (0,1 s). Dort war der Ton lauter, als sich aufnehmen "
     "lässt; stellen Sie die Aussteuerung niedriger ein.\n"
     "Bei 0:00:12 (0,1 s)"},
    // 0,05 s, 0,5 s and 0,3 s: the total rounds the exact sum, 0,85 s.
    {"SeveralPlaces", false, {{kRate, 4800}, {5 * kRate, 48000}, {9 * kRate + 100, 28800}}, false,
     "Die Aufnahme ist an 3 Stellen übersteuert (zusammen 0,9 s). Dort war der Ton lauter, als sich aufnehmen "
     "lässt; stellen Sie die Aussteuerung niedriger ein.\n"
     "Bei 0:00:01 (0,1 s), bei 0:00:05 (0,5 s), bei 0:00:09 (0,3 s)"},
    {"MoreThanFivePlaces", false, SevenClips(), false,
     "Die Aufnahme ist an 7 Stellen übersteuert (zusammen 0,7 s). Dort war der Ton lauter, als sich aufnehmen "
     "lässt; stellen Sie die Aussteuerung niedriger ein.\n"
     "Bei 0:00:01 (0,1 s), bei 0:00:03 (0,1 s), bei 0:00:05 (0,1 s), bei 0:00:07 (0,1 s), bei 0:00:09 (0,1 s), …"},
    {"Silent", true, {}, false, "Die Aufnahme ist still: Von der Aufnahmequelle kam kein Ton."},
    {"SilentAndMuted", true, {}, true,
     "Die Aufnahme ist still: Von der Aufnahmequelle kam kein Ton. "
     "Die Aufnahmequelle ist auf dem Sound-Server stummgeschaltet."},
    {"MutedForAPart", false, {}, true, "Die Aufnahmequelle war zeitweise auf dem Sound-Server stummgeschaltet."},
    {"MutedForAPartAndClipped", false, {{2 * kRate, 9600}}, true,
     "Die Aufnahmequelle war zeitweise auf dem Sound-Server stummgeschaltet.\n"
     "Die Aufnahme ist an einer Stelle übersteuert (0,1 s). Dort war der Ton lauter, als sich aufnehmen "
     "lässt; stellen Sie die Aussteuerung niedriger ein.\n"
     "Bei 0:00:02 (0,1 s)"},
    {"OnlyLeft", false, {}, false,
     "Nur der linke Kanal trägt Ton. Ein Mikrofon mit einem Kanal an einem Stereo-Eingang nimmt nur links auf.", 1},
    {"OnlyRightAndLevelChangedElsewhere", false, {}, false,
     "Nur der rechte Kanal trägt Ton. Ein Mikrofon mit einem Kanal an einem Stereo-Eingang nimmt nur rechts auf.\n"
     "Die Aussteuerung wurde während der Aufnahme von einem anderen Programm verändert (3-mal, zuletzt auf 85 %).",
     0, {0.4f, 0.7f, 0.85f}},
    {"LevelChangedElsewhereAndClipped", false, {{2 * kRate, 9600}}, false,
     "Die Aussteuerung wurde während der Aufnahme von einem anderen Programm verändert (1-mal, zuletzt auf 30 %).\n"
     "Die Aufnahme ist an einer Stelle übersteuert (0,1 s). Dort war der Ton lauter, als sich aufnehmen "
     "lässt; stellen Sie die Aussteuerung niedriger ein.\n"
     "Bei 0:00:02 (0,1 s)",
     -1, {0.3f}},
};

enum class Ending { Stop, StopWithGaps, EndedByItselfWithGaps };

const BassGap kGap{15 * kRate, 307200};
const char* const kGapLines =
    "Die Aufnahme hat 1 Lücke (3,2 s). Dort kam kein Ton an; die Stelle ist still.\n"
    "Bei 0:00:15 (3,2 s)";
const char* const kEndedByItself = "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.";

class TakeMessageTest : public FormFixture, public ::testing::WithParamInterface<std::tuple<Finding, Ending>> {};

TEST_P(TakeMessageTest, OneMessageWithTheFindingsAboveTheGaps) {
    const auto& [finding, ending] = GetParam();
    Create(TwoInputs());
    Record();
    const std::vector<std::uint8_t> take = Take(finding);
    // Blocks of 20 ms, as the library hands them on: places run across their boundaries.
    constexpr std::size_t kBlockBytes = 1920 * 4;
    for (std::size_t at = 0; at < take.size(); at += kBlockBytes)
        ASSERT_TRUE(scripted::Deliver(take.data() + at, static_cast<std::uint32_t>(std::min(kBlockBytes, take.size() - at))));
    if (finding.muted) scripted::MuteCapture();
    for (const float level : finding.levelsElsewhere) scripted::ChangeLevelElsewhere(level);
    if (ending != Ending::Stop) scripted::AddGap(kGap.start, kGap.frames);

    QString expected = QString::fromUtf8(finding.lines);
    if (ending != Ending::Stop) expected += QLatin1Char('\n') + QString::fromUtf8(kGapLines);
    if (ending == Ending::EndedByItselfWithGaps) {
        expected = QString::fromUtf8(kEndedByItself) + QLatin1Char('\n') + expected;
        scripted::EndCapture(kEndInputGone, true);
        RunPosted();
    } else {
        Record();
    }
    ASSERT_EQ(messages.size(), 1u) << "one message";
    EXPECT_EQ(messages[0].kind,
              ending == Ending::EndedByItselfWithGaps ? app::MessageKind::Error : app::MessageKind::Information);
    EXPECT_EQ(messages[0].text, expected);

    // The next take, clean, tells nothing.
    Record();
    const std::vector<std::uint8_t> clean = Take({"Clean", false, {}, false, ""});
    ASSERT_TRUE(scripted::Deliver(clean.data(), static_cast<std::uint32_t>(clean.size())));
    Record();
    EXPECT_EQ(messages.size(), 1u);
}

// A take that never got a frame has nothing to tell, whatever the library says of its input.
class EmptyTakeTest : public FormFixture {};

TEST_F(EmptyTakeTest, ATakeOfNoFramesFromAMutedInputTellsNothingOfIt) {
    Create(TwoInputs());
    Record();
    scripted::MuteCapture();
    Record();
    EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0].text.toStdString());

    Record();
    scripted::MuteCapture();
    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, QString::fromUtf8(kEndedByItself));
}

INSTANTIATE_TEST_SUITE_P(
    Findings, TakeMessageTest,
    ::testing::Combine(::testing::ValuesIn(kFindings),
                       ::testing::Values(Ending::Stop, Ending::StopWithGaps, Ending::EndedByItselfWithGaps)),
    [](const auto& info) {
        const Ending ending = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) +
               (ending == Ending::Stop           ? "_Stop"
                : ending == Ending::StopWithGaps ? "_StopWithGaps"
                                                 : "_EndedByItselfWithGaps");
    });

}  // namespace
