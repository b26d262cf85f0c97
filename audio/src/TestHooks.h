// Settings of the library that only tests change, to keep them short.
#pragma once

#include <chrono>

namespace pelvaro::audio {

// How long captures opened from now on wait for an input that went away before they end (the
// library's own wait is kResumeWait in Timings.h).
void SetResumeWaitForTesting(std::chrono::milliseconds wait);

// How long every background reconnect from now on waits after a loss; zero for the library's own
// delays.
void SetReconnectDelayForTesting(std::chrono::milliseconds delay);

}  // namespace pelvaro::audio
