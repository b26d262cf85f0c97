#include "NoticeText.h"

#include "GapText.h"

namespace app {

Notice TakeNotice(const recorder::TakeEvent& event) {
    using recorder::TakeNews;
    switch (event.news) {
        case TakeNews::SilentStart:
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
            const QString left = event.minutes == 0   ? QStringLiteral("Noch weniger als eine Minute")
                                 : event.minutes == 1 ? QStringLiteral("Noch 1 Minute")
                                                      : QStringLiteral("Noch %1 Minuten").arg(event.minutes);
            return {NoticeKind::RoomLow,
                    event.room == recorder::RoomKind::Disk
                        ? QStringLiteral("%1, dann ist der Datenträger voll.").arg(left)
                        : QStringLiteral("%1, dann ist die größtmögliche Länge erreicht.").arg(left),
                    {}};
        }
    }
    return {NoticeKind::SilentStart, {}, {}};
}

Notice EndNotice(const QString& windowMessage) {
    return {NoticeKind::Ended, windowMessage.section(QLatin1Char('\n'), 0, 0), {}, true};
}

}  // namespace app
