/*
 * Turns a host name into a list of numeric address strings, through getaddrinfo or through a
 * substitute function held in one atomic pointer. The pointer is loaded once per look-up, so a
 * concurrent set_resolver affects later look-ups and not one already under way.
 */
#include "platform/host_addresses.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace tolvane::platform {

namespace {

std::atomic<Resolver> g_resolver{nullptr};

HostAddresses system_resolve(const std::string& host) {
    HostAddresses result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        result.error = gai_strerror(rc);
        return result;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answer(found, freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        char text[NI_MAXHOST];
        // An address that cannot be written as a number is skipped; the others remain usable.
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        std::string address = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
        // Duplicates go, so that the client does not try the same address twice.
        if (std::find(result.numeric.begin(), result.numeric.end(), address) == result.numeric.end()) {
            result.numeric.push_back(std::move(address));
        }
    }
    if (result.numeric.empty()) result.error = "no usable address";
    return result;
}

}  // namespace

HostAddresses resolve_host(const std::string& host) {
    const Resolver resolver = g_resolver.load();
    return resolver != nullptr ? resolver(host) : system_resolve(host);
}

void set_resolver(Resolver resolver) { g_resolver.store(resolver); }

}  // namespace tolvane::platform
