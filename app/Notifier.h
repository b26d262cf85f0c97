// Tells the desktop's notification service (org.freedesktop.Notifications on the session bus) what a
// running take has to say at once. Nothing here waits for the bus on the calling thread: the bus is
// reached on a thread of its own and each notification is sent without waiting for its answer.
// Where no bus or no service answers, nothing is shown and nothing is reported.
#pragma once

#include <QString>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "BusLink.h"
#include "NoticeText.h"

namespace app {

// At most one notification of each kind within kNoticeSpacing; the time is given by the caller.
class NoticeLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kNoticeSpacing{60};

    // Whether a notification of `kind` may be shown at `now`; if so, it counts as shown then.
    bool Allow(NoticeKind kind, TimePoint now);

private:
    std::array<std::optional<TimePoint>, kNoticeKinds> shown_{};
};

class Notifier {
public:
    using Clock = std::function<NoticeLimiter::TimePoint()>;

    explicit Notifier(Clock clock = &std::chrono::steady_clock::now);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows `notice` unless one of its kind was shown within the last minute; it replaces the one of
    // its kind shown before. The first call reaches for the session bus; what is asked meanwhile
    // is sent once the bus is there (the latest of each kind). Main thread.
    void Show(const Notice& notice);

private:
    void Connected();
    void Send(const Notice& notice);

    const Clock clock_;
    NoticeLimiter limiter_;
    // The id the service gave each kind's last notification, 0 for none yet.
    std::array<quint32, kNoticeKinds> ids_{};
    std::array<std::optional<Notice>, kNoticeKinds> waiting_{};  // asked while the bus is connecting
    BusLink link_;
    // Each kind's Notify call; kinds are in flight side by side. They go before the link does.
    std::array<BusCall, kNoticeKinds> calls_;
};

}  // namespace app
