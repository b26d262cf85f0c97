// How long the machine has slept since it booted, from two clocks: the boot-time clock goes on while
// the machine sleeps, the monotonic clock stops. Their difference grows only while it sleeps, as long
// as both are read at one moment: a thread stopped between the two reads (a signal, a debugger, a
// throttled cgroup) would make the stall look like a sleep.
#pragma once

#include <cstdint>
#include <ctime>

namespace pelvaro::audio {

// Reads one clock, in microseconds: clock_gettime, or a test's own clocks.
using ClockReader = std::int64_t (*)(clockid_t clock);

std::int64_t ReadSystemClock(clockid_t clock);

// Two monotonic reads further apart than this around the boot-time read: the thread stalled in
// between, and the reads are made again.
inline constexpr std::int64_t kClockReadWindowMicros = 2000;
// How often the reads are tried; the narrowest try is taken when none is within the window.
inline constexpr int kClockReadTries = 8;

// Microseconds slept since the boot: the boot-time clock less the monotonic one, read monotonic,
// boot-time, monotonic, and again while the two monotonic reads lie more than the window apart.
std::int64_t SleptSinceBoot(ClockReader read = &ReadSystemClock);

}  // namespace pelvaro::audio
