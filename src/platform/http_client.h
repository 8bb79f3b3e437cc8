#pragma once
// A small blocking HTTP client on libcurl: one connection per call, redirects
// followed by hand (so Host and method are right on every hop), TLS verified
// against the bundle delivered with the agent.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::platform {

struct HttpCall {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Header fields in the order they go out after Host, e.g. {"User-Agent", "..."}.
    // Host is always sent first and is computed per hop.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // sent with POST, Content-Length added last
    long connect_timeout_ms = 10000;  // establishing TCP (+TLS) connection
    long stall_timeout_ms = 10000;    // longest wait for more reply data
    int max_redirects = 30;
    bool decode_content = true;       // send "Accept-Encoding: gzip, deflate" and decode
};

struct HttpReply {
    long status = 0;
    std::string content_type;  // as the final reply gave it, may be empty
    std::string body;          // after gzip/deflate decoding, charset untouched
};

enum class HttpFailureKind {
    CannotConnect,  // DNS, refused, unreachable, connect time-out
    Timeout,        // the reply stalled after the connection was made
    Other           // TLS, reset, malformed reply, too many redirects, bad URL ...
};

struct HttpFailure {
    HttpFailureKind kind;
    std::string description;
    // True when the failure came after the head of a reply had been read:
    // while its body was read or decoded, or while its redirect was followed
    // (too many redirects, a bad Location).  A failure on a later hop before
    // that hop's head arrived is false again.
    bool reply_started = false;
};

std::variant<HttpReply, HttpFailure> perform(const HttpCall& call);

// The PEM bundle compiled into the agent (or TOLVANE_CA_BUNDLE's file).
std::string ca_bundle_pem();

}  // namespace tolvane::platform
