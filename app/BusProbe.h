// Whether a bus answers at all, asked with a deadline before the D-Bus library connects.
#pragma once

#include <chrono>

namespace app {

// How long the system bus may take to answer the first line of its handshake; dbus-daemon answers at
// once. The D-Bus library itself waits without end for a bus that takes a connection and never
// answers, and with it the program's exit.
inline constexpr std::chrono::milliseconds kBusAnswerTimeout{2000};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket) and starts the
// handshake: true when an address of it answers within kBusAnswerTimeout, and also for an address
// kind this cannot try (not a unix socket), which is left to the D-Bus library. Blocks the caller up
// to the timeout for each address: call it off the main thread.
bool SystemBusAnswers();
// The same for the session bus (DBUS_SESSION_BUS_ADDRESS, or the bus in the user's runtime folder);
// false where neither is set.
bool SessionBusAnswers();

}  // namespace app
