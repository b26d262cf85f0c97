// The connection's life: the first connect, the loss, and the reconnect in the background.
#include "PulseConnection.h"
#include "TestHooks.h"

#include <pthread.h>

#include <csignal>

namespace pelvaro::audio {
namespace {

constexpr const char* kClientName = "Pelvaro";

// Set by tests: every background reconnect waits this long (0: the library's own delays).
std::atomic<std::int64_t> gReconnectDelayMillis{0};

// The loop's thread blocks every signal, so that those sent to the program reach its own threads. A
// SIGBUS that an access raises on it (a page of the program's file mapping that cannot be read, met
// while a playback reads the image) must reach the program's handler there: blocked, the kernel ends
// the process instead.
void LetBusErrorsThrough(pa_mainloop_api*, void*) {
    sigset_t busError;
    sigemptyset(&busError);
    sigaddset(&busError, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &busError, nullptr);
}

}  // namespace

void SetReconnectDelayForTesting(std::chrono::milliseconds delay) { gReconnectDelayMillis = delay.count(); }

std::shared_ptr<PulseConnection> PulseConnection::Connect(Deadline deadline) {
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    try {
        connection->loop_ = std::make_unique<LoopThread>();
    } catch (...) {
        return nullptr;
    }
    PulseConnection* self = connection.get();
    connection->loop_->SetBeforeQuiet([self] {
        for (ViewWatcher* watcher : self->watchers_) watcher->OnQuiet();
    });
    if (!connection->loop_->Start()) {
        connection->loop_.reset();
        return nullptr;
    }
    connection->api_ = connection->loop_->Api();

    bool up = false;
    {
        Lock lock(*connection);
        pa_mainloop_api_once(connection->api_, &LetBusErrorsThrough, nullptr);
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
        ReleaseContext();
    }
    loop_->Stop();
    loop_.reset();
}

bool PulseConnection::StartContext(pa_context_flags_t flags) {
    CheckLocked();
    context_ = pa_context_new(api_, kClientName);
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, Guard<&OnContextState>, this);
    pa_context_set_subscribe_callback(context_, Guard<&OnSubscription>, this);
    if (pa_context_connect(context_, nullptr, flags, nullptr) < 0) {
        ReleaseContext();
        return false;
    }
    attemptTimer_ = pa_context_rttime_new(context_, DeadlineIn(kConnectAttempt),
                                          Guard<&OnAttemptTimer>, this);
    return true;
}

// Leaves the connection with no context. Streams of the old one fail (their state callbacks run
// here), and the followers learn that the view is empty.
void PulseConnection::ReleaseContext() {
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
    ReleaseContext();
    ScheduleReconnect();
}

// Inside libpulse's callbacks of a context, that context must not be freed: the drop comes on the
// loop's next round.
void PulseConnection::LoseLater() {
    CheckLocked();
    if (loseLater_ != nullptr || context_ == nullptr) return;
    loseLater_ = api_->defer_new(api_, Guard<&OnLoseLater>, this);
}

void PulseConnection::OnLoseLater(pa_mainloop_api* api, pa_defer_event* event, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    api->defer_free(event);
    connection->loseLater_ = nullptr;
    connection->Lose();
}

void PulseConnection::CallbackFailed(void* self) noexcept {
    auto* connection = static_cast<PulseConnection*>(self);
    // A context that is already gone leaves only the reconnect to be made sure of.
    if (connection->context_ != nullptr) {
        connection->LoseLater();
    } else {
        connection->ScheduleReconnect();
    }
    connection->Signal();
}

void PulseConnection::ScheduleReconnect() {
    CheckLocked();
    if (closing_ || reconnectTimer_ != nullptr) return;
    const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(failedAttempts_),
                                                   std::size(kReconnectDelays) - 1);
    reconnectTimer_ = api_->time_new(api_, nullptr, Guard<&OnReconnectTimer>, this);
    if (reconnectTimer_ == nullptr) return;
    const std::chrono::milliseconds forTesting{gReconnectDelayMillis.load()};
    const timeval when = WallClockIn(Micros(forTesting.count() > 0 ? forTesting : kReconnectDelays[step]));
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

// A call that needs the server does not wait for the background reconnect: a server that is back
// answers at once, and one that is still away fails the call within its deadline.
bool PulseConnection::Reach(Deadline deadline) {
    CheckLocked();
    if (Good()) return true;
    if (closing_) return false;
    if (context_ == nullptr) {
        if (reconnectTimer_ != nullptr) api_->time_free(reconnectTimer_);
        reconnectTimer_ = nullptr;
        ++failedAttempts_;  // until this one is answered, as for a background attempt
        if (!StartContext(PA_CONTEXT_NOAUTOSPAWN)) {
            ScheduleReconnect();
            return false;
        }
    }
    WaitFor([&] { return Good() || context_ == nullptr; }, deadline);
    return Good();
}

void PulseConnection::OnAttemptTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    // An attempt lasts until the first full list has come: a server that takes the connection but
    // never lists its sources would otherwise leave the library without one for good.
    if (connection->Good()) return;
    connection->Lose();
}

void PulseConnection::OnContextState(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->context_) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        connection->ready_ = true;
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

}  // namespace pelvaro::audio
