// The reading of libpulse's source and card descriptions into the library's plain records.
#pragma once

#include "SourceView.h"

#include <pulse/pulseaudio.h>

namespace pelvaro::audio {

Source SourceFromInfo(const pa_source_info& info);

// Reads the profiles and ports of libpulse's second generation (profiles2, active_profile2, the
// ports' profiles2), and those of the first where a server gives only these (no availability).
Card CardFromInfo(const pa_card_info& info);

}  // namespace pelvaro::audio
