#pragma once
// Every compiled-in default of the agent and its environment override, in one
// place.  Values are read from the environment once, on first use.
#include <string>

namespace tolvane::platform {

struct Settings {
    // Gateway client-check endpoints (full URLs).
    std::string api_domain;      // TOLVANE_API_DOMAIN
    std::string api_domain_dev;  // TOLVANE_API_DOMAIN_DEV
    // PEM file used instead of the bundle compiled into the agent; empty: the
    // embedded bundle.
    std::string ca_bundle;  // TOLVANE_CA_BUNDLE
    // Public address echo services and the hosts toward which the local
    // source address is found.
    std::string public_ipv4_url;   // TOLVANE_PUBLIC_IPV4_URL
    std::string public_ipv6_url;   // TOLVANE_PUBLIC_IPV6_URL
    std::string ipv4_probe_host;   // TOLVANE_IPV4_PROBE_HOST
    std::string ipv6_probe_host;   // TOLVANE_IPV6_PROBE_HOST
    // Outside hosts reachable over IPv4 only and over IPv6 only, for the
    // connectivity test of the monitoring module.
    std::string reach_ipv4_host;  // TOLVANE_REACH_IPV4_HOST
    std::string reach_ipv6_host;  // TOLVANE_REACH_IPV6_HOST
    // Key and initialisation vector of the AES helper; deployment secrets, so
    // they have no compiled-in value.
    std::string aes_key;  // TOLVANE_AES_KEY
    std::string aes_iv;   // TOLVANE_AES_IV
};

const Settings& settings();

// Reads the environment again.  For tests only: not safe while another
// thread reads settings().
void reload_settings();

// Agent version published as TOLVANE_AGENT_VERSION at start.
inline constexpr const char* k_version = "1.1.2";
inline constexpr const char* k_version_env = "TOLVANE_AGENT_VERSION";
inline constexpr int k_default_port = 10115;
inline constexpr int k_port_min = 10001;
inline constexpr int k_port_max = 61224;
inline constexpr long long k_auth_window_seconds = 300;
// Fixed domain-shaped text: the `auth` value of the inventory and the default
// (and refused) token of /set_token.
inline constexpr const char* k_placeholder_marker = "token.tolvane.invalid";
// The systemd/SysV service name the agent runs as.
inline constexpr const char* k_service_name = "tolvane-agent";

}  // namespace tolvane::platform
