// Tells the desktop's notification service (org.freedesktop.Notifications on the session bus) what a
// running take has to say at once. Nothing here waits for the bus on the calling thread: the bus is
// reached on a thread of its own and each notification is sent without waiting for its answer.
// Where no bus or no service answers, nothing is shown and nothing is reported.
#pragma once

#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "BusLink.h"
#include "NoticeText.h"

namespace app {

// Keeps the desktop from being flooded without keeping back what it must know: at most one
// notification of each kind a minute. An end is never held back. One that is held back is sent once
// its kind's minute is over, the latest of its kind; a change of the input's state (away, back) that
// a later change has undone is not sent at all. The time is given by the caller.
class NoticeLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    static constexpr std::chrono::seconds kNoticeSpacing{60};

    explicit NoticeLimiter(Duration spacing = kNoticeSpacing) : spacing_(spacing) {}

    // Whether `notice`, asked for at `now`, goes out now (it then counts as shown); if not, it is held.
    bool Offer(const Notice& notice, TimePoint now);
    // The held notices whose minute is over at `now`, in the order of their kinds; each counts as
    // shown then.
    std::vector<Notice> Due(TimePoint now);
    // When the first held notice is due; nothing when none is held.
    std::optional<TimePoint> NextDue() const;
    // A new take: fresh minutes, nothing held.
    void Restart();
    // The take has ended: what is held no longer holds.
    void DropHeld();

private:
    const Duration spacing_;
    std::array<std::optional<TimePoint>, kNoticeKinds> shown_{};
    std::array<std::optional<Notice>, kNoticeKinds> held_{};
};

class Notifier {
public:
    using Clock = std::function<NoticeLimiter::TimePoint()>;

    explicit Notifier(Clock clock = &std::chrono::steady_clock::now,
                      NoticeLimiter::Duration spacing = NoticeLimiter::kNoticeSpacing);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows `notice` as the limiter allows, now or once its minute is over; it replaces the one of
    // its kind shown before. The first call reaches for the session bus; what is asked meanwhile
    // is sent once the bus is there (the latest of each kind). Main thread.
    void Show(const Notice& notice);
    // A take starts: its notices count their minutes afresh.
    void BeginTake();
    // The take has ended: nothing held back for it is sent any more.
    void EndTake();
    // Sends the held notices whose minute is over by the clock. Its own timer calls it when the first
    // is due.
    void SendDue();

private:
    void Deliver(const Notice& notice);
    void ArmTimer();
    void Connected();
    void Send(const Notice& notice);

    const Clock clock_;
    NoticeLimiter limiter_;
    QTimer timer_;  // runs while a notice is held
    // The id the service gave each kind's last notification, 0 for none yet.
    std::array<quint32, kNoticeKinds> ids_{};
    std::vector<Notice> waiting_;  // asked while the bus is connecting, the latest of each kind, in order
    BusLink link_;
    // Each kind's Notify call; kinds are in flight side by side. They go before the link does.
    std::array<BusCall, kNoticeKinds> calls_;
};

}  // namespace app
