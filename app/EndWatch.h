// The last resort when the program is ended from outside: whatever holds it up (a disk that does not
// answer a save's flush, a sound server that does not answer its goodbye), it is gone in time.
#pragma once

#include <chrono>

namespace app {

// A session's end waits a few seconds for its programs before it kills them. Ending here instead keeps
// what a take file holds; only a take held in memory would be lost, as by the kill.
inline constexpr std::chrono::milliseconds kEndWatchLimit{4500};

// Starts a thread that ends the process with exit code 0, telling so on the standard error, once
// kEndWatchLimit has passed; the process's own end stops it with everything else. Once.
void StartEndWatch();

}  // namespace app
