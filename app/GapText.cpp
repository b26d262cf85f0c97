/*
 * Turns frame counts into the German position and length texts the window shows, and builds from a
 * recording's gaps a summary line and a line of up to five places.
 */
#include "GapText.h"

#include <QStringList>

#include "PcmFormat.h"

namespace app {
namespace {

constexpr std::uint64_t kRate = pelvaro::kFrameRate;
constexpr std::size_t kListed = 5;

}  // namespace

QString Position(std::uint64_t frame) {
    const std::uint64_t seconds = frame / kRate;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString Seconds(std::uint64_t frames) {
    // Rounds to tenths, halves up: frames worth 3.25 s give 32.5 + 0.5 rates, so 33 tenths, "3,3
    // s".
    std::uint64_t tenths = (frames * 10 + kRate / 2) / kRate;
    // A nonzero length under half a tenth would round to 0; it reads 0,1 s instead.
    if (tenths == 0 && frames > 0) tenths = 1;
    return QStringLiteral("%1,%2 s").arg(tenths / 10).arg(tenths % 10);
}

QString PlaceLine(const std::vector<Stretch>& first, std::size_t count) {
    QStringList places;
    // Stops at kListed places, and never reads past first or beyond count.
    for (std::size_t i = 0; i < count && i < kListed && i < first.size(); ++i) {
        // The line is one sentence: only its first word is capitalised.
        const QString at = i == 0 ? QStringLiteral("Bei") : QStringLiteral("bei");
        places << (first[i].note.isEmpty()
                       ? QStringLiteral("%1 %2 (%3)").arg(at, Position(first[i].start), Seconds(first[i].frames))
                       : QStringLiteral("%1 %2 (%3, %4)")
                             .arg(at, Position(first[i].start), Seconds(first[i].frames), first[i].note));
    }
    // count, not first.size(), decides the ellipsis, so a caller passes only the first few.
    if (count > kListed) places << QStringLiteral("…");
    return places.join(QStringLiteral(", "));
}

QString GapLines(const std::vector<BassGap>& gaps) {
    if (gaps.empty()) return {};
    std::uint64_t total = 0;
    for (const BassGap& gap : gaps) total += gap.frames;
    const QString summary =
        gaps.size() == 1
            ? QStringLiteral("Die Aufnahme hat 1 Lücke (%1). Dort kam kein Ton an; die Stelle ist still.")
                  .arg(Seconds(total))
            : QStringLiteral("Die Aufnahme hat %1 Lücken (zusammen %2). Dort kam kein Ton an; die Stellen sind still.")
                  .arg(gaps.size())
                  .arg(Seconds(total));
    // Only the first kListed gaps are copied; the total above and the count passed on cover all of
    // them.
    std::vector<Stretch> first;
    for (std::size_t i = 0; i < gaps.size() && i < kListed; ++i)
        first.push_back({gaps[i].start, gaps[i].frames,
                         gaps[i].cause == kGapSlept ? QStringLiteral("der Rechner hat geschlafen") : QString()});
    return summary + QLatin1Char('\n') + PlaceLine(first, gaps.size());
}

QString WithGapLines(const QString& message, const std::vector<BassGap>& gaps) {
    const QString lines = GapLines(gaps);
    return lines.isEmpty() ? message : message + QLatin1Char('\n') + lines;
}

}  // namespace app
