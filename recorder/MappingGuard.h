// Keeps a file mapping whose pages can no longer be read from ending the program.
//
// A page of a shared file mapping that the kernel cannot fill (another program cut the file short, the
// disk answered a read with an I/O error, the disk went away) raises SIGBUS on the thread that touches
// it: the playback reading the image, a save reading it, the check of a left take, the storage's own
// threads. For an address inside a watched range, the process-wide handler puts an anonymous page of
// zeros over the faulting page and notes the loss, so the access goes on; every other SIGBUS is handed
// to the handler that was there before, or to the default action.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recorder {

// One watched address range. Watching starts with Watch() and ends with Unwatch() or the destructor;
// while it lasts, a page of the range whose read or write raises SIGBUS comes back as zeros and is
// counted as lost.
class MappingGuard {
public:
    MappingGuard() = default;
    ~MappingGuard();
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // Watches [begin, begin + length), installing the handler on first use; false when the process
    // already watches kMaxRanges ranges or the handler cannot be installed. Forgets earlier losses.
    bool Watch(const void* begin, std::size_t length);
    void Unwatch();
    bool Watching() const { return slot_ >= 0; }

    // Forgets the losses noted so far: the range holds new pages (a new take). Only while no thread
    // reads the range.
    void Forget();
    // How many pages of the range were lost since the watch began or the last Forget(). Any thread.
    std::uint64_t LostPages() const;
    // The offset from the range's start of the first lost page; kNoneLost when no page was lost.
    // Any thread.
    std::uint64_t FirstLost() const;
    static constexpr std::uint64_t kNoneLost = ~std::uint64_t{0};

    // A descriptor that becomes readable (an eventfd, counting) each time a page of any watched range
    // is lost, for a main loop to hear of it without polling; -1 when none could be made. Reading it
    // (8 bytes) clears it. Made once for the process, never closed.
    static int LossNotice();

    // How many ranges the whole process may watch at once.
    static constexpr int kMaxRanges = 8;

private:
    int slot_ = -1;
};

}  // namespace recorder
