#include "PulseConnection.h"

namespace pelvaro::audio {
namespace {

void SignalOnOperationState(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

std::shared_ptr<PulseConnection> PulseConnection::Connect(const char* clientName,
                                                          std::chrono::milliseconds timeout) {
    std::shared_ptr<PulseConnection> connection(new PulseConnection);
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(connection->loop_, "pelvaro-pulse");
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), clientName);
    if (connection->context_ == nullptr) return nullptr;
    pa_context_set_state_callback(connection->context_, &OnContextState, connection.get());
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;

    Lock lock(*connection);
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        return nullptr;
    }
    // A server that accepts the socket but never answers must not hang the caller.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    pa_time_event* timer =
        pa_context_rttime_new(connection->context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros),
                              &OnTimeout, connection.get());
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(connection->context_);
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || connection->timedOut_) break;
        connection->Wait();
    }
    if (timer != nullptr) pa_threaded_mainloop_get_api(connection->loop_)->time_free(timer);
    if (!connection->Good()) return nullptr;
    return connection;
}

PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
        Lock lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::Good() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseConnection::Wait() { pa_threaded_mainloop_wait(loop_); }

void PulseConnection::Signal() { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseConnection::Await(pa_operation* op) {
    if (op == nullptr) return false;
    pa_operation_set_state_callback(op, &SignalOnOperationState, loop_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!Good()) {
            pa_operation_cancel(op);
            break;
        }
        Wait();
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
}

void PulseConnection::OnContextState(pa_context*, void* self) {
    static_cast<PulseConnection*>(self)->Signal();
}

void PulseConnection::OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    connection->timedOut_ = true;
    connection->Signal();
}

}  // namespace pelvaro::audio
