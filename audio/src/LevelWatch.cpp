#include "LevelWatch.h"

#include <cstdlib>

namespace pelvaro::audio {

bool SameLevel(const pa_cvolume& a, const pa_cvolume& b) {
    if (a.channels != b.channels) return false;
    for (unsigned i = 0; i < a.channels && i < PA_CHANNELS_MAX; ++i) {
        const auto difference = static_cast<long>(a.values[i]) - static_cast<long>(b.values[i]);
        if (std::labs(difference) > static_cast<long>(kLevelTolerance)) return false;
    }
    return true;
}

void OwnLevels::Note(const std::string& source, const pa_cvolume& level) {
    // The oldest entry makes room.
    Write* slot = &writes_[0];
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

void LevelWatch::Know(const pa_cvolume& level) {
    known_ = true;
    level_ = level;
}

}  // namespace pelvaro::audio
