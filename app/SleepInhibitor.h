// Keeps the system from suspending or going idle while a recording runs, with a logind inhibitor lock.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <memory>

class QDBusPendingCallWatcher;

namespace app {

// The lock is a file descriptor that logind hands out; it holds until it is closed. Where there is no
// system bus or no logind, nothing is held and nothing is reported: recording goes on without it.
class SleepInhibitor {
public:
    SleepInhibitor();
    ~SleepInhibitor();  // releases the lock
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Asks logind for the lock without waiting for the answer; the lock is held once it arrives.
    // Does nothing while the lock is held or asked for.
    void Acquire();
    // Gives the lock back; one still being asked for is given back as soon as it arrives.
    void Release();
    // Whether the lock has arrived and is held.
    bool Held() const { return lock_.isValid(); }

private:
    void Arrived(QDBusPendingCallWatcher* watcher);

    std::unique_ptr<QDBusPendingCallWatcher> pending_;
    QDBusUnixFileDescriptor lock_;
};

}  // namespace app
