// The image's range of address space, and anonymous memory committed over it as the image grows.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "MemoryGauge.h"

namespace recorder {

// A range of address space reserved for an image: inaccessible and backed by nothing until committed.
struct ImageRange {
    std::uint8_t* base = nullptr;  // null when not even the floor could be had
    std::uint64_t reserved = 0;    // bytes of address space, whole pages
    std::uint64_t limit = 0;       // bytes the image may hold, whole frames after the header
};

// Reserves room for `limit` bytes or, where the system refuses that, for the largest range it grants
// less `headroom`; a range below `headroom + floor` is not taken.
ImageRange ReserveImageRange(std::uint64_t limit, std::uint64_t headroom, std::uint64_t floor,
                             std::uint64_t frameBytes, std::uint64_t headerBytes);

std::uint64_t PageBytes();

// Puts the inaccessible, unbacked reservation back over [address, address + length), at the same
// address; false where the system refused.
bool Unback(std::uint8_t* address, std::uint64_t length);

// Anonymous memory over [base, base + reserved): committed in steps as the image grows, only while the
// system and the program's cgroup still have it to give (see MemoryGauge), and given back on Release.
class MemoryBacking {
public:
    explicit MemoryBacking(const std::string& systemRoot) : gauge_(systemRoot) {}
    void Attach(std::uint8_t* base, std::uint64_t reserved)
    {
        base_ = base;
        reserved_ = reserved;
    }

    // Bytes from the range's start that may be written.
    std::uint64_t Committed() const { return committed_.load(std::memory_order_relaxed); }
    // Commits the range at least up to `end`; false when the memory is refused. Only on the thread
    // that writes the image.
    bool Commit(std::uint64_t end);
    // Takes [0, end) as committed: memory that another backing made writable and hands over.
    void Adopt(std::uint64_t end) { committed_.store(end, std::memory_order_relaxed); }
    // Forgets what is committed without touching the pages: the range was mapped over by another backing.
    void Forget() { committed_.store(0, std::memory_order_relaxed); }
    // Gives every committed page back to the system and makes the range inaccessible again.
    void Release();
    // Bytes the memory check still allows.
    std::uint64_t Spare() const { return gauge_.Spare(); }

private:
    bool CommitTo(std::uint64_t target, std::uint64_t spare);

    MemoryGauge gauge_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t reserved_ = 0;
    std::atomic<std::uint64_t> committed_{0};
};

}  // namespace recorder
