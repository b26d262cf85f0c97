/*
 * Turns what a capture stream hands over into a delivered byte timeline. Real sound goes into a
 * ring, counted by pushed_/popped_. Silence is kept as Inserts at ring positions, and each stretch
 * of silence is also recorded as a gap in frames, with its cause. An absence opens with a
 * zero-length insert and gap that hold back delivery past that point, until CloseAbsence() sizes
 * them and moves the later gaps. Fill() walks the ring and the inserts in the same order that
 * Available() counts them.
 */
#include "Timeline.h"

#include <algorithm>
#include <cstring>

namespace pelvaro::audio {

Timeline::Timeline(std::uint32_t frameRate, std::size_t frameBytes, std::size_t ringBytes,
                   std::uint64_t paceMicros)
    : frameRate_(frameRate), frameBytes_(frameBytes), paceMicros_(paceMicros), ring_(ringBytes) {}

void Timeline::Receive(const void* data, std::size_t bytes) {
    // Holes count toward what the resumed stream handed over, just as sound does.
    if (absence_.open) absence_.received += bytes;
    if (data == nullptr) {
        AddSilence(bytes);
        return;
    }
    // Only real sound starts the timeline; holes before it are dropped by AddSilence.
    started_ = true;
    const std::size_t stored = ring_.Push(data, bytes);
    pushed_ += stored;
    produced_ += stored;
    // The delivery is too far behind: as much silence as there was sound.
    if (stored < bytes) AddSilence(bytes - stored);
}

void Timeline::InsertSleep(std::uint64_t micros) {
    // Converted to whole frames before bytes: at 48000 Hz with 4-byte frames, 1,500,000 µs gives
    // 72000 frames, which is 288000 bytes.
    AddSilence(micros * frameRate_ / 1'000'000 * frameBytes_, kGapSlept);
}

void Timeline::AddSilence(std::uint64_t bytes, std::uint32_t cause) {
    // Cut down to whole frames: with 4-byte frames, 1502 bytes becomes 1500.
    bytes -= bytes % frameBytes_;
    if (bytes == 0 || !started_) return;
    // Reserving comes before any change, so a failed allocation leaves the insert and the gap both
    // unadded.
    RoomForGap();
    // The open absence keeps its own insert and gap: its length is set when it closes.
    if (!inserts_.empty() && inserts_.back().at == pushed_ && !inserts_.back().open) {
        inserts_.back().bytes += bytes;
    } else {
        inserts_.push_back({pushed_, bytes});
    }
    // Silence right after silence is one gap. While an absence is open, the starts of the gaps
    // after it lack its length; it is added when the absence closes.
    const std::uint64_t at = produced_ / frameBytes_;
    // The open absence's gap still has 0 frames, so its end is not known yet and nothing may be
    // merged into it.
    const bool lastIsAbsence = absence_.open && absence_.gap + 1 == gaps_.size();
    if (!gaps_.empty() && !lastIsAbsence && gaps_.back().start + gaps_.back().frames == at &&
        gaps_.back().cause == cause) {
        gaps_.back().frames += bytes / frameBytes_;
    } else {
        gaps_.push_back({at, bytes / frameBytes_, cause});
    }
    produced_ += bytes;
}

bool Timeline::OpenAbsence(std::uint64_t lostAt, std::uint64_t now) {
    if (!started_) return false;
    // A second call while an absence is open changes nothing.
    if (absence_.open) return true;
    RoomForGap();
    inserts_.push_back({pushed_, 0, true});
    // A `now` at or before `lostAt` counts as no time away.
    absence_ = {true, now, now > lostAt ? now - lostAt : 0, 0, gaps_.size()};
    gaps_.push_back({produced_ / frameBytes_, 0, kGapOther});
    return true;
}

void Timeline::RoomForGap() {
    // Grows at least to 16, then doubles, so that the push_back after it does not allocate.
    if (gaps_.size() == gaps_.capacity()) gaps_.reserve(std::max<std::size_t>(16, 2 * gaps_.capacity()));
}

bool Timeline::PaceSeen(std::uint64_t now) const {
    // False when no absence is open.
    return absence_.open && now - absence_.firstReadAt >= paceMicros_;
}

std::uint64_t Timeline::CloseAbsence(std::uint64_t now) {
    if (!absence_.open) return 0;
    absence_.open = false;
    const std::uint64_t elapsed = now > absence_.firstReadAt ? now - absence_.firstReadAt : 0;
    // Example at 48000 Hz with 4-byte frames: 2,000,000 µs away at first read, 100,000 µs elapsed
    // and 28800 bytes received (150,000 µs). That makes 50,000 µs ahead, 1,950,000 µs silent,
    // 93,600 frames and 374,400 bytes.
    const std::uint64_t received = absence_.received / frameBytes_ * 1'000'000 / frameRate_;
    const std::uint64_t ahead = received > elapsed ? received - elapsed : 0;
    const std::uint64_t silent = absence_.awayAtFirstRead > ahead ? absence_.awayAtFirstRead - ahead : 0;
    const std::uint64_t frames = silent * frameRate_ / 1'000'000;
    const std::uint64_t bytes = frames * frameBytes_;

    // Only one insert can be open, since OpenAbsence returns early while one is.
    const auto open = std::find_if(inserts_.begin(), inserts_.end(), [](const Insert& i) { return i.open; });
    if (open != inserts_.end()) {
        open->open = false;
        open->bytes = bytes;
        if (bytes == 0) inserts_.erase(open);
    }
    // Gaps found meanwhile come after this one.
    const std::size_t gap = absence_.gap;
    // Later gaps were placed from produced_ without the absence, so each start moves by its
    // frames.
    for (std::size_t i = gap + 1; i < gaps_.size(); ++i) gaps_[i].start += frames;
    if (frames == 0) {
        gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(gap));
    } else {
        gaps_[gap].frames = frames;
        MergeGapWithNext(gap);
    }
    // The silence before the absence, and what follows it, may now touch it.
    if (gap > 0) MergeGapWithNext(gap - 1);
    // Only now does the absence count in produced_.
    produced_ += bytes;
    return bytes;
}

void Timeline::MergeGapWithNext(std::size_t index) {
    // Gaps join only if they touch and share a cause.
    if (index + 1 >= gaps_.size() || gaps_[index].start + gaps_[index].frames != gaps_[index + 1].start ||
        gaps_[index].cause != gaps_[index + 1].cause) {
        return;
    }
    gaps_[index].frames += gaps_[index + 1].frames;
    gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

std::size_t Timeline::Available() const {
    std::uint64_t total = 0;
    std::uint64_t at = popped_;
    // Each insert adds the ring bytes before it, then its own silence. Example: popped_ 0, one
    // insert {100, 40}, pushed_ 300 gives 100 + 40 + 200 = 340.
    for (const Insert& insert : inserts_) {
        total += insert.at - at;
        // Delivery stops at the open absence; nothing after it counts yet.
        if (insert.open) return static_cast<std::size_t>(total);
        total += insert.bytes;
        at = insert.at;
    }
    return static_cast<std::size_t>(total + (pushed_ - at));
}

void Timeline::Fill(std::uint8_t* out, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        if (!inserts_.empty() && inserts_.front().at == popped_) {
            Insert& silence = inserts_.front();
            if (silence.open) break;  // not reached: Available() stops before it
            // Partly used silence stays at the front with what is left, so the next Fill goes on
            // with it.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - filled, silence.bytes));
            std::memset(out + filled, 0, n);
            silence.bytes -= n;
            if (silence.bytes == 0) inserts_.pop_front();
            filled += n;
            continue;
        }
        // Ring data up to the next silence.
        const std::uint64_t until = inserts_.empty() ? pushed_ : inserts_.front().at;
        // Ring data is taken only up to the next insert, so silence lands exactly at its ring
        // position.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - filled, until - popped_));
        if (n == 0) break;  // not reached: asked for more than Available()
        ring_.Pop(out + filled, n);
        popped_ += n;
        filled += n;
    }
    delivered_ += filled;
}

}  // namespace pelvaro::audio
