#include "ByteRing.h"

#include <algorithm>
#include <cstring>

namespace pelvaro::audio {

std::size_t ByteRing::Push(const void* data, std::size_t count) {
    count = std::min(count, Free());
    if (count == 0) return 0;
    const auto* from = static_cast<const std::uint8_t*>(data);
    std::size_t tail = (head_ + size_) % capacity_;
    std::size_t left = count;
    while (left > 0) {
        const std::size_t run = std::min(left, capacity_ - tail);
        if (from != nullptr) {
            std::memcpy(bytes_.get() + tail, from, run);
            from += run;
        } else {
            std::memset(bytes_.get() + tail, 0, run);
        }
        tail = (tail + run) % capacity_;
        left -= run;
    }
    size_ += count;
    return count;
}

void ByteRing::Pop(void* out, std::size_t count) {
    count = std::min(count, size_);
    if (count == 0) return;
    auto* to = static_cast<std::uint8_t*>(out);
    std::size_t left = count;
    while (left > 0) {
        const std::size_t run = std::min(left, capacity_ - head_);
        std::memcpy(to, bytes_.get() + head_, run);
        to += run;
        head_ = (head_ + run) % capacity_;
        left -= run;
    }
    size_ -= count;
    // Nearly empty, the rest moves to the first byte, so that only as many pages as the ring ever
    // held at once are touched, rather than the whole capacity as it wraps round.
    if (size_ == 0) {
        head_ = 0;
    } else if (size_ <= kCompactBytes && head_ > 0 && head_ + size_ <= capacity_) {
        std::memmove(bytes_.get(), bytes_.get() + head_, size_);
        head_ = 0;
    }
}

}  // namespace pelvaro::audio
