/*
 * Holds the program's settings, each taken from an environment variable or a built-in default. The
 * first use loads them into one object inside current, and later changes to the environment go
 * unnoticed until reload_settings runs.
 */
#include "platform/settings.h"

#include <cstdlib>

namespace tolvane::platform {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so it cannot be used to blank out a
    // default.
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

Settings load() {
    Settings s;
    s.api_domain = env_or("TOLVANE_API_DOMAIN", "https://gateway.tolvane.net/api/servers/check_client");
    s.api_domain_dev =
        env_or("TOLVANE_API_DOMAIN_DEV", "https://gateway-dev.tolvane.net/api/servers/check_client");
    s.ca_bundle = env_or("TOLVANE_CA_BUNDLE", "");
    s.public_ipv4_url = env_or("TOLVANE_PUBLIC_IPV4_URL", "https://api.ipify.org");
    s.public_ipv6_url = env_or("TOLVANE_PUBLIC_IPV6_URL", "https://api6.ipify.org");
    s.ipv4_probe_host = env_or("TOLVANE_IPV4_PROBE_HOST", "8.8.8.8");
    s.ipv6_probe_host = env_or("TOLVANE_IPV6_PROBE_HOST", "2001:4860:4860::8888");
    s.reach_ipv4_host = env_or("TOLVANE_REACH_IPV4_HOST", "ipv4.google.com");
    s.reach_ipv6_host = env_or("TOLVANE_REACH_IPV6_HOST", "ipv6.google.com");
    s.aes_key = env_or("TOLVANE_AES_KEY", "");
    s.aes_iv = env_or("TOLVANE_AES_IV", "");
    return s;
}

Settings& current() {
    // A function-local static is built on the first call, so the environment is read then and not
    // at program start.
    static Settings s = load();
    return s;
}

}  // namespace

const Settings& settings() { return current(); }

// Assigns into the same object, so references from settings() see the new values, but a view or
// c_str() pointer taken from a field earlier may no longer be valid.
void reload_settings() { current() = load(); }

}  // namespace tolvane::platform
