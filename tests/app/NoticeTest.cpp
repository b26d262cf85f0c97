// The desktop notifications' texts for each kind of news, and the rule of one of a kind a minute.
#include <gtest/gtest.h>

#include "NoticeText.h"
#include "Notifier.h"

namespace {

using app::NoticeKind;
using recorder::TakeEvent;
using recorder::TakeNews;

constexpr std::uint64_t kRate = 96000;

struct TextCase {
    const char* name;
    TakeEvent event;
    NoticeKind kind;
    const char* summary;
    const char* body;
    bool critical = false;
};

class NoticeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NoticeTextTest, SaysWhatHappened) {
    const TextCase& c = GetParam();
    const app::Notice notice = app::TakeNotice(c.event);
    EXPECT_EQ(notice.kind, c.kind);
    EXPECT_EQ(notice.summary, QString::fromUtf8(c.summary));
    EXPECT_EQ(notice.body, QString::fromUtf8(c.body));
    EXPECT_EQ(notice.critical, c.critical);
}

INSTANTIATE_TEST_SUITE_P(
    News, NoticeTextTest,
    ::testing::Values(
        TextCase{"Silent", {.news = TakeNews::SilentStart}, NoticeKind::SilentStart,
                 "Von der Aufnahmequelle kommt kein Ton.", ""},
        TextCase{"SilentMuted", {.news = TakeNews::SilentStart, .muted = true}, NoticeKind::SilentStart,
                 "Von der Aufnahmequelle kommt kein Ton.", "Sie ist auf dem Sound-Server stummgeschaltet."},
        TextCase{"Clipping", {.news = TakeNews::Clipping, .frame = 42 * kRate + kRate / 2}, NoticeKind::Clipping,
                 "Die Aufnahme ist übersteuert (bei 0:00:42).", "Stellen Sie die Aussteuerung niedriger ein."},
        TextCase{"ClippingLate", {.news = TakeNews::Clipping, .frame = 3723 * kRate}, NoticeKind::Clipping,
                 "Die Aufnahme ist übersteuert (bei 1:02:03).", "Stellen Sie die Aussteuerung niedriger ein."},
        TextCase{"Away", {.news = TakeNews::InputAway}, NoticeKind::InputAway, "Die Aufnahmequelle ist weg.",
                 "Die Aufnahme wartet bis zu 30 s auf sie."},
        TextCase{"Back", {.news = TakeNews::InputBack, .gapFrames = 230400}, NoticeKind::InputBack,
                 "Die Aufnahme läuft weiter; die Lücke von 2,4 s ist mit Stille gefüllt.", ""},
        TextCase{"BackWithoutGap", {.news = TakeNews::InputBack}, NoticeKind::InputBack,
                 "Die Aufnahme läuft weiter.", ""},
        TextCase{"RoomLength", {.news = TakeNews::RoomLow}, NoticeKind::RoomLow,
                 "Noch 10 Minuten, dann ist die Aufnahme zu lang.", ""},
        TextCase{"RoomDisk", {.news = TakeNews::RoomLow, .room = recorder::RoomKind::Disk}, NoticeKind::RoomLow,
                 "Noch 10 Minuten, dann ist der Datenträger voll.", ""},
        TextCase{"RoomFileSize", {.news = TakeNews::RoomLow, .room = recorder::RoomKind::FileSize},
                 NoticeKind::RoomLow,
                 "Noch 10 Minuten, dann hat die Aufnahmedatei die größte Dateigröße erreicht, die das System erlaubt.",
                 ""},
        TextCase{"WriteFailed", {.news = TakeNews::WriteFailed}, NoticeKind::WriteFailed,
                 "Der Datenträger meldet einen Fehler.", "Die Aufnahme geht im Arbeitsspeicher weiter.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndNotice, IsTheFirstLineOfTheWindowsMessageAndCritical) {
    const app::Notice notice = app::EndNotice(
        QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.\n"
                       "Die Aufnahme hat 1 Lücke (zusammen 3,2 s)."));
    EXPECT_EQ(notice.kind, NoticeKind::Ended);
    EXPECT_EQ(notice.summary, QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar."));
    EXPECT_TRUE(notice.body.isEmpty());
    EXPECT_TRUE(notice.critical);
}

// Notifications asked for, in order: the kind, seconds on the clock, whether it may be shown.
struct Asked {
    NoticeKind kind;
    int second;
    bool allowed;
};

struct LimitCase {
    const char* name;
    std::vector<Asked> asked;
};

class NoticeLimiterTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(NoticeLimiterTest, OneOfAKindAMinute) {
    app::NoticeLimiter limiter;
    const app::NoticeLimiter::TimePoint start{};
    for (const Asked& asked : GetParam().asked) {
        EXPECT_EQ(limiter.Allow(asked.kind, start + std::chrono::seconds(asked.second)), asked.allowed)
            << "kind " << static_cast<int>(asked.kind) << " at " << asked.second << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, NoticeLimiterTest,
    ::testing::Values(
        LimitCase{"SameKindWithinAMinute",
                  {{NoticeKind::InputAway, 0, true}, {NoticeKind::InputAway, 30, false},
                   {NoticeKind::InputAway, 59, false}, {NoticeKind::InputAway, 60, true}}},
        // A notification held back does not start the minute again.
        LimitCase{"HeldBackDoesNotCount",
                  {{NoticeKind::InputBack, 100, true}, {NoticeKind::InputBack, 150, false},
                   {NoticeKind::InputBack, 161, true}, {NoticeKind::InputBack, 200, false}}},
        LimitCase{"KindsApart",
                  {{NoticeKind::InputAway, 0, true}, {NoticeKind::InputBack, 2, true},
                   {NoticeKind::Ended, 3, true}, {NoticeKind::Clipping, 3, true},
                   {NoticeKind::SilentStart, 4, true}, {NoticeKind::RoomLow, 4, true},
                   {NoticeKind::InputAway, 5, false}, {NoticeKind::Ended, 10, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
