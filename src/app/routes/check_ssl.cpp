#include "app/routes/handlers.h"

#include "model/ssl_check.h"

namespace tolvane::app {

Response get_ssl(const Request& request) {
    std::string domain = request.query_value("domain").value_or("");
    // An absent port is the number 443; a given one goes on as text.
    nlohmann::json port = 443;
    if (auto given = request.query_value("port")) port = *given;
    model::SslCheck check = model::check_ssl_expired(domain, port);
    return json_response(check.result);
}

}  // namespace tolvane::app
