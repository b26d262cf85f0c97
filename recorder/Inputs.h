// The recording inputs and their levels, straight on the audio library: the program keeps no copy.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace recorder {

// The inputs in the library's order, and the one to select: the last input that is on, or -1.
struct InputList {
    std::vector<std::string> names;
    int selected = -1;
};

// Asks the library for every input's name and on/off state, up to the first input it has no name for.
InputList ListInputs();

// Takes the library's fresh list of inputs (from then on the indices are those of that list), then
// lists it as ListInputs() does. The input that is on is the one the library kept by its source, or
// the server's default source when that one is gone.
InputList TakeInputs();

// Switches every input off, from 0 up to the first the library refuses, then `index` on. An index of
// -1 (nothing selected) is passed on unchanged and switches nothing on.
void SwitchOnlyOn(int index);

// The level of input `index` in percent, or nothing when the library cannot report it.
std::optional<int> ReadLevelPercent(int index);

// Writes `percent` / 100 as the level of input `index`, leaving its on/off state alone.
void WriteLevelPercent(int index, int percent);

// A level of 0.0 to 1.0 as a slider position: times 100, halves to the even neighbour, clamped to
// 0..100 (0.125 gives 12, 0.375 gives 38).
int PercentFromLevel(float level);

// The label under the slider: "75 %".
std::string PercentLabel(int percent);

}  // namespace recorder
