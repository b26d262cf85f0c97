// Every time the library waits or paces itself by, with what each one bounds. A wait under the loop
// lock always has one of these as its deadline: nothing in the library waits open-ended.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>

namespace pelvaro::audio {

using namespace std::chrono_literals;

// How long one call of the library may wait for the server in all, whatever it asks on the way:
// connecting at once when it is between connections, a port, the stream coming up, a level.
inline constexpr std::chrono::milliseconds kCallBound = 2000ms;

// Of a record start's bound, what is kept for its stream to come up once its input is there: the
// rest is how long the start waits for an input the program shows that the server has not set up
// yet (a restarted server's devices come a moment after it answers).
inline constexpr std::chrono::milliseconds kStreamComesUp = 750ms;

// How long one connect attempt may take, up to the server's first full list of sources: at the init
// call, and each attempt in the background. A busy machine's server may need this long.
inline constexpr std::chrono::milliseconds kConnectAttempt = 2000ms;

// After a loss, the delays before the reconnect attempts: the first soon, each later one longer, up
// to the last, which repeats for as long as the library is open.
inline constexpr std::chrono::milliseconds kReconnectDelays[] = {250ms, 500ms, 1000ms, 2000ms};

// How long a capture whose input went away (or whose server did) waits for it to be back before it
// ends. The channel runs on through this wait.
inline constexpr std::chrono::seconds kResumeWait = 30s;

// Each block handed to the capture callback spans this long.
inline constexpr std::chrono::milliseconds kCaptureBlock = 20ms;

// The fragment asked of the server: the server sends the capture's data this often at most, and
// wakes for it no more often either (left alone, it sends bursts of about 2 s). Short enough that
// what it holds at a stop is asked of it within the stop's wait; at the stop it is asked for a
// fragment of one block, so that it sends what it holds at once.
inline constexpr std::chrono::milliseconds kCaptureFragment = 250ms;

// While the library's loop reads the server only now and then (LoopThread), the capture thread is
// woken once per read, with all that came. Otherwise (a resumed stream settling, a playback beside
// it) it is woken once this much can be delivered, and then hands on every whole block: each
// wake-up costs more than the block's bytes do. A stop hands on at most this much more.
inline constexpr std::chrono::milliseconds kCaptureWake = 100ms;

// A capture that reads steadily from a server whose loop cannot be quiet (its packets come through
// the socket) hands on once this much can be delivered: every few packets rather than each one.
inline constexpr std::chrono::milliseconds kSteadyCaptureWake = 400ms;

// A capture reads steadily once its stream has read for this long.
inline constexpr std::chrono::milliseconds kSteadyAfter = 1000ms;

// The capture's ring absorbs a callback that is late by up to this long, on top of what waits for
// the next wake-up; what comes beyond it is delivered as silence in its place.
inline constexpr std::chrono::seconds kCaptureRing = 4s;

// The machine slept when the boot-time clock has gone on by this much more than the monotonic
// clock since a capture last looked at both (they differ only by the time spent asleep).
inline constexpr std::chrono::milliseconds kSleepSeen = 500ms;

// A stop waits this long after its click, at most, for the sound of the time before the click that
// the server still holds; what has not come by then is silence up to the click. The server is asked
// to send what it holds at once, so a steady take's stop waits a few milliseconds; a stream new on a
// monitor, or one just resumed, may get its sound late.
inline constexpr std::chrono::milliseconds kStopWait = 1000ms;

// A take short of its click by no more than this (plus one part in kClockSlackParts of its length,
// which a sound card's own clock may be off from the system's) is as long as it: nothing is waited
// for or put in.
inline constexpr std::chrono::milliseconds kStopSlack = 10ms;
inline constexpr std::uint64_t kClockSlackParts = 10'000;

// How long a resumed capture stream is watched for sound it hands over ahead of the clock, which
// belongs to the absence before it.
inline constexpr std::chrono::milliseconds kResumePace = 100ms;

// How much a playback stream asks the server to hold ahead: short, so that a restart or a stop is
// heard at once.
inline constexpr std::chrono::milliseconds kPlaybackLatency = 200ms;

// A duration in libpulse's microseconds.
constexpr pa_usec_t Micros(std::chrono::microseconds duration) {
    return static_cast<pa_usec_t>(duration.count());
}

// The point in libpulse's monotonic clock `within` from now: a call's one deadline.
inline pa_usec_t DeadlineIn(std::chrono::microseconds within = kCallBound) {
    return pa_rtclock_now() + Micros(within);
}

}  // namespace pelvaro::audio
