#pragma once
// Name resolution for the HTTP client, done before any connection is tried:
// the time limit for connecting then covers the connection alone, and the
// resolver's own limits bound the look-up.
#include <string>
#include <vector>

namespace tolvane::platform {

struct HostAddresses {
    std::vector<std::string> numeric;  // in the resolver's order; IPv6 in brackets
    std::string error;                 // why there are none
};

// Every stream address of `host` (a name or a numeric address), from the
// system resolver for both families.
HostAddresses resolve_host(const std::string& host);

// Puts another resolver in place of the system's, for tests that need a slow
// or many-address name on loopback; nullptr puts the system's back.
using Resolver = HostAddresses (*)(const std::string& host);
void set_resolver(Resolver resolver);

}  // namespace tolvane::platform
