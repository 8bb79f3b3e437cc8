#pragma once
// Days left before the TLS certificate a server presents for a domain ends.
#include <nlohmann/json.hpp>

#include <string>

namespace tolvane::model {

struct SslCheck {
    bool status = true;  // always true
    int code = 200;      // always 200
    // domain, port (as passed in), expired_days (text, or null when the
    // probe did not succeed), exec_status.
    nlohmann::ordered_json result;
};

// Probes domain:port once with openssl under a 5-second limit and counts the
// whole days (toward zero) until the certificate's end date.  `port` is a
// number or a text.  When no certificate comes back (no server, no TLS, no
// finished handshake) expired_days is null and exec_status 1.
SslCheck check_ssl_expired(const std::string& domain, const nlohmann::json& port = 443);

// The probe's shell command line, with domain and port as single-quoted words.
std::string ssl_probe_command(const std::string& domain, const std::string& port);

}  // namespace tolvane::model
