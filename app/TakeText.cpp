/*
 * Builds the plain-text report shown after a recording from the recorder's state. Each helper
 * below looks at one aspect (storage, silence, channel side, level changes by others, clipping)
 * and returns either its line or an empty string. TakeLines collects the non-empty parts in a
 * fixed order, appends the gap lines and joins them with newlines. WithTakeLines puts that report
 * under a given message.
 */
#include "TakeText.h"

#include <QStringList>

#include "GapText.h"
#include "Inputs.h"

namespace app {
namespace {

// Lost pages win over a write fault, so at most one storage line is given.
QString StorageLine(const recorder::Recorder& recorder) {
    if (recorder.PagesLost()) {
        return QStringLiteral("Teile der Aufnahmedatei ließen sich nicht mehr lesen; dort ist die Aufnahme still.");
    }
    if (recorder.TakeFault() == recorder::StorageFault::WriteFailed) {
        // Its file can no longer be trusted: the next start could not give it back.
        return QStringLiteral("Der Datenträger hat einen Fehler gemeldet: Die Aufnahme ist nur im Arbeitsspeicher. "
                              "Speichern Sie sie, sonst geht sie mit dem Ende von Pelvaro verloren.");
    }
    return {};
}

// A silent take gets a single line, with the muted note folded into it. The "muted for a while"
// line comes only for a take that is not silent.
QString SilenceLine(const recorder::Recorder& recorder) {
    const bool silent = recorder.Clips().Silent();
    const bool muted = recorder.InputMuted();
    if (silent && muted) {
        return QStringLiteral("Die Aufnahme ist still: Von der Aufnahmequelle kam kein Ton. "
                              "Die Aufnahmequelle ist auf dem Sound-Server stummgeschaltet.");
    }
    if (silent) return QStringLiteral("Die Aufnahme ist still: Von der Aufnahmequelle kam kein Ton.");
    // A take without frames has nothing a listener could miss.
    if (muted && recorder.Clips().frames > 0) {
        return QStringLiteral("Die Aufnahmequelle war zeitweise auf dem Sound-Server stummgeschaltet.");
    }
    return {};
}

// Side::None falls through to the empty result, so a take with sound on both channels adds
// nothing.
QString SideLine(const recorder::ClipSummary& clips) {
    switch (clips.OnlySide()) {
        case recorder::ClipSummary::Side::Left:
            return QStringLiteral("Nur der linke Kanal trägt Ton. Ein Mikrofon mit einem Kanal an einem "
                                  "Stereo-Eingang nimmt nur links auf.");
        case recorder::ClipSummary::Side::Right:
            return QStringLiteral("Nur der rechte Kanal trägt Ton. Ein Mikrofon mit einem Kanal an einem "
                                  "Stereo-Eingang nimmt nur rechts auf.");
        case recorder::ClipSummary::Side::None: break;
    }
    return {};
}

// For example, 3 changes with the last level reading 40 % gives "(3-mal, zuletzt auf 40 %)". The
// percentage comes from PercentFromLevel, not from the slider.
QString LevelLine(const recorder::Recorder& recorder) {
    if (recorder.LevelChanges() == 0) return {};
    return QStringLiteral("Die Aussteuerung wurde während der Aufnahme von einem anderen Programm verändert "
                          "(%1-mal, zuletzt auf %2 %).")
        .arg(recorder.LevelChanges())
        .arg(recorder::PercentFromLevel(recorder.LastOtherLevel()));
}

QString ClipLines(const recorder::ClipSummary& clips) {
    if (clips.places == 0) return {};
    // "zusammen" only where there is more than one place to add up.
    const QString count = clips.places == 1
                              ? QStringLiteral("an einer Stelle übersteuert (%1)").arg(Seconds(clips.clippedFrames))
                              : QStringLiteral("an %1 Stellen übersteuert (zusammen %2)")
                                    .arg(clips.places)
                                    .arg(Seconds(clips.clippedFrames));
    const QString summary = QStringLiteral("Die Aufnahme ist %1. Dort war der Ton lauter, als sich "
                                           "aufnehmen lässt; stellen Sie die Aussteuerung niedriger ein.")
                                .arg(count);
    // Only the `kept` stored stretches are listed, while PlaceLine gets the full `places` count.
    // With 8 places and 5 kept, five are listed and the line can still tell of all 8.
    std::vector<Stretch> first;
    for (std::size_t i = 0; i < clips.kept; ++i) first.push_back({clips.first[i].start, clips.first[i].frames});
    return summary + QLatin1Char('\n') + PlaceLine(first, static_cast<std::size_t>(clips.places));
}

}  // namespace

QString TakeLines(const recorder::Recorder& recorder) {
    QStringList lines;
    // The order of this list is the order of the report. Empty parts are skipped, so no blank
    // lines appear between them.
    for (const QString& part : {StorageLine(recorder), SilenceLine(recorder), SideLine(recorder.Clips()), LevelLine(recorder),
                                ClipLines(recorder.Clips()), GapLines(recorder.Gaps())})
        if (!part.isEmpty()) lines << part;
    return lines.join(QLatin1Char('\n'));
}

QString WithTakeLines(const QString& message, const recorder::Recorder& recorder) {
    const QString lines = TakeLines(recorder);
    // With no lines, `message` comes back unchanged, without a trailing newline.
    return lines.isEmpty() ? message : message + QLatin1Char('\n') + lines;
}

}  // namespace app
