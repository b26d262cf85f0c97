// What the window tells when a take left by an earlier run of the program is the current take again.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

namespace app {

// "12 min 3 s", "45 s", "1 h 2 min 3 s": a take's length in whole seconds, the larger units only
// where they are not 0.
QString TakeLength(std::uint64_t seconds);

// The message for a take begun at `started` (local time) that lasts `seconds`.
QString LeftTakeMessage(const QDateTime& started, std::uint64_t seconds);

}  // namespace app
