// Tells the desktop that a recording runs, through its inhibit portal, so that its logout, user
// switch and suspend dialogs warn the user and it does not go idle meanwhile.
#pragma once

#include <QString>

#include "BusLink.h"

namespace app {

// The portal holds the inhibition as long as its request object lives; closing the request ends it.
// Where there is no session bus or no portal, nothing is held and nothing is reported. Nothing here
// waits for the session bus on the calling thread.
class PortalInhibitor {
public:
    PortalInhibitor();
    ~PortalInhibitor();  // closes the request
    PortalInhibitor(const PortalInhibitor&) = delete;
    PortalInhibitor& operator=(const PortalInhibitor&) = delete;

    // Asks the portal without waiting for the answer. The first call also reaches for the session bus;
    // the portal is asked once the bus is there, if it is still wanted then. Does nothing while a
    // request is held or asked for.
    void Acquire();
    // Closes the request; one still being asked for is closed as soon as its answer arrives.
    void Release();
    // Whether the portal has answered with a request that is held.
    bool Held() const { return !request_.isEmpty(); }

private:
    void Ask();
    void Close(const QString& request);

    bool wanted_ = false;
    BusCall call_;
    QString request_;  // the request object's path while held
    BusLink link_;
};

}  // namespace app
