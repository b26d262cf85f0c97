// What the recording side asks of the sound server: its view of the sources, and the few calls that
// change a source or a card's profile. The connection answers it on a real server; tests answer it with sources shaped
// like a desktop's hardware, which the private test servers do not have.
#pragma once

#include "SourceView.h"
#include "Timings.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pelvaro::audio {

class SourceServer {
public:
    // A point in libpulse's monotonic clock (microseconds) by which a call must be done.
    using Deadline = pa_usec_t;


    virtual ~SourceServer() = default;

    // The server's lock (BasicLockable): every member below needs it held. Not on the loop thread.
    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Connected, and the view of sources is complete.
    virtual bool Good() const = 0;
    // Good(), or made so by `deadline`: between connections (the server is back, the background
    // reconnect has not come yet) it connects at once and waits for the full view. False when the
    // server does not answer in time.
    virtual bool Reach(Deadline deadline) = 0;
    virtual const SourceView& View() const = 0;

    // Each waits for the server's answer until `deadline`; false when it refused, did not answer in
    // time or the connection is not good. What the server accepted shows in the view at once.
    virtual bool SetActivePort(const std::string& source, const std::string& port, Deadline deadline) = 0;
    // Asks the source's volume afresh and notes it in the view; nothing when it cannot be had.
    virtual std::optional<pa_cvolume> ReadVolume(const std::string& source, Deadline deadline) = 0;
    virtual bool WriteVolume(const std::string& source, const pa_cvolume& volume, Deadline deadline) = 0;
    // Activates the card's profile; the sources it brings come afterwards, with the server's events.
    virtual bool SetCardProfile(const std::string& card, const std::string& profile, Deadline deadline) = 0;

    // Waits, with the lock released meanwhile, until `done` holds on the view (the server's events
    // keep it current), the connection is lost or `deadline` has passed; answers whether `done` held.
    virtual bool WaitForView(const std::function<bool()>& done, Deadline deadline) = 0;
};

}  // namespace pelvaro::audio
