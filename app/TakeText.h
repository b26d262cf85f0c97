// What the window tells after a recording of what a listener would find in it: a take its disk failed,
// a silent take (and a muted input), clipped places, and the gaps.
#pragma once

#include <QString>

#include "Recorder.h"

namespace app {

// The lines, each part only when it applies, in this order: pages of the take file could not be read
// back, or the disk refused a write and the take is in memory only; the take is silent (and its input was
// muted), or its input was muted for a while; only one channel carried sound; another program
// changed the level (how often, and to what last); where it is clipped, as a count with the total length
// and the place line of the first five; the gap lines. Empty for a clean take.
QString TakeLines(const recorder::Recorder& recorder);

// `message`, and below it the take's lines when there are any.
QString WithTakeLines(const QString& message, const recorder::Recorder& recorder);

}  // namespace app
