/*
 * Builds the desktop notification for each kind of take news, for a take that ended by itself and
 * for a finished take whose file could not be read back. Each result carries a kind, a German
 * summary, an optional body and a critical flag; the write failure, the end and the lost pages are
 * critical, the rest are not.
 */
#include "NoticeText.h"

#include "GapText.h"

namespace app {

Notice TakeNotice(const recorder::TakeEvent& event) {
    using recorder::TakeNews;
    switch (event.news) {
        case TakeNews::SilentStart:
            // The body tells of the sound server's mute only when the event says the source is
            // muted; otherwise it stays empty.
            return {NoticeKind::SilentStart, QStringLiteral("Von der Aufnahmequelle kommt kein Ton."),
                    event.muted ? QStringLiteral("Sie ist auf dem Sound-Server stummgeschaltet.") : QString()};
        case TakeNews::Clipping:
            return {NoticeKind::Clipping,
                    QStringLiteral("Die Aufnahme ist übersteuert (bei %1).").arg(Position(event.frame)),
                    QStringLiteral("Stellen Sie die Aussteuerung niedriger ein.")};
        case TakeNews::InputAway:
            return {NoticeKind::InputAway, QStringLiteral("Die Aufnahmequelle ist weg."),
                    QStringLiteral("Die Aufnahme wartet bis zu 30 s auf sie.")};
        case TakeNews::InputBack:
            // Away before anything was recorded: there is no gap to tell of.
            if (event.gapFrames == 0) return {NoticeKind::InputBack, QStringLiteral("Die Aufnahme läuft weiter."), {}};
            return {NoticeKind::InputBack,
                    QStringLiteral("Die Aufnahme läuft weiter; die Lücke von %1 ist mit Stille gefüllt.")
                        .arg(Seconds(event.gapFrames)),
                    {}};
        case TakeNews::RoomLow: {
            // The wording follows the minutes left: 0 reads as less than one minute, 1 as a single
            // minute, 5 as "Noch 5 Minuten".
            const QString left = event.minutes == 0   ? QStringLiteral("Noch weniger als eine Minute")
                                 : event.minutes == 1 ? QStringLiteral("Noch 1 Minute")
                                                      : QStringLiteral("Noch %1 Minuten").arg(event.minutes);
            switch (event.room) {
                case recorder::RoomKind::Disk:
                    return {NoticeKind::RoomLow, QStringLiteral("%1, dann ist der Datenträger voll.").arg(left), {}};
                case recorder::RoomKind::FileSize:
                    return {NoticeKind::RoomLow,
                            QStringLiteral("%1, dann hat die Aufnahmedatei die größte Dateigröße erreicht, die das "
                                           "System erlaubt.")
                                .arg(left),
                            {}};
                // Length leaves the switch for the text below it, which also serves any room value
                // none of these cases names.
                case recorder::RoomKind::Length: break;
            }
            return {NoticeKind::RoomLow, QStringLiteral("%1, dann ist die größtmögliche Länge erreicht.").arg(left), {}};
        }
        case TakeNews::WriteFailed:
            // The take now lives only as long as the program: a kill or a crash would lose it.
            return {NoticeKind::WriteFailed, QStringLiteral("Der Datenträger meldet einen Fehler."),
                    QStringLiteral("Die Aufnahme geht im Arbeitsspeicher weiter."), true};
    }
    // Reached only for a news value outside the enum's cases: a SilentStart notice with empty
    // texts.
    return {NoticeKind::SilentStart, {}, {}};
}

Notice EndNotice(const QString& windowMessage) {
    // Only the message's first line becomes the summary: "A\nB" gives "A"; a message without a
    // newline is taken whole.
    return {NoticeKind::Ended, windowMessage.section(QLatin1Char('\n'), 0, 0), {}, true};
}

Notice PagesLostNotice() {
    return {NoticeKind::PagesLost, QStringLiteral("Die Aufnahmedatei lässt sich nicht mehr ganz lesen."),
            QStringLiteral("Dort ist die Aufnahme still."), true};
}

}  // namespace app
