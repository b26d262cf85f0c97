#include "ByteRing.h"

#include <algorithm>
#include <cstring>

namespace pelvaro::audio {

std::size_t ByteRing::Push(const void* data, std::size_t count) {
    count = std::min(count, Free());
    if (count == 0) return 0;
    const auto* from = static_cast<const std::uint8_t*>(data);
    std::size_t tail = (head_ + size_) % bytes_.size();
    std::size_t left = count;
    while (left > 0) {
        const std::size_t run = std::min(left, bytes_.size() - tail);
        if (from != nullptr) {
            std::memcpy(bytes_.data() + tail, from, run);
            from += run;
        } else {
            std::memset(bytes_.data() + tail, 0, run);
        }
        tail = (tail + run) % bytes_.size();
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
        const std::size_t run = std::min(left, bytes_.size() - head_);
        std::memcpy(to, bytes_.data() + head_, run);
        to += run;
        head_ = (head_ + run) % bytes_.size();
        left -= run;
    }
    size_ -= count;
}

}  // namespace pelvaro::audio
