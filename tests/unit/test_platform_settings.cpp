/*
 * Checks that each environment variable in one table reaches its own settings field and disturbs
 * no other. The fixture clears those variables before a test and puts them back afterwards.
 * Settings are read from the environment only through reload_settings(), so each change to a
 * variable is followed by a reload before settings() is inspected.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tolvane::platform::reload_settings;
using tolvane::platform::Settings;
using tolvane::platform::settings;

// Ties a variable name to a pointer to the Settings member it fills, so that one loop can check
// every pair.
struct Variable {
    const char* name;
    std::string Settings::*field;
};

const Variable k_variables[] = {
    {"TOLVANE_API_DOMAIN", &Settings::api_domain},
    {"TOLVANE_API_DOMAIN_DEV", &Settings::api_domain_dev},
    {"TOLVANE_CA_BUNDLE", &Settings::ca_bundle},
    {"TOLVANE_PUBLIC_IPV4_URL", &Settings::public_ipv4_url},
    {"TOLVANE_PUBLIC_IPV6_URL", &Settings::public_ipv6_url},
    {"TOLVANE_IPV4_PROBE_HOST", &Settings::ipv4_probe_host},
    {"TOLVANE_IPV6_PROBE_HOST", &Settings::ipv6_probe_host},
    {"TOLVANE_REACH_IPV4_HOST", &Settings::reach_ipv4_host},
    {"TOLVANE_REACH_IPV6_HOST", &Settings::reach_ipv6_host},
    {"TOLVANE_AES_KEY", &Settings::aes_key},
    {"TOLVANE_AES_IV", &Settings::aes_iv},
};

// Leaves every variable as the test run found it, and the settings read from
// it, whatever the test set.
class SettingsEnvironment : public testing::Test {
protected:
    void SetUp() override {
        for (const Variable& v : k_variables) {
            const char* value = std::getenv(v.name);
            // An unset variable is saved as nullopt and one set to empty text as an empty string,
            // so TearDown can tell them apart.
            saved_.emplace_back(v.name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(v.name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // Reloading must come after the restore loop; otherwise later tests would still see values
        // from this one.
        reload_settings();
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsEnvironment, EachVariableSetsItsOwnSettingAndAnEmptyOneKeepsTheDefault) {
    reload_settings();
    // A copy taken while the variables are unset; the later reloads must not change what it is
    // compared with.
    const Settings defaults = settings();
    for (const Variable& v : k_variables) {
        SCOPED_TRACE(v.name);
        // The text contains the variable's name, so a value that lands in the wrong field is
        // noticed.
        const std::string value = std::string("value of ") + v.name;
        setenv(v.name, value.c_str(), 1);
        reload_settings();
        EXPECT_EQ(settings().*v.field, value);
        // No other setting moved.
        for (const Variable& other : k_variables) {
            if (other.field != v.field) {
                EXPECT_EQ(settings().*other.field, defaults.*other.field) << other.name;
            }
        }
        setenv(v.name, "", 1);
        reload_settings();
        EXPECT_EQ(settings().*v.field, defaults.*v.field);
        // Unset before the next turn, so that only one variable is in play at a time.
        unsetenv(v.name);
    }
}

TEST_F(SettingsEnvironment, DefaultGatewayEndpointsAreHttpsClientCheckUrls) {
    reload_settings();
    for (const std::string& url : {settings().api_domain, settings().api_domain_dev}) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(url.ends_with("/api/servers/check_client")) << url;
    }
    EXPECT_NE(settings().api_domain, settings().api_domain_dev);
}

}  // namespace
