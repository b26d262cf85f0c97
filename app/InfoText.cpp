/*
 * Builds the Info message line by line, filling in the recording format from pelvaro's frame rate
 * and bits per sample; each empty string is a blank line.
 */
#include "InfoText.h"

#include "PcmFormat.h"

namespace app {

QStringList InfoLines() {
    // Sixteen spaces set the project and library lines apart from the lines that introduce them.
    const QString indent(16, QLatin1Char(' '));
    return {
        QStringLiteral("Pelvaro"),
        QStringLiteral("Version 1.1 - November 2011"),
        QString(),
        QStringLiteral("Aufnahme von Wave-Dateien"),
        QStringLiteral("mit %1 Messwerten/s, %2 bit").arg(pelvaro::kFrameRate).arg(pelvaro::kBitsPerSample),
        QString(),
        QStringLiteral("Ein Programm des Pelvaro-Projekts:"),
        indent + QStringLiteral("Pelvaro, freier Tonrekorder für Linux"),
        indent + QStringLiteral("zu Hause in seinem Projektarchiv"),
        indent + QStringLiteral("Quelltext und Hinweise: README.md"),
        QString(),
        QString(),
        QString(),
        QString(),
        QString(),
        QString(),
        QStringLiteral("Diese Software verwendet:"),
        indent + QStringLiteral("Qt 6 und libpulse"),
    };
}

}  // namespace app
