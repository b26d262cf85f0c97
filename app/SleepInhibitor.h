// Keeps the system from suspending or going idle while a recording runs, with logind's inhibitor locks,
// and tells of a sleep that comes all the same (a closed lid overrides the block lock).
#pragma once

#include <QDBusUnixFileDescriptor>
#include <functional>
#include <memory>

#include "BusLink.h"

namespace app {

// A lock is a file descriptor that logind hands out; it holds until it is closed. Two are held while
// wanted: a block lock on sleep and idleness, and a delay lock on sleep, which holds a sleep that
// comes anyway off until the program has been told of it (logind's PrepareForSleep). Where there is
// no system bus or no logind, nothing is held and nothing is reported: recording goes on without it.
// Nothing here waits for the system bus on the calling thread.
class SleepInhibitor {
public:
    // Told on the main thread, while the locks are wanted, that the machine goes to sleep now (true)
    // or is awake again (false). The delay lock is given back once it has returned.
    using SleepWatch = std::function<void(bool sleeping)>;

    explicit SleepInhibitor(SleepWatch watch = {});
    ~SleepInhibitor();  // releases the locks
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Asks logind for the locks without waiting for the answers; each is held once it arrives. The
    // first call also reaches for the system bus; the locks are asked for once the bus is there, if
    // they are still wanted then. Does nothing for a lock held or asked for.
    void Acquire();
    // Gives the locks back; one still being asked for is given back as soon as it arrives.
    void Release();
    // Whether the block lock has arrived and is held.
    bool Held() const { return block_.lock.isValid(); }
    // Whether the delay lock has arrived and is held.
    bool DelayHeld() const { return delay_.lock.isValid(); }

private:
    struct Lock {
        const char* mode;
        const char* what;
        BusCall call;
        QDBusUnixFileDescriptor lock;
    };

    void Connected();
    void Ask(Lock& lock);
    void PrepareForSleep(bool sleeping);

    SleepWatch watch_;
    Lock block_{"block", "sleep:idle", {}, {}};
    Lock delay_{"delay", "sleep", {}, {}};
    bool wanted_ = false;
    bool sleeping_ = false;
    // Declared after what its handlers use, so that it goes first.
    BusLink link_;
    std::unique_ptr<BusSignal> sleepSignal_;
};

}  // namespace app
