/*
 * Takes the agent from process start to serving. run_agent sets process-wide state (locale,
 * signals, static folder) and then runs start_sequence, which reads config.ini, has the gateway
 * check the uuid, host name and secret key, stores the resulting identity and hands over to the
 * server. A step that ends the process throws ExitRequest, which run_agent turns into the exit
 * status. The order matters: the identity must be set before serve_or_exit, because that call
 * never returns normally.
 */
#include "app/startup.h"

#include "app/identity.h"
#include "app/router.h"
#include "app/server.h"
#include "app/startup_interrupt.h"
#include "model/common.h"
#include "model/monitor_loops.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "platform/quoting_error.h"
#include "platform/settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace tolvane::app {
namespace {

constexpr const char* k_config_file = "config.ini";
constexpr const char* k_section = "server";

// A start-up step asked for the process to end with this status after its
// message has been written.
struct ExitRequest {
    int status;
};

// The listening port as configured: a decimal integer of any size.  Too large
// for an int means out of range, but its text is still what gets printed.
struct ConfiguredPort {
    // For more than nine digits this is only a saturated stand for "too large" or "too small", fit
    // for the range check and not for printing.
    long long value = platform::k_default_port;
    std::string text = std::to_string(platform::k_default_port);
};

// Trims whitespace, takes one optional sign and drops leading zeros: " +0080 " gives text "80" and
// value 80, and "-0" gives "0". Empty text or "8 0" throws, quoting the raw value untrimmed.
ConfiguredPort parse_port(const std::string& raw) {
    std::size_t begin = raw.find_first_not_of(" \t\r\n\f\v");
    std::size_t end = raw.find_last_not_of(" \t\r\n\f\v");
    std::string digits = begin == std::string::npos ? "" : raw.substr(begin, end - begin + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!valid) throw platform::QuotingError("invalid literal for int() with base 10: '", raw, "'");
    // For "000" the search finds nothing, so the minimum picks size - 1 and one zero is left.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    ConfiguredPort port;
    port.text = (negative && digits != "0" ? "-" : "") + digits;
    // Nine digits always fit, so stoll cannot throw std::out_of_range, which run_agent would
    // report as a format error.
    port.value = digits.size() > 9 ? (negative ? LLONG_MIN : LLONG_MAX) : std::stoll(port.text);
    return port;
}

struct StartValues {
    std::string uuid;
    std::string secretkey;
    // start_sequence compares this with exactly "true"; any other spelling keeps the normal
    // gateway address.
    std::string debug = "false";
    ConfiguredPort port;
};

bool file_exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A missing section only prints a line and returns the defaults, so the start goes on with an
// empty uuid and secret key. A section without a uuid ends the process with status 0.
StartValues read_start_values(const platform::IniConfig& conf) {
    StartValues values;
    if (!conf.has_section(k_section)) {
        platform::print_line("config.ini section error");
        return values;
    }
    if (!conf.has_option(k_section, "uuid")) {
        platform::print_line("uuid is empty");
        throw ExitRequest{0};
    }
    values.uuid = conf.get(k_section, "uuid");
    if (conf.has_option(k_section, "secretkey")) values.secretkey = conf.get(k_section, "secretkey");
    if (conf.has_option(k_section, "port")) values.port = parse_port(conf.get(k_section, "port"));
    if (conf.has_option(k_section, "debug")) values.debug = conf.get(k_section, "debug");
    return values;
}

std::string host_name() {
    // The last byte is never offered to gethostname, so the name stays terminated even if it was
    // cut to fit.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) throw std::runtime_error("gethostname failed");
    return buffer;
}

// The gateway's answer: its `data` member when `code` is 1, else "false".
nlohmann::json get_secretkey(const std::string& url, const nlohmann::ordered_json& params) {
    // Transport failures come back as reply text, not as exceptions, and take the same path as a
    // gateway answer.
    std::string api_json = model::http_request(url, params);
    // Tested and decoded in one reading, so whatever passes the test (NaN,
    // a lone surrogate escape) is also decoded.
    const std::optional<nlohmann::json> decoded = model::json_value(api_json);
    if (!decoded) return "false";
    const nlohmann::json& api_dict = *decoded;
    if (!api_dict.is_object()) throw std::runtime_error("gateway answer is not a JSON object");
    // A missing member throws the JSON library's own exception, which is not a std::out_of_range,
    // so run_agent ends with status 1.
    const nlohmann::json& code = api_dict.at("code");
    // 1, 1.0 and true are accepted; the string "1" is not.
    bool accepted = (code.is_number() && code.get<double>() == 1.0) || (code.is_boolean() && code.get<bool>());
    if (!accepted) return "false";
    return api_dict.at("data");
}

void serve_or_exit(const ConfiguredPort& port) {
    if (port.value < platform::k_port_min || port.value > platform::k_port_max) {
        platform::print_line(fmt::format("server start on {} port fail.port range {}-{}", port.text,
                                         platform::k_port_min, platform::k_port_max));
        throw ExitRequest{0};
    }
    platform::print_line(fmt::format("server start on tcp {}", port.value));
    // Users expect real network and disk rates, so the sampling loops run
    // whenever the agent serves.
    model::start_sampling_loops();
    // The cast relies on the range check above: without it 65537 would wrap to 1.
    throw ExitRequest{serve(static_cast<unsigned short>(port.value))};
}

void start_sequence() {
    // config.ini is opened by its relative name, so the folder printed here is where it is looked
    // for.
    platform::print_line(std::filesystem::current_path().string());
    // Done before the sampling loops start, since setenv may race with other threads that read the
    // environment.
    setenv(platform::k_version_env, platform::k_version, 1);

    if (!file_exists(k_config_file)) {
        platform::print_line("config.ini file not exist");
        throw ExitRequest{0};
    }
    platform::IniConfig conf = platform::read_ini_file(k_config_file);
    StartValues values = read_start_values(conf);

    const platform::Settings& settings = platform::settings();
    std::string url = settings.api_domain;
    if (values.debug == "true") {
        url = settings.api_domain_dev;
        platform::print_line(fmt::format("URL:{}", url));
    }

    nlohmann::ordered_json api_param;
    api_param["uuid"] = values.uuid;
    api_param["hostname"] = host_name();
    api_param["secretkey"] = values.secretkey;

    nlohmann::json key = get_secretkey(url, api_param);
    // This matches the string "false", not the JSON boolean, which would go on to the string check
    // below and throw.
    if (key == "false") {
        platform::log_record(platform::Level::Error, "app", "remote check auth error");
        throw ExitRequest{0};
    }
    // "success" confirms the key already stored, so config.ini is left untouched. Otherwise the
    // answer is taken as a new key to store.
    if (key == "success" && !values.secretkey.empty()) {
        set_identity({values.uuid, values.secretkey});
    } else {
        if (!key.is_string()) throw std::runtime_error("option values must be strings");
        std::string new_key = key.get<std::string>();
        conf.set(k_section, "secretkey", new_key);
        {
            // The inner block ends the hold as soon as the write is over, so a pending Ctrl+C
            // takes effect before the new identity is set.
            const InterruptHeld held;
            platform::write_ini_file(k_config_file, conf);
        }
        platform::log_record(platform::Level::Info, "app", "received a new secret key from the gateway");
        set_identity({values.uuid, new_key});
    }
    serve_or_exit(values.port);
}

// Finds the executable's own folder, so static files do not depend on the current directory. The
// error_code overload is used because run_agent calls this outside its try block.
std::string program_folder() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.parent_path().string();
}

}  // namespace

int run_agent() {
    // Only character handling follows the environment; number formatting keeps the C locale.
    std::setlocale(LC_CTYPE, "");
    // Writes to a closed socket or pipe must fail with EPIPE, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed before start_sequence so that Ctrl+C during the gateway request is covered too.
    end_start_up_on_interrupt();
    set_static_root(program_folder() + "/static");
    // ExitRequest is not a std::exception and needs its own clause. The std::out_of_range clause
    // must stay ahead of the general one, which would otherwise catch it and return 1 instead of
    // 0.
    try {
        start_sequence();
    } catch (const ExitRequest& request) {
        return request.status;
    } catch (const std::out_of_range&) {
        platform::log_record(platform::Level::Error, "app", "configuration file format error");
        return 0;
    } catch (const std::exception& error) {
        // The error may quote the gateway's reply or the configuration.
        const std::string what = platform::error_text(error);
        std::fprintf(stderr, "Traceback (most recent call last):\n%s\n", what.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tolvane::app
