// What the window tells of the gaps in a finished recording: stretches in which no sound came and
// that the recording holds as silence.
#pragma once

#include <QString>
#include <vector>

#include "Bass.h"

namespace app {

// A stretch of a recording: where it begins and how long it is, in frames from its first frame.
struct Stretch {
    std::uint64_t start;
    std::uint64_t frames;
    QString note = {};  // said after its length, where there is something to say of it
};

// "1:02:03": where `frame` is, in hours, minutes and whole seconds since the recording's first frame.
QString Position(std::uint64_t frame);

// "3,2 s": a length rounded to a tenth of a second, halves up; what is there never reads 0,0 s.
QString Seconds(std::uint64_t frames);

// "Bei 0:01:12 (3,2 s), bei 0:05:00 (40,0 s, der Rechner hat geschlafen), …": where the first five of `count` places are (floored to the second) and
// how long each is; "…" at the end when there are more than five. `first` holds at least those five.
QString PlaceLine(const std::vector<Stretch>& first, std::size_t count);

// Two lines: how many gaps and their total length, then the place line of the gaps, where a gap in
// which the machine slept says so. Empty when there is no gap.
QString GapLines(const std::vector<BassGap>& gaps);

// `message`, and below it the gap lines when there are any.
QString WithGapLines(const QString& message, const std::vector<BassGap>& gaps);

}  // namespace app
