// The timeline of one capture: what it delivers, free of the sound server. The stream's sound waits
// in a ring; a hole the server marks, sound the ring had no room for, and the time the input was away
// are delivered as silence in their places, and each such gap is kept with its place and length. So
// the timeline stays true to the clock. Times are microseconds of one monotonic clock, given by the
// caller.
#pragma once

#include "Bass.h"
#include "ByteRing.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace pelvaro::audio {

// Not synchronised: its owner guards it (a capture guards it with the mutex its delivery thread
// waits on, so a wake-up sees what can be delivered and why together).
class Timeline {
public:
    // `ringBytes` of sound can wait to be delivered; a resumed stream is watched for `paceMicros`
    // for sound it hands over ahead of the clock.
    Timeline(std::uint32_t frameRate, std::size_t frameBytes, std::size_t ringBytes, std::uint64_t paceMicros);

    // What the stream hands over: `bytes` of sound, or of a hole the server marks when `data` is null.
    void Receive(const void* data, std::size_t bytes);

    // The first read of a resumed stream: the absence that began at `lostAt` is filled with silence
    // from here on, its length settled by CloseAbsence(). Until then nothing after it is delivered.
    // Answers false, and opens nothing, when no sound had come before: a capture's timeline begins
    // with its first frame.
    bool OpenAbsence(std::uint64_t lostAt, std::uint64_t now);
    bool AbsenceOpen() const { return absence_.open; }
    // The resumed stream has been watched long enough to settle its absence.
    bool PaceSeen(std::uint64_t now) const;
    // Settles the open absence with what is known at `now`: the time away at the first read, less
    // what the stream handed over beyond the time that passed since (a source may hold sound from
    // before the stream came, which belongs to the absence). Answers the bytes of silence it got.
    std::uint64_t CloseAbsence(std::uint64_t now);

    // The machine slept `micros` just now: as much silence in its place, told as a gap of its own
    // cause (kGapSlept). Nothing before the first frame is a gap.
    void InsertSleep(std::uint64_t micros);
    // `bytes` of silence for sound that never came, told as a gap (of an absence it touches).
    void AddGap(std::uint64_t bytes) { AddSilence(bytes); }

    // Bytes that can be delivered now, and the delivery of `count` of them (at most Available()).
    std::size_t Available() const;
    void Fill(std::uint8_t* out, std::size_t count);

    // The gaps so far, in the order they came.
    const std::vector<BassGap>& Gaps() const { return gaps_; }
    // Bytes of the timeline so far (sound and silence), and those delivered of them.
    std::uint64_t Produced() const { return produced_; }
    std::uint64_t Delivered() const { return delivered_; }

private:
    // Silence put into the timeline at a point of the ring's data.
    struct Insert {
        std::uint64_t at;  // after this many bytes pushed into the ring
        std::uint64_t bytes;
        bool open = false;  // the absence's, whose length is not known yet
    };

    struct Absence {
        bool open = false;
        std::uint64_t firstReadAt = 0;
        std::uint64_t awayAtFirstRead = 0;
        std::uint64_t received = 0;  // bytes the resumed stream handed over, holes included
        std::size_t gap = 0;         // the index of its gap
    };

    void AddSilence(std::uint64_t bytes, std::uint32_t cause = kGapOther);
    // Makes room for one more gap first, so that a refused allocation leaves the timeline as it
    // was rather than with silence that has no gap, or an absence without its gap.
    void RoomForGap();
    void MergeGapWithNext(std::size_t index);

    const std::uint32_t frameRate_;
    const std::size_t frameBytes_;
    const std::uint64_t paceMicros_;
    ByteRing ring_;
    std::uint64_t pushed_ = 0;     // bytes pushed into the ring, ever
    std::uint64_t popped_ = 0;     // ... and taken out of it
    std::uint64_t produced_ = 0;   // bytes of the timeline so far; an open absence counts once closed
    std::uint64_t delivered_ = 0;
    std::deque<Insert> inserts_;
    std::vector<BassGap> gaps_;
    Absence absence_;
    bool started_ = false;  // the first frame has come: only what comes after can be a gap
};

}  // namespace pelvaro::audio
