/*
 * Relays connections between clients and a sound server's socket, and can stall one of them. The
 * constructor listens on the server's path plus ".proxy" and starts a thread running Run, which
 * polls a wake pipe, the listener and both ends of every link. Accept pairs each client with its
 * own connection to the server. FromClient passes client bytes on packet by packet, while server
 * bytes always reach the client unchanged. StallNext and DropAll only set flags that the thread
 * reads; DropAll and the destructor also write a byte to the wake pipe so that poll returns.
 */
#include "StallingProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelvaro::test {
namespace {

// Every packet of the native protocol begins with a descriptor of five 32-bit words in network
// order, the first of them the length of the payload that follows.
constexpr std::size_t kDescriptorBytes = 20;
// The client's authentication and its name: libpulse's context is ready once both are answered.
constexpr int kHandshakePackets = 2;

// A path of sizeof(sun_path) bytes or more is refused, because the copy includes the terminating
// NUL.
bool Fill(sockaddr_un& address, const std::string& path) {
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; EINTR retries, and zero or
// any other error answers false.
bool WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

StallingProxy::StallingProxy(std::string serverSocket) : serverSocket_(std::move(serverSocket)) {
    path_ = serverSocket_ + ".proxy";
    // A socket file left from an earlier run would make bind fail.
    unlink(path_.c_str());
    sockaddr_un address{};
    // On any failure no thread starts, so clients cannot connect to path_.
    if (!Fill(address, path_) || pipe2(wake_, O_CLOEXEC) != 0) return;
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
        close(listener_);
        listener_ = -1;
        return;
    }
    loop_ = std::thread([this] { Run(); });
}

StallingProxy::~StallingProxy() {
    // Set before the wake byte, so the loop ends after the poll it is woken from; links are closed
    // only after join, once the thread no longer touches them.
    ending_ = true;
    if (wake_[1] >= 0) {
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
    }
    if (loop_.joinable()) loop_.join();
    for (Link& link : links_) Close(link);
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_) {
        if (fd >= 0) close(fd);
    }
    unlink(path_.c_str());
}

void StallingProxy::StallNext() { stallNext_ = true; }

void StallingProxy::DropAll() {
    dropAll_ = true;
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

void StallingProxy::Close(Link& link) {
    if (link.client >= 0) close(link.client);
    if (link.server >= 0) close(link.server);
    link.client = link.server = -1;
}

void StallingProxy::Accept() {
    Link link;
    link.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (link.client < 0) return;
    sockaddr_un address{};
    link.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!Fill(address, serverSocket_) || link.server < 0 ||
        connect(link.server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close(link);
        return;
    }
    // exchange clears the request, so one StallNext stalls exactly one accepted link; a failed
    // server connection leaves the request for the next client.
    link.stall = stallNext_.exchange(false);
    if (link.stall) ++stalled_;
    ++accepted_;
    links_.push_back(std::move(link));
}

bool StallingProxy::FromClient(Link& link) {
    char buffer[8192];
    const ssize_t n = recv(link.client, buffer, sizeof buffer, 0);
    // Zero (the client closed) or an error other than EINTR ends the link.
    if (n <= 0) return n < 0 && errno == EINTR;
    const char* at = buffer;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
        // A 20-byte descriptor may arrive split across reads and is collected in header first;
        // with a length of 100, the next 100 bytes are that packet's payload.
        if (link.remaining == 0 && link.header.size() < kDescriptorBytes) {
            // A descriptor, whole or in part: it decides whether its packet goes on.
            const std::size_t take = std::min(left, kDescriptorBytes - link.header.size());
            link.header.append(at, take);
            at += take;
            left -= take;
            if (link.header.size() < kDescriptorBytes) break;
            std::uint32_t length = 0;
            std::memcpy(&length, link.header.data(), sizeof length);
            link.remaining = ntohl(length);
            ++link.packets;
            // On a stalled link, packets 1 and 2 pass and from packet 3 on nothing reaches the
            // server, so the client waits on an open socket for replies.
            link.passing = !link.stall || link.packets <= kHandshakePackets;
            if (link.passing && !WriteAll(link.server, link.header.data(), link.header.size())) return false;
            // An empty payload ends the packet at once, so the next byte starts a new descriptor.
            if (link.remaining == 0) link.header.clear();
            continue;
        }
        const std::size_t take = std::min(left, link.remaining);
        if (link.passing && !WriteAll(link.server, at, take)) return false;
        at += take;
        left -= take;
        link.remaining -= take;
        if (link.remaining == 0) link.header.clear();
    }
    return true;
}

void StallingProxy::Run() {
    while (!ending_) {
        // Index 0 is the wake pipe and 1 the listener; link i uses 2+2i for its client and 3+2i
        // for its server.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Link& link : links_) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Any other poll error ends the thread; links stay open until destruction.
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char bytes[16];
            (void)!read(wake_[0], bytes, sizeof bytes);
        }
        // The indices into fds stop matching once every link is gone, hence the continue.
        if (dropAll_.exchange(false)) {
            for (Link& link : links_) Close(link);
            links_.clear();
            continue;
        }
        for (std::size_t i = 0; i < links_.size(); ++i) {
            Link& link = links_[i];
            bool open = true;
            if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) open = FromClient(link);
            if (open && (fds[3 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[8192];
                const ssize_t n = recv(link.server, buffer, sizeof buffer, 0);
                open = n > 0 ? WriteAll(link.client, buffer, static_cast<std::size_t>(n)) : n < 0 && errno == EINTR;
            }
            if (!open) Close(link);
        }
        // Closed links are removed only after the loop, so indices into fds stay aligned during
        // it.
        std::erase_if(links_, [](const Link& link) { return link.client < 0; });
        if ((fds[1].revents & POLLIN) != 0) Accept();
    }
}

}  // namespace pelvaro::test
