#pragma once
// TCP reachability probes: resolve a name, open a connection with a time
// limit per address, close it at once.
#include <chrono>
#include <optional>
#include <string>

namespace tolvane::platform {

// The address text of the first answer of the system resolver for `host`,
// restricted to `family` (AF_INET or AF_INET6); nullopt on any failure.
std::optional<std::string> resolve_first_address(const std::string& host, int family);

struct ConnectResult {
    bool connected = false;
    // errno of the last failed attempt (ECONNREFUSED, ETIMEDOUT, ...); 0 when
    // connected or when the name did not resolve.
    int error = 0;
    bool unresolved = false;
};

// Resolves host (a name or an address text) for any family and tries each
// address in turn until one connects, each attempt limited to `per_attempt`.
// The connection is closed at once.  Never throws for network failures.
ConnectResult tcp_connect_once(const std::string& host, int port,
                               std::chrono::milliseconds per_attempt);

}  // namespace tolvane::platform
