// A bus that takes each connection, answers its handshake and its Hello as a dbus-daemon does, and then
// answers nothing more: a system bus that stalls right after a client came. It notes the members of the
// calls it was sent, so that a test can wait for the call it expects.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Listens on a unix socket "system_bus_socket" in a fresh folder under $TMPDIR named after `name`
// (`flags`: more socket flags, such as SOCK_NONBLOCK); fills in the folder, the socket's path and its
// descriptor. Answers why it could not, or an empty text.
std::string ListenInFreshFolder(const std::string& name, int flags, std::string& folder, std::string& path, int& fd);

class StallingBus {
public:
    StallingBus() = default;
    ~StallingBus();
    StallingBus(const StallingBus&) = delete;
    StallingBus& operator=(const StallingBus&) = delete;

    // Listens on a socket in a folder of its own; answers why it could not, or an empty text.
    std::string Listen();
    // "unix:path=<socket>".
    std::string Address() const { return "unix:path=" + path_; }

    // How many connections said Hello and were answered.
    int Greeted() const { return greeted_.load(); }
    // The member of every message sent after a Hello, in order, over all connections.
    std::vector<std::string> Members() const;

private:
    struct Peer {
        int fd = -1;
        bool authenticated = false;
        bool greeted = false;
        std::string in;  // what came and was not handled yet
    };

    void Run();
    // Handles what came from `peer`; false once it must be closed.
    bool Handle(Peer& peer);
    bool HandleLine(Peer& peer, const std::string& line);
    bool HandleMessage(Peer& peer, const std::string& message);

    std::string folder_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> greeted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> members_;
    std::thread loop_;
};
