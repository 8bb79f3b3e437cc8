#pragma once
// What the web frame hands a handler, and what a handler gives back.  The
// frame turns sockets into these; everything between them is plain code.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::app {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;        // as received, e.g. "GET"
    std::string target;        // the request target as received
    std::string path;          // percent-decoded path without the query
    std::string query;         // raw query string (after "?"), possibly empty
    HeaderList headers;        // in the order received
    std::string body;
    std::string peer_ip;

    // Header value by case-insensitive name; several fields of that name are
    // joined with ",".  nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // First value of a query key, percent- and "+"-decoded.
    std::optional<std::string> query_value(std::string_view key) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    HeaderList headers;  // extra fields such as Allow
};

// A handler's JSON answer in the agent's answer form.
Response json_response(const nlohmann::json& value, int status = 200);

// The framework's HTML page for 400, 404, 405 or 500.
Response framework_page(int status);

// Thrown by a handler for an answer that is the framework's own page (such as
// 400 for a body that cannot be decoded): sent as that page, no error record.
struct HttpError : std::runtime_error {
    explicit HttpError(int status_code)
        : std::runtime_error("HTTP " + std::to_string(status_code)), status(status_code) {}
    int status;
};

}  // namespace tolvane::app
