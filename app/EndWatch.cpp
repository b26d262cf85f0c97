/*
 * A detached timer thread ends the process with _exit once kEndWatchLimit passes, whatever still
 * holds it up.
 */
#include "EndWatch.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace app {

void StartEndWatch() {
    static std::atomic<bool> started{false};
    // exchange makes every later call, from any thread, return without starting a second thread.
    if (started.exchange(true)) return;
    std::thread([] {
        std::this_thread::sleep_for(kEndWatchLimit);
        static const char kText[] = "pelvaro: still not ended after the request to end; ending now\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kText, std::strlen(kText));
        _exit(0);
    }).detach();
}

}  // namespace app
