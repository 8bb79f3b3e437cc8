#pragma once
// The host's addresses for the hardware inventory: the local source address
// toward an outside IPv4 or IPv6 host, and the public address an outside echo
// service sees.
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvane::model {

// An address text, or nullopt where the system answers false.
using Address = std::optional<std::string>;

// A public look-up that failed in a way that is not "cannot reach the echo
// service": no reply head in time, a broken body, too many redirects ...
struct PublicLookupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Local source address toward the probe host of the setting; false on every
// failure.  Sends no packet.
Address get_ipv4_address();
Address get_ipv6_address();

// The echo service's reply body, exactly as sent; false when the service
// cannot be reached or stalls while sending its body.  Throws
// PublicLookupError on the other failures.
Address get_public_ipv4();
Address get_public_ipv6();

// The same with the probe host or URL given.  `family` is AF_INET or AF_INET6.
Address local_address(int family, const std::string& probe_host);
Address public_address(const std::string& url);

}  // namespace tolvane::model
