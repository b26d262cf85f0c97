// What the window tells of the gaps in a finished recording: stretches in which no sound came and
// that the recording holds as silence.
#pragma once

#include <QString>
#include <vector>

#include "Bass.h"

namespace app {

// Two lines: how many gaps and their total length, then where the first five are and how long each
// is ("Bei 0:01:12 (3,2 s)", ", …" when there are more). Empty when there is no gap. Positions are
// counted from the recording's first frame and floored to the second; lengths are rounded to a tenth
// of a second, halves up, and a gap shorter than 0,05 s still reads 0,1 s.
QString GapLines(const std::vector<BassGap>& gaps);

// `message`, and below it the gap lines when there are any.
QString WithGapLines(const QString& message, const std::vector<BassGap>& gaps);

}  // namespace app
