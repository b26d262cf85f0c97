// Which changes of a source's level came from another program. The library notes each level it
// writes (OwnLevels); a capture watches its source's level in the view (LevelWatch) and counts a
// change only when the new level is none of the library's own recent writes. Levels are compared
// with a tolerance, since a server may report a written level back a step off (PipeWire converts
// it to its own scale and back). Plain data: the caller serialises each object.
#pragma once

#include <pulse/volume.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelvaro::audio {

// Two levels closer than this on every channel count as the same.
inline constexpr pa_volume_t kLevelTolerance = PA_VOLUME_NORM / 200;

bool SameLevel(const pa_cvolume& a, const pa_cvolume& b);

// The levels the library wrote last, per source: a slider dragged writes several before the server
// reports the first back.
class OwnLevels {
public:
    static constexpr std::size_t kKept = 8;

    // Notes a write before it is made, so its report cannot come first.
    void Note(const std::string& source, const pa_cvolume& level);
    // Whether `level` of `source` is one of the writes noted; that write and the older ones of the
    // source are forgotten, since the server has taken them.
    bool Take(const std::string& source, const pa_cvolume& level);

private:
    struct Write {
        std::string source;
        pa_cvolume level{};
        std::uint64_t order = 0;  // 0: empty
    };
    std::array<Write, kKept> writes_{};
    std::uint64_t next_ = 1;
};

// The level of one capture's source, as the view shows it, and how often another program changed it.
class LevelWatch {
public:
    // The level as it is now, counted as no change: at the start, and when the source is back after
    // it was away (a device plugged in again brings a level of its own).
    void Know(const pa_cvolume& level);
    // The level the view shows now; `own` tells whether a differing one is the library's own write.
    template <class IsOwn>
    void See(const pa_cvolume& level, IsOwn&& own) {
        if (!known_ || SameLevel(level, level_)) return;
        level_ = level;
        if (own(level)) return;
        ++changes_;
        last_ = static_cast<float>(pa_cvolume_max(&level)) / static_cast<float>(PA_VOLUME_NORM);
    }
    std::uint32_t Changes() const { return changes_; }
    // The level another program set last, 1.0 the server's normal volume (a boost reads above).
    float Last() const { return last_; }

private:
    bool known_ = false;
    pa_cvolume level_{};
    std::uint32_t changes_ = 0;
    float last_ = 0.0f;
};

}  // namespace pelvaro::audio
