/*
 * Turns a take's whole seconds into a text of hours, minutes and seconds, and builds the German
 * message that names a restored take's start date, start time and that length.
 */
#include "LeftTakeText.h"

namespace app {

QString TakeLength(std::uint64_t seconds) {
    const std::uint64_t hours = seconds / 3600;
    const std::uint64_t minutes = seconds / 60 % 60;
    QString text;
    if (hours > 0) text += QStringLiteral("%1 h ").arg(hours);
    // Minutes appear whenever hours do, even at 0: 3603 s gives "1 h 0 min 3 s".
    if (hours > 0 || minutes > 0) text += QStringLiteral("%1 min ").arg(minutes);
    return text + QStringLiteral("%1 s").arg(seconds % 60);
}

QString LeftTakeMessage(const QDateTime& started, std::uint64_t seconds) {
    return QStringLiteral("Die Aufnahme vom %1 um %2 Uhr (%3) ist wiederhergestellt: Pelvaro wurde beendet, ohne sie "
                          "zu verwerfen. Sie können sie abspielen und speichern.")
        .arg(started.toString(QStringLiteral("dd.MM.yyyy")), started.toString(QStringLiteral("HH:mm")),
             TakeLength(seconds));
}

}  // namespace app
