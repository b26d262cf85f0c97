// The connection's main loop and its lock, the waits for the server's answers, timers, streams, the
// few calls that change a source, and the change count. The reconnect is in PulseReconnect.cpp, the
// keeping of the view from the server's events in PulseSourceEvents.cpp.
#include "PulseConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pelvaro::audio {
namespace {

// The change count of the whole library: it never starts over, so a count seen before a free and a
// new init is never mistaken for a current one.
std::atomic<std::uint32_t> gChanges{1};

#ifndef NDEBUG
// How many loop locks this thread holds.
thread_local int tLocksHeld = 0;
#endif

// The state callback of a stream released while it was being made; it owns the library's reference.
// Once the server has made it, it is disconnected; once it has failed or ended (the server's answer
// to the disconnect, or the connection's loss), the reference goes. libpulse holds the stream
// through its own state callback, so the last reference may go here.
void FinishAbandoned(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        default:
            break;
    }
}

void SignalOnOperationState(pa_operation*, void* connection) {
    static_cast<PulseConnection*>(connection)->Signal();
}

void OnSuccess(pa_context*, int success, void* result) { *static_cast<bool*>(result) = success != 0; }

struct FreshVolume {
    bool found = false;
    pa_cvolume volume{};
};

void OnFreshVolume(pa_context*, const pa_source_info* info, int eol, void* result) {
    if (eol != 0 || info == nullptr) return;
    auto* fresh = static_cast<FreshVolume*>(result);
    fresh->found = true;
    fresh->volume = info->volume;
}

struct WaitTimer {
    PulseConnection* connection;
    bool expired = false;
};

// Frees a main-loop timer.
struct FreeTimer {
    pa_mainloop_api* api;
    void operator()(pa_time_event* event) const noexcept { api->time_free(event); }
};

// Lets go of an operation the library waited for, on every way out of the wait, also when the wait
// threw: still running, it is cancelled first, so that its callback never writes into the waiting
// call's frame; an operation never unreffed stays with libpulse for good.
struct DropOperation {
    void operator()(pa_operation* op) const noexcept {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
    }
};

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) { connection_.lock(); }

PulseConnection::Lock::~Lock() { connection_.unlock(); }

void PulseConnection::lock() {
    loop_->Lock();
#ifndef NDEBUG
    ++tLocksHeld;
#endif
}

void PulseConnection::unlock() {
#ifndef NDEBUG
    --tLocksHeld;
#endif
    loop_->Unlock();
}

#ifndef NDEBUG
void PulseConnection::CheckLocked() const {
    if (tLocksHeld > 0 || loop_->InThread()) return;
    std::fprintf(stderr, "pelvaro audio: a libpulse call without the loop lock, off the loop thread\n");
    std::abort();
}
#endif
// The main loop's own timers run on the wall clock.
timeval PulseConnection::WallClockIn(pa_usec_t micros) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, micros);
    return when;
}

pa_time_event* PulseConnection::StartTimer(pa_usec_t micros, pa_time_event_cb_t callback, void* user) {
    CheckLocked();
    const timeval when = WallClockIn(micros);
    return api_->time_new(api_, &when, callback, user);
}

void PulseConnection::StopTimer(pa_time_event*& timer) {
    CheckLocked();
    if (timer != nullptr) api_->time_free(timer);
    timer = nullptr;
}

void PulseConnection::AddWatcher(ViewWatcher* watcher) {
    CheckLocked();
    watchers_.push_back(watcher);
}

void PulseConnection::RemoveWatcher(ViewWatcher* watcher) {
    CheckLocked();
    std::erase(watchers_, watcher);
}

bool PulseConnection::SetActivePort(const std::string& source, const std::string& port,
                                    Deadline deadline) {
    CheckLocked();
    if (!Good()) return false;
    bool accepted = false;
    const bool answered = Await(pa_context_set_source_port_by_name(context_, source.c_str(), port.c_str(),
                                                                   &OnSuccess, &accepted),
                                deadline);
    if (answered && accepted) view_.NoteActivePort(source, port);
    return answered && accepted;
}

std::optional<pa_cvolume> PulseConnection::ReadVolume(const std::string& source, Deadline deadline) {
    CheckLocked();
    if (!Good()) return std::nullopt;
    FreshVolume fresh;
    if (!Await(pa_context_get_source_info_by_name(context_, source.c_str(), &OnFreshVolume, &fresh),
               deadline) ||
        !fresh.found) {
        return std::nullopt;
    }
    // Another program's change that its own report has not brought yet is told now, as that report
    // would tell it: the view takes the level, and its watchers hear of it.
    const Source* shown = view_.Find(source);
    const bool other = shown != nullptr && levels_.Reported(source, shown->volume, fresh.volume);
    view_.NoteVolume(source, fresh.volume);
    if (other) ViewChanged();
    return fresh.volume;
}

bool PulseConnection::WriteVolume(const std::string& source, const pa_cvolume& volume, Deadline deadline) {
    CheckLocked();
    if (!Good()) return false;
    bool accepted = false;
    const Source* shown = view_.Find(source);
    levels_.Written(source, shown != nullptr ? shown->volume : pa_cvolume{}, volume);
    const bool answered = Await(
        pa_context_set_source_volume_by_name(context_, source.c_str(), &volume, &OnSuccess, &accepted),
        deadline);
    if (answered && accepted) view_.NoteVolume(source, volume);
    return answered && accepted;
}

bool PulseConnection::SetCardProfile(const std::string& card, const std::string& profile, Deadline deadline) {
    CheckLocked();
    if (!Good()) return false;
    bool accepted = false;
    const bool answered = Await(
        pa_context_set_card_profile_by_name(context_, card.c_str(), profile.c_str(), &OnSuccess, &accepted), deadline);
    if (answered && accepted) view_.NoteActiveProfile(card, profile);
    return answered && accepted;
}

bool PulseConnection::Good() const {
    CheckLocked();
    return ready_ && synced_;
}

void PulseConnection::Wait() { loop_->Wait(); }

void PulseConnection::Signal() { loop_->Signal(); }

bool PulseConnection::WaitFor(const std::function<bool()>& done, Deadline deadline) {
    CheckLocked();
    if (done()) return true;
    if (context_ == nullptr) return false;
    WaitTimer timer{this};
    pa_time_event* event = pa_context_rttime_new(
        context_, deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* t = static_cast<WaitTimer*>(data);
            t->expired = true;
            t->connection->Signal();
        },
        &timer);
    if (event == nullptr) return false;
    // The timer points into this frame: it goes on every way out, also when `done` throws.
    const std::unique_ptr<pa_time_event, FreeTimer> stop(event, FreeTimer{api_});
    for (;;) {
        if (done()) return true;
        // A slow answer fails this call alone: the server may only be busy for a moment.
        if (context_ == nullptr || timer.expired) return false;
        Wait();
    }
}

bool PulseConnection::Await(pa_operation* op, Deadline deadline) {
    CheckLocked();
    if (op == nullptr) return false;
    const std::unique_ptr<pa_operation, DropOperation> held(op);
    pa_context* context = context_;
    pa_operation_set_state_callback(op, &SignalOnOperationState, this);
    WaitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || context_ != context; },
            deadline);
    return pa_operation_get_state(op) == PA_OPERATION_DONE;
}

bool PulseConnection::Settle(Deadline deadline) {
    CheckLocked();
    for (int trip = 0; trip < 2; ++trip) {
        if (!Good() || !Await(pa_context_get_server_info(context_, Guard<&OnServerInfo>, this), deadline)) {
            return false;
        }
    }
    return true;
}

void PulseConnection::ReleaseStream(pa_stream*& stream) {
    if (stream == nullptr) return;
    CheckLocked();
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        // The server has not answered the stream's making yet (it is busy or stopped), and libpulse
        // cannot disconnect a stream the server has not named: the server would make it later and
        // keep it, reading the source or holding the sink for nobody. The stream is kept until
        // the server's answer, and disconnected then (FinishAbandoned).
        pa_stream_set_state_callback(stream, &FinishAbandoned, nullptr);
        stream = nullptr;
        return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

std::uint32_t PulseConnection::Changes() { return gChanges.load(std::memory_order_acquire); }

void PulseConnection::Bump() noexcept {
    gChanges.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::lock_guard lock(notifyMutex_);
        if (notify_ != nullptr) notify_(notifyUser_);
    } catch (...) {
        // The program's function failed to tell of the change: the count has grown all the same,
        // and is there for the program's next look. Its callers (a capture's thread, a move that
        // must not fail) have nowhere to send the exception.
    }
}

void PulseConnection::SetNotify(BassNotifyProc notify, void* user) {
    std::lock_guard lock(notifyMutex_);
    notify_ = notify;
    notifyUser_ = user;
}

}  // namespace pelvaro::audio
