// Starts a program on the X display in DISPLAY and prints how long it took until it mapped its first
// top-level window, in seconds, then ends it. Both programs of a comparison are timed the same way.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_watch PROGRAM [ARGS...]\n");
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "startup_watch: no X display\n");
        return 2;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Substructure-notify on the root reports a MapNotify whenever a child of the root, a
    // top-level window, is mapped; it is selected and flushed before the fork so an early map
    // cannot be missed.
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);

    // The clock starts before the fork, so the time includes the fork, the exec and the program's
    // own start-up.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        // Exit code 127 if exec fails; the loop then sees the child end and reports it ended
        // without a window.
        _exit(127);
    }
    int status = 1;
    pollfd watch{xcb_get_file_descriptor(connection), POLLIN, 0};
    const auto deadline = start + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // Masking off the high bit also counts events that another client sent.
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            std::free(event);
            if (mapped) {
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                std::printf("%.6f\n", took.count());
                status = 0;
                goto done;
            }
        }
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "startup_watch: %s ended without a window\n", argv[1]);
            xcb_disconnect(connection);
            return 1;
        }
        // Sleeps until X data arrives or 50 ms pass, so the deadline and the child's exit are
        // rechecked without spinning.
        poll(&watch, 1, 50);
    }
    std::fprintf(stderr, "startup_watch: no window within 30 s\n");
done:
    // Reached both after a timing and after the 30-second timeout; the child is ended and reaped
    // either way.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    xcb_disconnect(connection);
    return status;
}
