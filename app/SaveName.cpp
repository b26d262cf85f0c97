#include "SaveName.h"

namespace app {

QString DefaultSaveExtension() { return QStringLiteral("wave"); }

QString AppendedSuffix(const QString& defaultExtension) { return defaultExtension.left(3); }

QString CompleteSaveName(const QString& typed, const QString& defaultExtension) {
    const QString suffix = AppendedSuffix(defaultExtension);
    const qsizetype slash = typed.lastIndexOf(QLatin1Char('/'));
    const QString name = typed.mid(slash + 1);
    // The same test the file dialog makes before it appends its default suffix, so that the name it
    // asked about replacing is the name written.
    if (name.isEmpty() || name.contains(QLatin1Char('.')) || suffix.isEmpty()) return typed;
    return typed + QLatin1Char('.') + suffix;
}

}  // namespace app
