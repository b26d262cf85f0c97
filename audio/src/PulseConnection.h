// One connection to the sound server: a pa_context driven by a pa_threaded_mainloop of its own.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

namespace pelvaro::audio {

// Every libpulse call on the context or its streams is made with the loop lock held (Lock below) and
// never from the loop's own thread, except inside libpulse's callbacks, which run there with the lock
// held already. Callbacks of the connection's users must not block.
class PulseConnection {
public:
    // Connects to the default server; answers null when none is ready within `timeout`.
    static std::shared_ptr<PulseConnection> Connect(const char* clientName,
                                                    std::chrono::milliseconds timeout);

    // Disconnects, stops the loop thread and frees everything. All streams must be gone already.
    // Not on the loop thread.
    ~PulseConnection();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the loop lock for its lifetime.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection) : loop_(connection.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // The following need the loop lock.
    pa_context* Context() const { return context_; }
    bool Good() const;  // the context is ready: the server is there
    void Wait();        // until some callback signals; re-check your condition afterwards
    void Signal();      // wakes every Wait()
    // Waits until `op` has finished or the context has gone, then drops it. Answers true when it
    // finished; false for a null `op` (the call was refused) or a lost server.
    bool Await(pa_operation* op);

private:
    PulseConnection() = default;
    static void OnContextState(pa_context* context, void* self);
    static void OnTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                          void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool timedOut_ = false;  // guarded by the loop lock
};

}  // namespace pelvaro::audio
