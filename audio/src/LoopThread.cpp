#include "LoopThread.h"
#include "TestHooks.h"

#include <pulse/rtclock.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>

namespace pelvaro::audio {
namespace {

std::atomic<bool> gQuietAllowed{true};

}  // namespace

void SetQuietReadForTesting(bool allowed) { gQuietAllowed = allowed; }

bool LoopThread::QuietAllowed() { return gQuietAllowed.load(std::memory_order_relaxed); }

LoopThread::~LoopThread() {
    Stop();
    if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool LoopThread::Start() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return false;
    api_ = pa_mainloop_get_api(loop_);
    pa_mainloop_set_poll_func(loop_, &LoopThread::Poll, this);
    try {
        std::lock_guard lock(mutex_);
        thread_ = std::thread(&LoopThread::Run, this);
        threadId_ = thread_.get_id();
    } catch (...) {
        return false;
    }
    return true;
}

void LoopThread::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        pa_mainloop_quit(loop_, 0);
    }
    thread_.join();
    threadId_ = {};
}

void LoopThread::Run() {
    // Every signal is blocked here, so that those sent to the program reach its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "pelvaro-pulse");
    std::lock_guard lock(mutex_);
    int result = 0;
    pa_mainloop_run(loop_, &result);
}

void LoopThread::Wait() {
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::adopt_lock);
    // Whoever waits waits for the server: a quiet loop reads it from now on.
    ++waiters_;
    pa_mainloop_wakeup(loop_);
    cond_.wait(lock);
    --waiters_;
    lock.release();
}

int LoopThread::Poll(pollfd* fds, unsigned long count, int timeout, void* self) {
    return static_cast<LoopThread*>(self)->Poll(fds, count, timeout);
}

// Called by the loop with the lock held once, between its dispatches. The first descriptor is the
// loop's own wake-up pipe, written whenever a call gives the loop work; the others are the server's.
int LoopThread::Poll(pollfd* fds, unsigned long count, int timeout) {
    const auto unlocked = [&](int wait) {
        mutex_.unlock();
        const int result = poll(fds, count, wait);
        mutex_.lock();
        return result;
    };
    if (!Quiet() || timeout == 0 || count <= 1) {
        draining_ = false;
        return unlocked(timeout);
    }
    pa_usec_t now = pa_rtclock_now();
    if (draining_ || now >= quietUntil_) {
        // What the server sent meanwhile is read to its end without sleeping, packet after packet.
        const int ready = unlocked(0);
        if (ready != 0) {
            draining_ = true;
            return ready;
        }
        draining_ = false;
        now = pa_rtclock_now();
        quietUntil_ = now + kQuietRead;
        if (beforeQuiet_) beforeQuiet_();
        if (!Quiet()) return unlocked(timeout);
    }
    // Asleep until the deadline, a timer of the loop, work for the loop, or a hang-up or error on a
    // socket (reported whatever is asked for): data from the server waits in the socket meanwhile.
    const int untilDeadline = static_cast<int>((quietUntil_ - std::min(now, quietUntil_) + 999) / 1000);
    const int wait = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
    // The events asked for are kept aside in room had at the start: the loop thread allocates
    // nothing here. A loop with more descriptors than that is simply not quiet.
    if (count - 1 > asked_.size()) return unlocked(timeout);
    for (unsigned long i = 1; i < count; ++i) {
        asked_[i - 1] = fds[i].events;
        fds[i].events = 0;
    }
    const int woken = unlocked(wait);
    for (unsigned long i = 1; i < count; ++i) fds[i].events = asked_[i - 1];
    if (woken < 0) return woken;
    // Whatever woke it, everything is read now.
    const int ready = unlocked(0);
    draining_ = ready > 0;
    return ready;
}

}  // namespace pelvaro::audio
