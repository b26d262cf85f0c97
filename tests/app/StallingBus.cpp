/*
 * A fake D-Bus daemon on a unix socket. Listen makes the socket in a fresh folder and starts a
 * thread in Run, which polls a wake pipe, the listener and every peer. Handle buffers each peer's
 * bytes and feeds handshake lines to HandleLine until BEGIN. It then cuts whole messages by their
 * fixed header and passes them to HandleMessage, which answers only the first Hello and afterwards
 * just notes each message's member under the mutex. The destructor writes to the wake pipe so that
 * Run ends before any descriptor is closed.
 */
#include "StallingBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Rounds up to a multiple of `to`: Align(17, 8) is 24, Align(16, 8) stays 16.
std::size_t Align(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

// Reads four bytes in the byte order named by the message's first byte ('l' little-endian,
// anything else big-endian); 0 when fewer than four bytes remain.
std::uint32_t U32(const std::string& m, std::size_t at) {
    if (at + 4 > m.size()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m[at + i])); };
    if (m[0] == 'l') return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    return byte(3) | byte(2) << 8 | byte(1) << 16 | byte(0) << 24;
}

// The length of the message at the start of `in`; 0 while its fixed header has not all come.
std::size_t MessageLength(const std::string& in) {
    if (in.size() < 16) return 0;
    // Header-field array length at byte 12, padded to 8, plus body length at byte 4: fields of 61
    // bytes and a body of 10 give Align(77, 8) + 10 = 90.
    return Align(16 + U32(in, 12), 8) + U32(in, 4);
}

// The member header field of a message, empty when it has none.
std::string MemberOf(const std::string& m) {
    // Each field starts 8-aligned with a code byte and a one-type signature (length, type
    // character, NUL); the walk stops at the end of the field array or when the message is
    // shorter.
    const std::size_t end = 16 + U32(m, 12);
    std::size_t at = 16;
    while (at < end && end <= m.size()) {
        at = Align(at, 8);
        if (at + 2 > end) break;
        const char code = m[at];
        const auto signatureLength = static_cast<std::size_t>(static_cast<unsigned char>(m[at + 1]));
        const char type = m[at + 2];
        // Skips the code, the signature length byte, the signature and its NUL.
        at += 2 + signatureLength + 1;
        std::string value;
        switch (type) {
            case 's':
            case 'o': {
                at = Align(at, 4);
                const std::uint32_t length = U32(m, at);
                value = m.substr(at + 4, length);
                // The extra byte is the string's terminating NUL.
                at += 4 + length + 1;
                break;
            }
            case 'g': {
                const auto length = static_cast<std::size_t>(static_cast<unsigned char>(m[at]));
                at += 1 + length + 1;
                break;
            }
            // An unknown value type cannot be skipped, so the walk gives up with an empty member.
            case 'u': at = Align(at, 4) + 4; break;
            default: return {};
        }
        // Code 3 is the member field in the D-Bus header.
        if (code == 3) return value;
    }
    return {};
}

void Put32(std::string& s, std::uint32_t v) {
    // Always little-endian, matching the 'l' that HelloReply puts first.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// Pads the header fields `s`, which begin 16 bytes into the message, to a multiple of `to`.
void Pad(std::string& s, std::size_t to) {
    while ((16 + s.size()) % to != 0) s.push_back('\0');
}

void PutString(std::string& s, const std::string& text) {
    Put32(s, static_cast<std::uint32_t>(text.size()));
    s += text;
    s.push_back('\0');
}

// The bus's answer to Hello number `serial`: the unique name `name`, little-endian.
std::string HelloReply(std::uint32_t serial, const std::string& name) {
    std::string fields;
    const auto field = [&fields](char code, char type) {
        Pad(fields, 8);
        fields.push_back(code);
        fields.push_back('\1');
        fields.push_back(type);
        fields.push_back('\0');
    };
    // Each field is padded to 8 by `field`; the signature field carries the one-character body
    // signature "s".
    field(5, 'u');  // the serial replied to
    Put32(fields, serial);
    field(6, 's');  // destination
    PutString(fields, name);
    field(7, 's');  // sender
    PutString(fields, "org.freedesktop.DBus");
    field(8, 'g');  // the body's signature
    fields += std::string("\1s\0", 3);
    std::string body;
    PutString(body, name);
    // Little-endian, message type 2 (method return), flags 1, protocol version 1; the reply's own
    // serial is always 1.
    std::string message{'l', '\2', '\1', '\1'};
    Put32(message, static_cast<std::uint32_t>(body.size()));
    Put32(message, 1);
    // The array length is taken before the final padding, which sits between the fields and the
    // body and is not part of the array.
    Put32(message, static_cast<std::uint32_t>(fields.size()));
    Pad(fields, 8);
    return message + fields + body;
}

void SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a hung-up peer into an error instead of SIGPIPE; any error other than
        // EAGAIN or EINTR drops the rest of the data.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Peers are nonblocking, so a full socket buffer is waited out here for up to a second
            // per try.
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 1000);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace

std::string ListenInFreshFolder(const std::string& name, int flags, std::string& folder, std::string& path,
                                int& fd) {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    // mkdtemp fills in the XXXXXX of `folder` in place.
    if (mkdtemp(folder.data()) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    path = folder + "/system_bus_socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL.
    if (path.size() >= sizeof address.sun_path) return "socket path too long: " + path;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
        return std::string("cannot listen: ") + std::strerror(errno);
    return {};
}

std::string StallingBus::Listen() {
    if (std::string why = ListenInFreshFolder("pelvaro-stalling-bus", SOCK_NONBLOCK, folder_, path_, listener_);
        !why.empty())
        return why;
    if (pipe2(wake_, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
    loop_ = std::thread([this] { Run(); });
    return {};
}

StallingBus::~StallingBus() {
    if (loop_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
        loop_.join();
    }
    for (const int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
}

std::vector<std::string> StallingBus::Members() const {
    const std::lock_guard lock(mutex_);
    return members_;
}

void StallingBus::Run() {
    std::vector<Peer> peers;
    for (;;) {
        std::vector<pollfd> waits{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Peer& peer : peers) waits.push_back({peer.fd, POLLIN, 0});
        // No timeout: only the wake pipe, the listener or a peer ends a wait.
        if (poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the wake pipe ends the loop; the destructor only writes there.
        if (waits[0].revents != 0) break;
        // The peers polled come first; one accepted now is polled on the next round.
        for (std::size_t i = 0; i + 2 < waits.size(); ++i) {
            // A peer to close is marked -1 rather than erased, so `peers[i]` keeps matching
            // `waits[i + 2]` until the erase below.
            if (waits[i + 2].revents == 0 || Handle(peers[i])) continue;
            close(peers[i].fd);
            peers[i].fd = -1;
        }
        if (waits[1].revents & POLLIN) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                Peer peer;
                peer.fd = fd;
                peers.push_back(std::move(peer));
            }
        }
        std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
    }
    for (const Peer& peer : peers) close(peer.fd);
}

bool StallingBus::Handle(Peer& peer) {
    char chunk[4096];
    const ssize_t got = recv(peer.fd, chunk, sizeof chunk, 0);
    if (got == 0) return false;
    // Nothing to read yet or an interrupted read keeps the connection.
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    peer.in.append(chunk, static_cast<std::size_t>(got));
    while (!peer.authenticated) {
        // The handshake: a NUL byte, then lines.
        while (!peer.in.empty() && peer.in[0] == '\0') peer.in.erase(0, 1);
        const std::size_t end = peer.in.find("\r\n");
        // An unfinished line stays in `in` until more comes.
        if (end == std::string::npos) return true;
        const std::string line = peer.in.substr(0, end);
        peer.in.erase(0, end + 2);
        if (!HandleLine(peer, line)) return false;
    }
    // A length of 0 (header not complete) or a message not fully arrived ends the loop and stays
    // buffered.
    for (std::size_t length = MessageLength(peer.in); length > 0 && peer.in.size() >= length;
         length = MessageLength(peer.in)) {
        const std::string message = peer.in.substr(0, length);
        peer.in.erase(0, length);
        if (!HandleMessage(peer, message)) return false;
    }
    return true;
}

bool StallingBus::HandleLine(Peer& peer, const std::string& line) {
    // A full AUTH EXTERNAL or a DATA line is accepted with a fixed guid; a bare AUTH EXTERNAL is
    // asked for its DATA first.
    if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0) {
        SendAll(peer.fd, "OK 0123456789abcdef0123456789abcdef\r\n");
    } else if (line == "AUTH EXTERNAL") {
        SendAll(peer.fd, "DATA\r\n");
    } else if (line == "NEGOTIATE_UNIX_FD") {
        SendAll(peer.fd, "AGREE_UNIX_FD\r\n");
    } else if (line == "BEGIN") {
        peer.authenticated = true;
    } else {
        // Unknown lines are rejected, but the connection stays open.
        SendAll(peer.fd, "REJECTED EXTERNAL\r\n");
    }
    return true;
}

bool StallingBus::HandleMessage(Peer& peer, const std::string& message) {
    // The first byte must be an endianness mark, otherwise the peer is dropped.
    if (message[0] != 'l' && message[0] != 'B') return false;
    if (!peer.greeted) {
        if (MemberOf(message) != "Hello") return false;
        peer.greeted = true;
        const int number = ++greeted_;
        // The reply serial is the Hello's serial from bytes 8 to 11; unique names run :1.1, :1.2,
        // in the order peers greet.
        SendAll(peer.fd, HelloReply(U32(message, 8), ":1." + std::to_string(number)));
        return true;
    }
    const std::lock_guard lock(mutex_);
    // Every later call is only noted and never answered.
    members_.push_back(MemberOf(message));
    return true;
}
