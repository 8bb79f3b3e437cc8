/*
 * Turns host names into addresses and tests whether a TCP connection to them opens. Both public
 * functions go through resolve(), which hands over the resolver's list in an owning pointer, so a
 * null pointer is the sign of failure they test. tcp_connect_once() walks that list and gives one
 * address at a time to connect_one(), which opens, waits for and closes a single non-blocking
 * socket. No state is kept between calls.
 */
#include "platform/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tolvane::platform {
namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddrList resolve(const std::string& host, const char* service, int family, int& status) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (service != nullptr) hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    status = getaddrinfo(host.c_str(), service, &hints, &list);
    // The list pointer has no dependable content after a failure; with null, the unique_ptr skips
    // freeaddrinfo.
    if (status != 0) list = nullptr;
    return AddrList(list, &freeaddrinfo);
}

// One attempt; 0 when the connection opened, else the errno.
int connect_one(const addrinfo& address, std::chrono::milliseconds limit) {
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address.ai_protocol);
    if (fd < 0) return errno;
    int error = 0;
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        // Either way the connection attempt goes on in the kernel, so it is waited for instead of
        // being started again.
        if (error == EINPROGRESS || error == EINTR) {
            auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // poll() takes a negative timeout as "wait forever", hence the floor of 0. With a
                // limit of 500 ms and a signal after 200 ms, the next round waits about 300 ms.
                if (left.count() < 0) left = std::chrono::milliseconds(0);
                pollfd p{fd, POLLOUT, 0};
                int n = poll(&p, 1, static_cast<int>(left.count()));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    error = errno;
                } else if (n == 0) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t len = sizeof error;
                    // A refused connection wakes poll() too. SO_ERROR tells the outcomes apart and
                    // overwrites the EINPROGRESS still held in error, with 0 for an open
                    // connection.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                }
                break;
            }
        }
    }
    close(fd);
    return error;
}

}  // namespace

std::optional<std::string> resolve_first_address(const std::string& host, int family) {
    int status = 0;
    AddrList list = resolve(host, nullptr, family, status);
    if (!list) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (list->ai_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    } else if (list->ai_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr;
    } else {
        return std::nullopt;
    }
    if (inet_ntop(list->ai_family, raw, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

ConnectResult tcp_connect_once(const std::string& host, int port,
                               std::chrono::milliseconds per_attempt) {
    ConnectResult result;
    int status = 0;
    std::string service = std::to_string(port);
    AddrList list = resolve(host, service.c_str(), AF_UNSPEC, status);
    if (!list) {
        result.unresolved = true;
        return result;
    }
    // The limit counts per address: three silent ones at 2000 ms each take about 6 s.
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        result.error = connect_one(*a, per_attempt);
        if (result.error == 0) {
            result.connected = true;
            return result;
        }
    }
    return result;
}

}  // namespace tolvane::platform
