#include "SleepClock.h"

#include <limits>

namespace pelvaro::audio {

std::int64_t ReadSystemClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

std::int64_t SleptSinceBoot(ClockReader read) {
    std::int64_t best = 0;
    std::int64_t narrowest = std::numeric_limits<std::int64_t>::max();
    for (int tries = 0; tries < kClockReadTries; ++tries) {
        const std::int64_t before = read(CLOCK_MONOTONIC);
        const std::int64_t boot = read(CLOCK_BOOTTIME);
        const std::int64_t after = read(CLOCK_MONOTONIC);
        const std::int64_t window = after - before;
        // The boot-time read lies between the two monotonic ones: against the later one, a stall
        // before it cannot count as sleep; the window bounds what a stall after it can take off.
        if (window < narrowest) {
            narrowest = window;
            best = boot - after;
        }
        if (window <= kClockReadWindowMicros) break;
    }
    return best;
}

}  // namespace pelvaro::audio
