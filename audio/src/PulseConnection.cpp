#include "PulseConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pelvaro::audio {
namespace {

constexpr const char* kClientName = "Pelvaro";

// The first reconnect comes soon after a loss; the ones after it wait longer each time, up to the
// last delay, and go on for as long as the library is open.
constexpr pa_usec_t kReconnectDelays[] = {250'000, 500'000, 1'000'000, 2'000'000};

// A server that takes the socket but does not answer (stopped) gets this long per attempt.
constexpr pa_usec_t kAttemptMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(PulseConnection::kConnectTimeout).count();

// The change count of the whole library: it never starts over, so a count seen before a free and a
// new init is never mistaken for a current one.
std::atomic<std::uint32_t> gChanges{1};
std::atomic<std::uint32_t> gConnects{0};

#ifndef NDEBUG
// How many loop locks this thread holds.
thread_local int tLocksHeld = 0;
#endif

void SignalOnOperationState(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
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

// The main loop's own timers run on the wall clock.
timeval WallClockIn(pa_usec_t micros) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, micros);
    return when;
}

struct WaitTimer {
    PulseConnection* connection;
    bool expired = false;
};

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) { connection_.lock(); }

PulseConnection::Lock::~Lock() { connection_.unlock(); }

void PulseConnection::lock() {
    pa_threaded_mainloop_lock(loop_);
#ifndef NDEBUG
    ++tLocksHeld;
#endif
}

void PulseConnection::unlock() {
#ifndef NDEBUG
    --tLocksHeld;
#endif
    pa_threaded_mainloop_unlock(loop_);
}

#ifndef NDEBUG
void PulseConnection::CheckLocked() const {
    if (tLocksHeld > 0 || pa_threaded_mainloop_in_thread(loop_) != 0) return;
    std::fprintf(stderr, "pelvaro audio: a libpulse call without the loop lock, off the loop thread\n");
    std::abort();
}
#endif

std::shared_ptr<PulseConnection> PulseConnection::Connect(Deadline deadline) {
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(connection->loop_, "pelvaro-pulse");
    connection->api_ = pa_threaded_mainloop_get_api(connection->loop_);
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;

    bool up = false;
    {
        Lock lock(*connection);
        // At start, libpulse may start a per-user server where that is how the desktop is set up.
        if (connection->StartContext(PA_CONTEXT_NOFLAGS)) {
            connection->WaitFor(
                [&] { return connection->Good() || connection->context_ == nullptr; }, deadline);
            up = connection->Good();
        }
        // Without a server at start there is nothing to reconnect to: the init call fails.
        if (!up) connection->closing_ = true;
    }
    return up ? connection : nullptr;
}

PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) return;
    {
        Lock lock(*this);
        closing_ = true;
        if (reconnectTimer_ != nullptr) api_->time_free(reconnectTimer_);
        reconnectTimer_ = nullptr;
        if (loseLater_ != nullptr) api_->defer_free(loseLater_);
        loseLater_ = nullptr;
        DropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::StartContext(pa_context_flags_t flags) {
    CheckLocked();
    context_ = pa_context_new(api_, kClientName);
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, &OnContextState, this);
    pa_context_set_subscribe_callback(context_, &OnSubscription, this);
    if (pa_context_connect(context_, nullptr, flags, nullptr) < 0) {
        DropContext();
        return false;
    }
    attemptTimer_ = pa_context_rttime_new(context_, pa_rtclock_now() + kAttemptMicros,
                                          &OnAttemptTimer, this);
    return true;
}

// Leaves the connection with no context. Streams of the old one fail (their state callbacks run
// here), and the followers learn that the view is empty.
void PulseConnection::DropContext() {
    CheckLocked();
    if (attemptTimer_ != nullptr) api_->time_free(attemptTimer_);
    attemptTimer_ = nullptr;
    if (context_ == nullptr) return;
    pa_context* context = context_;
    context_ = nullptr;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    MarkLost();
    Signal();
}

// From now on nothing counts as there; told once.
void PulseConnection::MarkLost() {
    const bool wasGood = Good();
    ready_ = false;
    ClearView();
    if (wasGood) ViewChanged();
}

void PulseConnection::Lose() {
    CheckLocked();
    if (context_ == nullptr) return;
    DropContext();
    ScheduleReconnect();
}

// Inside libpulse's callbacks of a context, that context must not be freed: the drop comes on the
// loop's next round.
void PulseConnection::LoseLater() {
    CheckLocked();
    if (loseLater_ != nullptr || context_ == nullptr) return;
    loseLater_ = api_->defer_new(
        api_,
        [](pa_mainloop_api* api, pa_defer_event* event, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            api->defer_free(event);
            connection->loseLater_ = nullptr;
            connection->Lose();
        },
        this);
}

void PulseConnection::ScheduleReconnect() {
    CheckLocked();
    if (closing_ || reconnectTimer_ != nullptr) return;
    const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(failedAttempts_),
                                                   std::size(kReconnectDelays) - 1);
    reconnectTimer_ = api_->time_new(api_, nullptr, &OnReconnectTimer, this);
    if (reconnectTimer_ == nullptr) return;
    const timeval when = WallClockIn(kReconnectDelays[step]);
    api_->time_restart(reconnectTimer_, &when);
}

void PulseConnection::OnReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                       void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    api->time_free(event);
    connection->reconnectTimer_ = nullptr;
    if (connection->closing_ || connection->context_ != nullptr) return;
    ++connection->failedAttempts_;  // until this one is answered
    // A background attempt never starts a server of its own.
    if (!connection->StartContext(PA_CONTEXT_NOAUTOSPAWN)) connection->ScheduleReconnect();
}

void PulseConnection::OnAttemptTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (connection->ready_) return;
    connection->Lose();
}

void PulseConnection::OnContextState(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        connection->ready_ = true;
        connection->failedAttempts_ = 0;
        if (connection->attemptTimer_ != nullptr) connection->api_->time_free(connection->attemptTimer_);
        connection->attemptTimer_ = nullptr;
        pa_operation* op = pa_context_subscribe(
            context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
                                                 PA_SUBSCRIPTION_MASK_CARD),
            nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
        connection->RequestSync();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // Its streams fail right after this: by then the view is empty already.
        connection->MarkLost();
        connection->LoseLater();
    }
    connection->Signal();
}

void PulseConnection::RequestSync() {
    CheckLocked();
    view_.BeginList();
    listDone_ = serverDone_ = false;
    pa_operation* list = pa_context_get_source_info_list(context_, &OnSourceList, this);
    pa_operation* server = pa_context_get_server_info(context_, &OnServerInfo, this);
    if (list != nullptr) pa_operation_unref(list);
    if (server != nullptr) pa_operation_unref(server);
    if (list == nullptr || server == nullptr) LoseLater();
}

void PulseConnection::RequestSource(std::uint32_t index) {
    CheckLocked();
    pa_operation* op = pa_context_get_source_info_by_index(context_, index, &OnSourceInfo, this);
    if (op != nullptr) pa_operation_unref(op);
}

// A jack plugged or pulled may be told as a change of its card alone: the card's sources are asked
// again, for their ports.
void PulseConnection::RequestCard(std::uint32_t card) {
    CheckLocked();
    for (const std::uint32_t index : view_.SourcesOfCard(card)) RequestSource(index);
}

void PulseConnection::RequestServer() {
    CheckLocked();
    pa_operation* op = pa_context_get_server_info(context_, &OnServerInfo, this);
    if (op != nullptr) pa_operation_unref(op);
}

void PulseConnection::OnSubscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        connection->RequestServer();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (connection->view_.Remove(index)) connection->ViewChanged();
        } else {
            // The answer comes after the full list asked for at connect, so it always lands on it.
            connection->RequestSource(index);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_CARD && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        connection->RequestCard(index);
    }
}

void PulseConnection::OnSourceList(pa_context* context, const pa_source_info* info, int eol,
                                   void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    if (eol < 0) {
        connection->LoseLater();
        return;
    }
    if (eol == 0 && info != nullptr) {
        connection->view_.AddListed(SourceFromInfo(*info));
        return;
    }
    connection->listDone_ = true;
    if (connection->serverDone_ && !connection->synced_) connection->FinishSync();
}

void PulseConnection::OnSourceInfo(pa_context* context, const pa_source_info* info, int eol,
                                   void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_ || eol != 0 || info == nullptr || !connection->synced_) return;
    if (connection->view_.Upsert(SourceFromInfo(*info))) connection->ViewChanged();
}

void PulseConnection::OnServerInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    const std::string wanted =
        info != nullptr && info->default_source_name != nullptr ? info->default_source_name : "";
    const bool changed = connection->view_.SetDefault(wanted);
    if (!connection->synced_) {
        connection->serverDone_ = true;
        if (connection->listDone_) connection->FinishSync();
    } else if (changed) {
        connection->ViewChanged();
    }
}

void PulseConnection::ClearView() {
    synced_ = false;
    view_.Clear();
}

void PulseConnection::FinishSync() {
    view_.FinishList();
    synced_ = true;
    // Counted before the change is told, so whoever is woken by it sees the new count.
    gConnects.fetch_add(1, std::memory_order_acq_rel);
    ViewChanged();
}

void PulseConnection::ViewChanged() {
    Signal();
    // A copy: a watcher may remove itself.
    const std::vector<ViewWatcher*> watchers = watchers_;
    for (ViewWatcher* watcher : watchers) watcher->OnViewChanged();
    Bump();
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
    view_.NoteVolume(source, fresh.volume);
    return fresh.volume;
}

bool PulseConnection::WriteVolume(const std::string& source, const pa_cvolume& volume, Deadline deadline) {
    CheckLocked();
    if (!Good()) return false;
    bool accepted = false;
    const bool answered = Await(
        pa_context_set_source_volume_by_name(context_, source.c_str(), &volume, &OnSuccess, &accepted),
        deadline);
    if (answered && accepted) view_.NoteVolume(source, volume);
    return answered && accepted;
}

bool PulseConnection::Good() const {
    CheckLocked();
    return ready_ && synced_;
}

void PulseConnection::Wait() { pa_threaded_mainloop_wait(loop_); }

void PulseConnection::Signal() { pa_threaded_mainloop_signal(loop_, 0); }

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
    bool held = false;
    for (;;) {
        if (done()) {
            held = true;
            break;
        }
        if (context_ == nullptr || timer.expired) break;
        Wait();
    }
    api_->time_free(event);
    // A slow answer fails this call alone: the server may only be busy for a moment.
    return held;
}

bool PulseConnection::Await(pa_operation* op, Deadline deadline) {
    CheckLocked();
    if (op == nullptr) return false;
    pa_context* context = context_;
    pa_operation_set_state_callback(op, &SignalOnOperationState, loop_);
    WaitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || context_ != context; },
            deadline);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
}

bool PulseConnection::Settle(Deadline deadline) {
    CheckLocked();
    for (int trip = 0; trip < 2; ++trip) {
        if (!Good() || !Await(pa_context_get_server_info(context_, &OnServerInfo, this), deadline)) {
            return false;
        }
    }
    return true;
}

void PulseConnection::ReleaseStream(pa_stream*& stream) {
    if (stream == nullptr) return;
    CheckLocked();
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

std::uint32_t PulseConnection::Changes() { return gChanges.load(std::memory_order_acquire); }

std::uint32_t PulseConnection::Connects() { return gConnects.load(std::memory_order_acquire); }

void PulseConnection::Bump() {
    gChanges.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(notifyMutex_);
    if (notify_ != nullptr) notify_(notifyUser_);
}

void PulseConnection::SetNotify(BassNotifyProc notify, void* user) {
    std::lock_guard lock(notifyMutex_);
    notify_ = notify;
    notifyUser_ = user;
}

}  // namespace pelvaro::audio
