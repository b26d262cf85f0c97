/*
 * Wraps the audio library's recording-input calls: listing names and on/off states by index until
 * a null name, switching one input on alone, and converting levels between the library's 0..1
 * floats and rounded 0..100 percents.
 */
#include "Inputs.h"

#include <algorithm>
#include <cmath>

#include "Bass.h"

namespace recorder {

InputList ListInputs() {
    InputList list;
    for (int i = 0;; ++i) {
        const char* name = BASS_RecordGetInputName(i);
        if (name == nullptr) break;
        list.names.emplace_back(name);
        float level = 0.0f;
        // Each later input that is on overwrites the earlier, so with several on, the last one is
        // selected.
        if ((BASS_RecordGetInput(i, &level) & kInputOff) == 0) list.selected = i;
    }
    return list;
}

InputList TakeInputs() {
    BASS_RecordTakeInputs();
    return ListInputs();
}

void SwitchOnlyOn(int index) {
    // The body is empty because the condition switches each input off, stopping at the first index
    // the library refuses.
    for (int i = 0; BASS_RecordSetInput(i, kInputOff, -1.0f) != 0; ++i) {
    }
    BASS_RecordSetInput(index, kInputOn, -1.0f);
}

std::optional<int> ReadLevelPercent(int index) {
    // NaN marks a level the library left unwritten, so such a reading counts as unknown.
    float level = std::nanf("");
    if (BASS_RecordGetInput(index, &level) == kInputError || std::isnan(level)) return std::nullopt;
    return PercentFromLevel(level);
}

void WriteLevelPercent(int index, int percent) {
    BASS_RecordSetInput(index, 0, static_cast<float>(percent) / 100.0f);
}

int PercentFromLevel(float level) {
    const double scaled = std::clamp(static_cast<double>(level) * 100.0, 0.0, 100.0);
    // The program never changes the rounding mode, so nearbyint rounds halves to even.
    return static_cast<int>(std::nearbyint(scaled));
}

std::string PercentLabel(int percent) { return std::to_string(percent) + " %"; }

}  // namespace recorder
