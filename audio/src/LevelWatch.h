// Which changes of a source's level came from another program. The library notes each level it
// writes; the connection hands each level the server reports to the ledger, with the level shown
// before it, and the ledger counts a change only when the new level is none of the library's own
// recent writes. Each report of an own write takes that write (and the source's older ones) off the
// list, whether or not a capture is running, so a write is never mistaken later for another
// program's change to the same level. A capture counts the ledger's changes from its start on.
// Levels are compared with a tolerance, since a server may report a written level back a step off
// (PipeWire converts it to its own scale and back). Plain data: the caller serialises each object.
#pragma once

#include <pulse/volume.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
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

// The changes of each source's level by other programs, on one connection.
class LevelLedger {
public:
    // A write of `level` to `source`, whose level is `shown` now, is about to be made. A write of
    // the level shown changes nothing, and the server may never report it: it is not noted.
    void Written(const std::string& source, const pa_cvolume& shown, const pa_cvolume& level);
    // The server reports `level` for `source`, which showed `shown` before. Answers whether this is
    // another program's change, which is counted.
    bool Reported(const std::string& source, const pa_cvolume& shown, const pa_cvolume& level);

    // How many changes of another program `source` has had, ever; and the level the last one set,
    // 1.0 the server's normal volume (a boost reads above), 0 before any.
    std::uint32_t Changes(const std::string& source) const;
    float Last(const std::string& source) const;

private:
    struct Changed {
        std::uint32_t count = 0;
        float last = 0.0f;
    };
    OwnLevels own_;
    std::map<std::string, Changed> changed_;
};

// One capture's share of the ledger: the changes of its source from a point on.
class LevelWatch {
public:
    // The source's changes so far count as none: at the start, and when the source is back after
    // it was away (a device plugged in again brings a level of its own).
    void Know(std::uint32_t changesSoFar);
    // The ledger's count for the source now.
    void See(std::uint32_t changesSoFar);
    std::uint32_t Changes() const { return counted_; }

private:
    std::uint32_t base_ = 0;
    std::uint32_t counted_ = 0;
};

}  // namespace pelvaro::audio
