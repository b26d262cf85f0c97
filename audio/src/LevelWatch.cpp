/*
 * Compares levels with a tolerance and keeps a small fixed list of the library's own recent
 * writes, so that the ledger's `Reported` can tell the server's reports of those writes from
 * changes made by other programs. `Note` overwrites the entry of lowest order, while `Take` finds
 * the newest matching write and clears it along with the older ones of that source. `LevelWatch`
 * adds up the growth of the ledger's count per source from a base it is given.
 */
#include "LevelWatch.h"

#include <cstdlib>

namespace pelvaro::audio {

bool SameLevel(const pa_cvolume& a, const pa_cvolume& b) {
    if (a.channels != b.channels) return false;
    // The `PA_CHANNELS_MAX` bound keeps the index inside `values` even when `channels` is out of
    // range. Both values are widened to long, so the unsigned volumes do not wrap when subtracted.
    for (unsigned i = 0; i < a.channels && i < PA_CHANNELS_MAX; ++i) {
        const auto difference = static_cast<long>(a.values[i]) - static_cast<long>(b.values[i]);
        if (std::labs(difference) > static_cast<long>(kLevelTolerance)) return false;
    }
    return true;
}

void OwnLevels::Note(const std::string& source, const pa_cvolume& level) {
    // The oldest entry makes room.
    Write* slot = &writes_[0];
    // Empty slots have order 0, so they are filled before any noted write is dropped. With eight
    // writes of orders 1 to 8, the ninth replaces the one of order 1.
    for (Write& write : writes_)
        if (write.order < slot->order) slot = &write;
    slot->source = source;
    slot->level = level;
    slot->order = next_++;
}

bool OwnLevels::Take(const std::string& source, const pa_cvolume& level) {
    std::uint64_t matched = 0;
    for (const Write& write : writes_)
        if (write.order > matched && write.source == source && SameLevel(write.level, level)) matched = write.order;
    if (matched == 0) return false;
    for (Write& write : writes_)
        if (write.order != 0 && write.order <= matched && write.source == source) write = Write{};
    return true;
}

void LevelLedger::Written(const std::string& source, const pa_cvolume& shown, const pa_cvolume& level) {
    if (!SameLevel(shown, level)) own_.Note(source, level);
}

bool LevelLedger::Reported(const std::string& source, const pa_cvolume& shown, const pa_cvolume& level) {
    // Taken first: a report of an own write leaves the list also when the view showed it already.
    if (own_.Take(source, level) || SameLevel(shown, level)) return false;
    Changed& changed = changed_[source];
    ++changed.count;
    // Uses the loudest channel: a level of `PA_VOLUME_NORM` there reads as 1.0.
    changed.last = static_cast<float>(pa_cvolume_max(&level)) / static_cast<float>(PA_VOLUME_NORM);
    return true;
}

std::uint32_t LevelLedger::Changes(const std::string& source) const {
    const auto it = changed_.find(source);
    return it == changed_.end() ? 0 : it->second.count;
}

float LevelLedger::Last(const std::string& source) const {
    const auto it = changed_.find(source);
    return it == changed_.end() ? 0.0f : it->second.last;
}

void LevelWatch::Know(std::uint32_t changesSoFar) { base_ = changesSoFar; }

void LevelWatch::See(std::uint32_t changesSoFar) {
    // Unsigned arithmetic keeps this difference right even after the ledger's count wraps around.
    counted_ += changesSoFar - base_;
    base_ = changesSoFar;
}

}  // namespace pelvaro::audio
