// The library's libpulse main loop on a thread of its own, with the lock every libpulse call is made
// under, and its waits. It keeps a recording quiet: while every user of the connection only reads a
// steady capture (Hold), the thread does not wake for each packet the server sends, but reads the
// server's socket once per kQuietRead and sleeps in between, woken early only by the library's own
// calls (any work given to the loop wakes it), by a wait for the server's answer, by a timer of the
// loop, or by the server's socket hanging up.
#pragma once

#include <pulse/mainloop.h>
#include <pulse/sample.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

struct pollfd;

namespace pelvaro::audio {

class LoopThread {
public:
    LoopThread() = default;
    ~LoopThread();  // stops the thread; the lock must not be held
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Makes the loop and starts its thread; false where either is refused.
    bool Start();
    // Ends the thread once its current dispatch is done. Not on the loop thread; not locked.
    void Stop();

    pa_mainloop_api* Api() const { return api_; }

    // The loop lock, held by the loop thread while it dispatches and let go while it sleeps.
    // Recursive; Wait() must be called holding it once.
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    bool InThread() const { return std::this_thread::get_id() == threadId_; }

    // Until some callback signals; not on the loop thread. The loop reads the server at once while
    // anybody waits.
    void Wait();
    void Signal() { cond_.notify_all(); }

    // The following need the lock.
    // A steady capture that can go without its packets for a while holds the loop quiet; anything
    // that needs the server's messages as they come (a playback stream) makes it lively again.
    void HoldQuiet() { ++quietHolders_; }
    void ReleaseQuiet() { --quietHolders_; }
    void HoldLively() { ++livelyHolders_; }
    void ReleaseLively() { --livelyHolders_; }
    // Told on the loop thread, with the lock held, each time the loop has read everything the server
    // had sent and is about to sleep quietly: a capture hands on what came then, in one go. Set
    // before Start().
    void SetBeforeQuiet(std::function<void()> told) { beforeQuiet_ = std::move(told); }
    bool Quiet() const { return quietHolders_ > 0 && livelyHolders_ == 0 && waiters_ == 0 && QuietAllowed(); }

    // How long a quiet loop leaves the server's packets waiting, at most: short enough that an input
    // that goes is noticed well within a second, and that a crash of the program loses no more than
    // about a second of what the server had captured; long enough that a recording wakes the loop
    // twice a second.
    static constexpr pa_usec_t kQuietRead = 500'000;

    // Whether quiet reads are allowed at all (a test seam turns them off).
    static bool QuietAllowed();

private:
    static int Poll(pollfd* fds, unsigned long count, int timeout, void* self);
    int Poll(pollfd* fds, unsigned long count, int timeout);
    void Run();

    pa_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    std::recursive_mutex mutex_;
    std::condition_variable_any cond_;
    std::thread thread_;
    std::thread::id threadId_;

    // Guarded by the lock.
    int quietHolders_ = 0;
    int livelyHolders_ = 0;
    int waiters_ = 0;
    bool draining_ = false;  // the quiet wait has ended: the socket is read until nothing is left
    pa_usec_t quietUntil_ = 0;
    std::function<void()> beforeQuiet_;
    std::array<short, 16> asked_{};  // the loop thread's own: the events of the sockets, while it is quiet
};

}  // namespace pelvaro::audio
