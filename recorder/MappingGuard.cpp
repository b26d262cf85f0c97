#include "MappingGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace recorder {

namespace {

// A slot of the process's table of watched ranges. The handler reads it without a lock: `end` is
// published after `begin` and withdrawn before it, so a range the handler sees is whole.
struct Range {
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};  // 0 while the slot watches nothing
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> firstLost{MappingGuard::kNoneLost};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

Range ranges[MappingGuard::kMaxRanges];

// Set once before the handler is installed; the handler only reads them.
std::uintptr_t pageSize = 0;
int noticeFd = -1;
struct sigaction previousAction {};

std::once_flag installOnce;
bool installed = false;

// The SIGBUS that is none of ours goes where it would have gone without the guard.
void PassOn(int signal, siginfo_t* info, void* context)
{
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    const bool fromFault = info->si_code > 0;
    if (previousAction.sa_handler == SIG_IGN && !fromFault) {
        return;
    }
    // The default action: a fault recurs as the access runs again on return, and a sent signal is
    // raised again; either then ends the process as it would have without the guard.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (!fromFault) {
        raise(signal);
    }
}

// Puts a page of zeros over the faulting page when it lies in a watched range. Only system calls and
// lock-free atomics: it may run on any thread, in the middle of anything.
bool TakeOver(std::uintptr_t address)
{
    for (Range& range : ranges) {
        const std::uintptr_t end = range.end.load(std::memory_order_acquire);
        const std::uintptr_t begin = range.begin.load(std::memory_order_acquire);
        if (end == 0 || address < begin || address >= end) {
            continue;
        }
        const std::uintptr_t page = address & ~(pageSize - 1);
        if (mmap(reinterpret_cast<void*>(page), pageSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            return false;
        }
        const std::uint64_t offset = page > begin ? page - begin : 0;
        std::uint64_t first = range.firstLost.load(std::memory_order_relaxed);
        while (offset < first && !range.firstLost.compare_exchange_weak(first, offset, std::memory_order_relaxed)) {
        }
        range.lost.fetch_add(1, std::memory_order_release);
        if (noticeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t told = write(noticeFd, &one, sizeof one);
        }
        return true;
    }
    return false;
}

void OnBusError(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    // si_code above 0: raised by the access itself, not sent by a program.
    if (!(info->si_code > 0 && TakeOver(reinterpret_cast<std::uintptr_t>(info->si_addr)))) {
        PassOn(signal, info, context);
    }
    errno = savedErrno;
}

void Install()
{
    pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    noticeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, &previousAction) == 0;
}

}  // namespace

MappingGuard::~MappingGuard() { Unwatch(); }

bool MappingGuard::Watch(const void* begin, std::size_t length)
{
    Unwatch();
    std::call_once(installOnce, Install);
    if (!installed || length == 0) {
        return false;
    }
    for (int slot = 0; slot < kMaxRanges; ++slot) {
        bool free = false;
        if (!ranges[slot].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
            continue;
        }
        Range& range = ranges[slot];
        range.lost.store(0, std::memory_order_relaxed);
        range.firstLost.store(kNoneLost, std::memory_order_relaxed);
        const auto start = reinterpret_cast<std::uintptr_t>(begin);
        range.begin.store(start, std::memory_order_release);
        range.end.store(start + length, std::memory_order_release);
        slot_ = slot;
        return true;
    }
    return false;
}

void MappingGuard::Unwatch()
{
    if (slot_ < 0) {
        return;
    }
    Range& range = ranges[slot_];
    range.end.store(0, std::memory_order_release);
    range.begin.store(0, std::memory_order_release);
    range.taken.store(false, std::memory_order_release);
    slot_ = -1;
}

void MappingGuard::Forget()
{
    if (slot_ >= 0) {
        ranges[slot_].lost.store(0, std::memory_order_relaxed);
        ranges[slot_].firstLost.store(kNoneLost, std::memory_order_relaxed);
    }
}

std::uint64_t MappingGuard::LostPages() const
{
    return slot_ >= 0 ? ranges[slot_].lost.load(std::memory_order_acquire) : 0;
}

std::uint64_t MappingGuard::FirstLost() const
{
    // The first loss is noted before the count grows: a count above 0 finds it.
    return slot_ >= 0 && LostPages() > 0 ? ranges[slot_].firstLost.load(std::memory_order_relaxed) : kNoneLost;
}

int MappingGuard::LossNotice()
{
    std::call_once(installOnce, Install);
    return noticeFd;
}

}  // namespace recorder
