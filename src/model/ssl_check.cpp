#include "model/ssl_check.h"

#include "model/run_cmd.h"
#include "platform/text_forms.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tolvane::model {


std::string ssl_probe_command(const std::string& domain, const std::string& port) {
    // The empty line on stdin makes s_client end right after the handshake.
    // With no certificate the end date is empty, which date reads as today's
    // midnight, so an unreachable server gives 0 days.
    const std::string host = platform::shell_quote(domain);
    return fmt::format(
        "echo $(( ( $(date -d \"$(echo | timeout 5 openssl s_client -servername {0} -connect {0}:{1}"
        " 2>/dev/null | openssl x509 -noout -enddate 2>/dev/null | awk -F '=' '{{print $2}}')\" +%s)"
        " - $(date +%s) ) / 86400 ))",
        host, platform::shell_quote(port));
}

SslCheck check_ssl_expired(const std::string& domain, const nlohmann::json& port) {
    std::string port_text;
    if (port.is_string()) {
        port_text = port.get<std::string>();
    } else if (port.is_number()) {
        port_text = port.dump();
    } else {
        throw std::invalid_argument("check_ssl_expired: port must be a number or a text");
    }

    CommandResult run = run_cmd(ssl_probe_command(domain, port_text));

    SslCheck check;
    check.result["domain"] = domain;
    check.result["port"] = port;
    check.result["expired_days"] = run.exec_result ? nlohmann::ordered_json(*run.exec_result)
                                                   : nlohmann::ordered_json(nullptr);
    check.result["exec_status"] = run.exec_status;
    return check;
}

}  // namespace tolvane::model
