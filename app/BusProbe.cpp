#include "BusProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace app {
namespace {

constexpr char kStandardAddress[] = "unix:path=/var/run/dbus/system_bus_socket";

using Clock = std::chrono::steady_clock;

// A D-Bus address value with its %xx escapes undone.
std::string Unescaped(const std::string& value) {
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            plain += static_cast<char>(std::strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            plain += value[i];
        }
    }
    return plain;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool Ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wait{fd, events, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready > 0) return (wait.revents & events) != 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Whether the unix socket `address` takes a connection and answers the handshake's first line.
bool SocketAnswers(const sockaddr_un& address, socklen_t length) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const Clock::time_point deadline = Clock::now() + kBusAnswerTimeout;
    bool answered = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
        (errno == EAGAIN && Ready(fd, POLLOUT, deadline))) {
        char hello[64];
        const int size = std::snprintf(hello, sizeof hello, "%cAUTH\r\n", '\0');
        char answer[256];
        answered = send(fd, hello, static_cast<std::size_t>(size), MSG_NOSIGNAL) == size && Ready(fd, POLLIN, deadline) &&
                   recv(fd, answer, sizeof answer, 0) > 0;
    }
    close(fd);
    return answered;
}

// Whether one of the bus addresses `addresses` (separated by ';') answers.
bool AddressAnswers(const std::string& addresses) {
    for (const std::string& entry : Split(addresses, ';')) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        if (entry.compare(0, colon, "unix") != 0) return true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        for (const std::string& pair : Split(entry.substr(colon + 1), ',')) {
            const std::size_t equals = pair.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = pair.substr(0, equals);
            const std::string value = Unescaped(pair.substr(equals + 1));
            if ((key != "path" && key != "abstract") || value.size() + 1 >= sizeof address.sun_path) continue;
            // An abstract name begins with a NUL byte and is not NUL-terminated.
            const std::size_t at = key == "abstract" ? 1 : 0;
            std::memcpy(address.sun_path + at, value.data(), value.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + value.size() + (at == 0 ? 1 : 0));
        }
        if (length == 0) return true;  // another unix form (a runtime folder): left to the library
        if (SocketAnswers(address, length)) return true;
    }
    return false;
}

}  // namespace

bool SystemBusAnswers() {
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return AddressAnswers(configured != nullptr && *configured != '\0' ? configured : kStandardAddress);
}

bool SessionBusAnswers() {
    const char* configured = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (configured != nullptr && *configured != '\0') return AddressAnswers(configured);
    // Without an address the D-Bus library looks for the user's bus in the runtime folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Without either there is no session to find a bus of; the D-Bus library would try to launch one.
    if (runtime == nullptr || *runtime == '\0') return false;
    std::string escaped;
    for (const char c : std::string(runtime)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-_/.\\*", c) != nullptr) {
            escaped += c;
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02x", static_cast<unsigned char>(c));
            escaped += code;
        }
    }
    return AddressAnswers("unix:path=" + escaped + "/bus");
}

}  // namespace app
