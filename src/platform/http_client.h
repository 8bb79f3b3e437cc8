#pragma once
// A small blocking HTTP client on libcurl: one connection per call, redirects
// followed by hand (so Host and method are right on every hop), TLS verified
// against the bundle delivered with the agent.
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::platform {

// The User-Agent sent when the caller sets none.
inline constexpr const char* k_default_user_agent = "tolvane-http/1.0";

struct HttpCall {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Header fields as common clients send them: Host first (computed per
    // hop), then the defaults User-Agent, Accept-Encoding "gzip, deflate"
    // (only with decode_content), Accept "*/*" and Connection "keep-alive".
    // A field given here replaces the default of the same name in its place;
    // any other is appended after the defaults.  A POST ends with
    // Content-Length.  No other field is sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // sent with POST, Content-Length added last
    long connect_timeout_ms = 10000;  // establishing TCP (+TLS) to one address; name look-up not counted
    long stall_timeout_ms = 10000;    // longest wait for more reply data
    long total_timeout_ms = 0;        // whole exchange per hop; 0: no limit
    int max_redirects = 30;
    bool decode_content = true;       // send "Accept-Encoding: gzip, deflate" and decode
    // PEM file of trusted roots; empty: settings().ca_bundle, and when that is
    // empty too the bundle compiled into the agent.
    std::string ca_file;
    // A reply body (after decoding) larger than this is a failure, so a
    // hostile peer cannot exhaust memory.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpReply {
    long status = 0;
    std::string content_type;  // as the final reply gave it, may be empty
    std::string body;          // after gzip/deflate decoding, charset untouched
};

enum class HttpFailureKind {
    CannotConnect,  // DNS, refused, unreachable, connect time-out (resolution is not timed)
    Timeout,        // the reply stalled after the connection was made
    Other           // TLS, reset, malformed reply, too many redirects, bad URL ...
};

struct HttpFailure {
    HttpFailureKind kind;
    std::string description;
    // Whether a whole reply head, up to its empty line, had arrived when the
    // call failed (also true for redirect trouble), so callers can tell a
    // missing or broken head from a broken body.  A malformed head, or one
    // cut short by the peer closing, is an Other failure without a head.
    bool head_received = false;
};

std::variant<HttpReply, HttpFailure> perform(const HttpCall& call);

// The Host field for url: its host (lower case, IDNA-encoded), with ":port"
// only when the port is not the scheme's default; empty when url is not a
// valid http or https URL.
std::string host_field_for(const std::string& url);

// The PEM bundle compiled into the agent (or TOLVANE_CA_BUNDLE's file).
std::string ca_bundle_pem();

}  // namespace tolvane::platform
