#include "model/ssl_check.h"

#include "model/run_cmd.h"
#include "platform/text_forms.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tolvane::model {

std::string ssl_probe_command(const std::string& domain, const std::string& port) {
    // The empty line on stdin makes s_client end right after the handshake.
    // No end date means no certificate came back (no server, no TLS, no
    // finished handshake); date would read the empty text as today's midnight
    // and report 0 days, so the shell ends with status 1 instead.
    const std::string host = platform::shell_quote(domain);
    return fmt::format(
        "end=$(echo | timeout 5 openssl s_client -servername {0} -connect {0}:{1}"
        " 2>/dev/null | openssl x509 -noout -enddate 2>/dev/null | awk -F '=' '{{print $2}}');"
        " [ -n \"$end\" ] || exit 1;"
        " echo $(( ( $(date -d \"$end\" +%s) - $(date +%s) ) / 86400 ))",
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
