// Settings of the library that only tests change, to keep them short.
#pragma once

#include <chrono>

namespace pelvaro::audio {

// How long captures opened from now on wait for an input that went away before they end (the
// library's own wait is kResumeWait in Timings.h).
void SetResumeWaitForTesting(std::chrono::milliseconds wait);

// Makes the clocks the captures read show a sleep of `slept` that ended just now: the boot-time
// clock leaps ahead by it, the monotonic clock does not. (The wall clock is left as it is, so that
// a test can compare the moment a sleep began with its own.)
void AddSleepForTesting(std::chrono::milliseconds slept);

// How long every background reconnect from now on waits after a loss; zero for the library's own
// delays.
void SetReconnectDelayForTesting(std::chrono::milliseconds delay);

// Whether the library's loop may read the server only now and then while a capture reads steadily
// (LoopThread.h); tests that look at the timing of each block as the server sends it turn it off.
void SetQuietReadForTesting(bool allowed);

}  // namespace pelvaro::audio
