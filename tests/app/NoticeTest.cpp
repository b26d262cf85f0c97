// The desktop notifications' texts for each kind of news, and the rule of one of a kind a minute.
#include <gtest/gtest.h>

#include <QStringList>
#include <map>
#include <string>

#include "NoticeText.h"
#include "Notifier.h"

namespace {

using app::NoticeKind;
using recorder::TakeEvent;
using recorder::TakeNews;

// Tests two things: that app::TakeNotice and app::EndNotice turn recorder events into desktop
// notices with the expected kind, summary, body and critical flag, and that app::NoticeLimiter
// lets one notice of each kind out per minute. The text cases pass each TakeEvent through
// TakeNotice and compare all four fields. The limiter cases replay a scripted list of steps
// against one limiter, record each notice that goes out as summary@second, and compare the joined
// record with the expected string. kRate is the number of frames in one second, as the clipping
// and gap texts show.
constexpr std::uint64_t kRate = 96000;

// One row of the text table; name becomes the test-name suffix, and critical defaults to false, so
// in this table only WriteFailed sets it.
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
    // TakeNotice receives only the event, so every word of the text must come from its fields:
    // news, muted, frame, gapFrames, room and minutes.
    const app::Notice notice = app::TakeNotice(c.event);
    EXPECT_EQ(notice.kind, c.kind);
    EXPECT_EQ(notice.summary, QString::fromUtf8(c.summary));
    EXPECT_EQ(notice.body, QString::fromUtf8(c.body));
    EXPECT_EQ(notice.critical, c.critical);
}

// Frames are divided by kRate and shown as h:mm:ss, with hours not wrapping at 24 and part-seconds
// dropped: 42*96000+48000 gives 0:00:42 and (25*3600+4*60+5)*kRate gives 25:04:05. A gap of 230400
// frames / 96000 is 2,4 s, written with a decimal comma, and a zero gap drops the gap clause. One
// minute takes the singular, zero says less than a minute, and an event with no room set gets the
// greatest-length text.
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
        TextCase{"ClippingPastADay", {.news = TakeNews::Clipping, .frame = (25 * 3600 + 4 * 60 + 5) * kRate},
                 NoticeKind::Clipping, "Die Aufnahme ist übersteuert (bei 25:04:05).",
                 "Stellen Sie die Aussteuerung niedriger ein."},
        TextCase{"Away", {.news = TakeNews::InputAway}, NoticeKind::InputAway, "Die Aufnahmequelle ist weg.",
                 "Die Aufnahme wartet bis zu 30 s auf sie."},
        TextCase{"Back", {.news = TakeNews::InputBack, .gapFrames = 230400}, NoticeKind::InputBack,
                 "Die Aufnahme läuft weiter; die Lücke von 2,4 s ist mit Stille gefüllt.", ""},
        TextCase{"BackWithoutGap", {.news = TakeNews::InputBack}, NoticeKind::InputBack,
                 "Die Aufnahme läuft weiter.", ""},
        TextCase{"RoomLength", {.news = TakeNews::RoomLow, .minutes = 10}, NoticeKind::RoomLow,
                 "Noch 10 Minuten, dann ist die größtmögliche Länge erreicht.", ""},
        TextCase{"RoomDisk", {.news = TakeNews::RoomLow, .room = recorder::RoomKind::Disk, .minutes = 10},
                 NoticeKind::RoomLow, "Noch 10 Minuten, dann ist der Datenträger voll.", ""},
        // A take that starts short of room is told the minutes it has.
        TextCase{"RoomDiskAtStart", {.news = TakeNews::RoomLow, .room = recorder::RoomKind::Disk, .minutes = 7},
                 NoticeKind::RoomLow, "Noch 7 Minuten, dann ist der Datenträger voll.", ""},
        TextCase{"RoomOneMinute", {.news = TakeNews::RoomLow, .room = recorder::RoomKind::Disk, .minutes = 1},
                 NoticeKind::RoomLow, "Noch 1 Minute, dann ist der Datenträger voll.", ""},
        TextCase{"RoomUnderAMinute", {.news = TakeNews::RoomLow, .minutes = 0}, NoticeKind::RoomLow,
                 "Noch weniger als eine Minute, dann ist die größtmögliche Länge erreicht.", ""},
        TextCase{"RoomFileSize", {.news = TakeNews::RoomLow, .room = recorder::RoomKind::FileSize, .minutes = 10},
                 NoticeKind::RoomLow,
                 "Noch 10 Minuten, dann hat die Aufnahmedatei die größte Dateigröße erreicht, die das System erlaubt.",
                 ""},
        TextCase{"WriteFailed", {.news = TakeNews::WriteFailed}, NoticeKind::WriteFailed,
                 "Der Datenträger meldet einen Fehler.", "Die Aufnahme geht im Arbeitsspeicher weiter.", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first line of a multi-line end message becomes the summary, the rest is dropped rather than
// moved to the body, and the notice is critical.
TEST(EndNotice, IsTheFirstLineOfTheWindowsMessageAndCritical) {
    const app::Notice notice = app::EndNotice(
        QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.\n"
                       "Die Aufnahme hat 1 Lücke (3,2 s)."));
    EXPECT_EQ(notice.kind, NoticeKind::Ended);
    EXPECT_EQ(notice.summary, QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar."));
    EXPECT_TRUE(notice.body.isEmpty());
    EXPECT_TRUE(notice.critical);
}

// What happens to the limiter, in order: "<second> <what> [<tag>]", where <what> is a kind of notice
// asked for (away, back, clip, silent, room, ended, with the tag as its summary), "due" (the timer
// asks for what is due), "end" (the take ends) or "take" (a new take starts).
struct LimitCase {
    const char* name;
    // Each step is split on single spaces into seconds since start, action and an optional tag;
    // words.value(2) yields an empty summary when no tag is given.
    std::vector<const char*> steps;
    const char* sent;  // "<tag>@<second>" of what went out, in order
};

class NoticeLimiterTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(NoticeLimiterTest, SendsOneOfAKindAMinuteAndWhatItHoldsBackWhenItIsDue) {
    const std::map<std::string, NoticeKind> kinds{
        {"away", NoticeKind::InputAway}, {"back", NoticeKind::InputBack},     {"clip", NoticeKind::Clipping},
        {"silent", NoticeKind::SilentStart}, {"room", NoticeKind::RoomLow}, {"ended", NoticeKind::Ended}};
    app::NoticeLimiter limiter;
    // A default TimePoint stands for second 0, and every step's time is an offset from it in whole
    // seconds.
    const app::NoticeLimiter::TimePoint start{};
    QStringList sent;
    for (const char* step : GetParam().steps) {
        const QStringList words = QString::fromLatin1(step).split(QLatin1Char(' '));
        const auto now = start + std::chrono::seconds(words[0].toInt());
        const std::string what = words[1].toStdString();
        // The record uses the step's own second, so a held notice released by "due 60" is recorded
        // as @60.
        const auto record = [&](const app::Notice& notice) { sent << notice.summary + QLatin1Char('@') + words[0]; };
        if (what == "due") {
            for (const app::Notice& notice : limiter.Due(now)) record(notice);
        } else if (what == "end") {
            limiter.DropHeld();
        } else if (what == "take") {
            limiter.Restart();
        } else {
            // Offered notices have an empty body, and kinds.at throws on an unknown action word,
            // which fails the test.
            const app::Notice notice{kinds.at(what), words.value(2), {}};
            // Offer returning true means the notice goes out now; false means it is held or
            // replaced, and it is only recorded if a later Due returns it.
            if (limiter.Offer(notice, now)) record(notice);
        }
        // Whatever is held is due a minute after its kind was last shown, and not before.
        if (const auto due = limiter.NextDue()) {
            // Checked after every step: asking one millisecond before NextDue must release
            // nothing, so held notices never leave early.
            EXPECT_TRUE(limiter.Due(*due - std::chrono::milliseconds(1)).empty()) << "after " << step;
        }
    }
    // The full sequence is compared at once, so order, timing and which notices were dropped are
    // all checked together.
    EXPECT_EQ(sent.join(QLatin1Char(' ')).toStdString(), GetParam().sent);
}

// Traced example for TheLatestOfAKind: c1 goes out at 0, c2 is held at 10 and replaced by c3 at
// 20, and due at 60 releases c3. c4 at 90 falls inside c3's minute, so due at 119 gives nothing
// and due at 120 sends it. In AHeldChangeUndone, b2 at 30 discards the held a2 and is itself held
// until 70, a minute after b1. Ended notices are never held, "end" discards what is held, and
// "take" lets each kind out at once again.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NoticeLimiterTest,
    ::testing::Values(
        // The input goes, comes back and goes again within the minute: the desktop must not go on
        // saying that the take runs on.
        LimitCase{"AwayBackAwayWithinAMinute",
                  {"0 away a1", "10 back b1", "20 away a2", "59 due", "60 due"},
                  "a1@0 b1@10 a2@60"},
        // Back again before the held absence is due: the absence no longer holds, the latest back does.
        LimitCase{"AHeldChangeUndoneIsNotSent",
                  {"0 away a1", "10 back b1", "20 away a2", "30 back b2", "60 due", "70 due"},
                  "a1@0 b1@10 b2@70"},
        LimitCase{"TheLatestOfAKindWhenItsMinuteIsOver",
                  {"0 clip c1", "10 clip c2", "20 clip c3", "60 due", "90 clip c4", "119 due", "120 due"},
                  "c1@0 c3@60 c4@120"},
        LimitCase{"AfterItsMinuteAKindGoesOutAtOnce", {"0 room r1", "30 room r2", "61 room r3", "121 due"},
                  "r1@0 r3@61"},
        LimitCase{"EndsAreNeverHeldBack", {"0 ended e1", "30 ended e2", "31 ended e3"}, "e1@0 e2@30 e3@31"},
        LimitCase{"EachTakeCountsAfresh", {"0 clip c1", "5 end", "10 take", "12 clip c2", "14 silent s1"},
                  "c1@0 c2@12 s1@14"},
        LimitCase{"WhatIsHeldGoesWithTheTake", {"0 away a1", "10 back b1", "20 away a2", "25 end", "60 due"},
                  "a1@0 b1@10"},
        LimitCase{"KindsApart",
                  {"0 away a", "1 back b", "2 clip c", "3 silent s", "4 room r", "5 ended e", "6 away a2"},
                  "a@0 b@1 c@2 s@3 r@4 e@5"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
