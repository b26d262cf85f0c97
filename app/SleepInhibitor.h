// Keeps the system from suspending or going idle while a recording runs, with a logind inhibitor lock.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QDBusPendingCallWatcher;

namespace app {

// The lock is a file descriptor that logind hands out; it holds until it is closed. Where there is no
// system bus or no logind, nothing is held and nothing is reported: recording goes on without it.
// Nothing here waits for the system bus on the calling thread: the bus is reached on a thread of its
// own, and a bus that takes the connection but never answers only means that no lock is taken.
class SleepInhibitor {
public:
    SleepInhibitor();
    ~SleepInhibitor();  // releases the lock
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Asks logind for the lock without waiting for the answer; the lock is held once it arrives. The
    // first call also reaches for the system bus; the lock is asked for once the bus is there, if it
    // is still wanted then. Does nothing while the lock is held or asked for.
    void Acquire();
    // Gives the lock back; one still being asked for is given back as soon as it arrives.
    void Release();
    // Whether the lock has arrived and is held.
    bool Held() const { return lock_.isValid(); }

private:
    // What the thread that connects shares with this object, which may be gone when it is done.
    struct Link;
    enum class Bus { NotAsked, Connecting, Connected, Unavailable };

    void Connected(const std::optional<QDBusConnection>& bus);
    void Ask();
    void Arrived(QDBusPendingCallWatcher* watcher);

    const QString connectionName_;
    // Lives on the main thread; the connecting thread posts its result to it.
    QObject receiver_;
    std::shared_ptr<Link> link_;
    Bus bus_ = Bus::NotAsked;
    std::optional<QDBusConnection> connection_;
    bool wanted_ = false;
    std::unique_ptr<QDBusPendingCallWatcher> pending_;
    QDBusUnixFileDescriptor lock_;
};

}  // namespace app
