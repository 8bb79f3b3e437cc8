#include "model/addresses.h"

#include "platform/charset.h"
#include "platform/http_client.h"
#include "platform/settings.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace tolvane::model {

Address local_address(int family, const std::string& probe_host) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(probe_host.c_str(), "0", &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answer(found, freeaddrinfo);

    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Connecting a datagram socket only makes the kernel pick the route and
    // the source address; nothing is sent.
    Address result;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char host[NI_MAXHOST];
    if (connect(fd, answer->ai_addr, answer->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0) {
        result = std::string(host);
    }
    close(fd);
    return result;
}

Address public_address(const std::string& url) {
    // A URL the client cannot even try is a setting's fault, not an
    // unreachable service.
    if (platform::host_field_for(url).empty()) throw PublicLookupError("Invalid URL '" + url + "'");
    platform::HttpCall call;
    call.url = url;
    call.connect_timeout_ms = 5000;
    call.stall_timeout_ms = 5000;
    call.max_redirects = 30;
    call.decode_content = true;

    auto outcome = platform::perform(call);
    if (auto* reply = std::get_if<platform::HttpReply>(&outcome)) {
        // Whatever the status: an error page is returned like an address.
        return platform::decode_body_text(reply->body, reply->content_type);
    }
    const auto& failure = std::get<platform::HttpFailure>(outcome);
    bool unreachable = false;
    switch (failure.kind) {
        case platform::HttpFailureKind::CannotConnect:
            unreachable = true;
            break;
        case platform::HttpFailureKind::Timeout:
            // A body that stops arriving counts as unreachable; a head that
            // never comes whole (a status line alone, say) is an error.
            unreachable = failure.head_received;
            break;
        case platform::HttpFailureKind::Other:
            // Closed, reset, malformed or cut-short head, or TLS failure
            // before a whole head: unreachable.  Broken bodies, bad codings and redirect
            // trouble: an error.
            unreachable = !failure.head_received;
            break;
    }
    if (unreachable) return std::nullopt;
    throw PublicLookupError(failure.description);
}

Address get_ipv4_address() { return local_address(AF_INET, platform::settings().ipv4_probe_host); }
Address get_ipv6_address() { return local_address(AF_INET6, platform::settings().ipv6_probe_host); }
Address get_public_ipv4() { return public_address(platform::settings().public_ipv4_url); }
Address get_public_ipv6() { return public_address(platform::settings().public_ipv6_url); }

}  // namespace tolvane::model
