// A fixed-capacity ring of bytes between the server's loop thread and the capture thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelvaro::audio {

// Not synchronised: its owner guards it. Allocates only in the constructor and leaves the memory
// untouched until it is used; since a nearly empty ring starts over at its first byte, a large ring
// costs only what it holds at its fullest.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity)
        : bytes_(capacity > 0 ? new std::uint8_t[capacity] : nullptr), capacity_(capacity) {}

    std::size_t Size() const { return size_; }
    std::size_t Free() const { return capacity_ - size_; }

    // Appends `count` bytes from `data`, or zero bytes when `data` is null. Answers how many fitted.
    std::size_t Push(const void* data, std::size_t count);

    // Moves the oldest `count` bytes (at most Size()) to `out`.
    void Pop(void* out, std::size_t count);

    // What a Pop() leaving at most this much moves to the front.
    static constexpr std::size_t kCompactBytes = 16 * 1024;

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_;
    std::size_t head_ = 0;  // oldest byte
    std::size_t size_ = 0;
};

}  // namespace pelvaro::audio
