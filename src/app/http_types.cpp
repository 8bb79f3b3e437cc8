/*
 * Looks up header and query values on a Request and builds ready-made answers: JSON, or the
 * framework's HTML error page. The lookups return copies, so a result does not depend on the
 * request staying alive. The builders fill in only status, content type and body; to_message adds
 * the date and the length later.
 */
#include "app/http_types.h"

#include "platform/json.h"
#include "platform/url.h"

#include <fmt/format.h>

#include <strings.h>

namespace tolvane::app {

std::optional<std::string> Request::header(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
        // The sizes must match first: strncasecmp compares only the length of `name`, so "Accept"
        // would otherwise also match "Accept-Encoding".
        if (key.size() != name.size() || strncasecmp(key.data(), name.data(), name.size()) != 0) continue;
        // Tests whether a field was seen, not whether its value is empty: values "" and "b" give
        // ",b".
        if (joined) {
            *joined += ',';
            *joined += value;
        } else {
            joined = value;
        }
    }
    return joined;
}

std::optional<std::string> Request::query_value(std::string_view key) const {
    return platform::first_query_value(query, key);
}

Response json_response(const nlohmann::json& value, int status) {
    Response response;
    response.status = status;
    response.content_type = "application/json";
    response.body = platform::answer_json(value);
    return response;
}

namespace {

struct PageText {
    int status;
    const char* name;
    const char* description;
};

constexpr PageText k_pages[] = {
    {400, "Bad Request", "The browser (or proxy) sent a request that this server could not understand."},
    {404, "Not Found",
     "The requested URL was not found on the server. If you entered the URL manually please check your "
     "spelling and try again."},
    {405, "Method Not Allowed", "The method is not allowed for the requested URL."},
    {500, "Internal Server Error",
     "The server encountered an internal error and was unable to complete your request. Either the "
     "server is overloaded or there is an error in the application."},
};

}  // namespace

Response framework_page(int status) {
    // A status without an entry falls back to the 500 page and is also sent as 500, so 403 gives
    // 500. The index must follow the 500 entry if the table changes.
    const PageText* page = &k_pages[3];
    for (const auto& candidate : k_pages) {
        if (candidate.status == status) page = &candidate;
    }
    Response response;
    response.status = page->status;
    response.content_type = "text/html; charset=utf-8";
    response.body = fmt::format(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n"
        "<title>{} {}</title>\n"
        "<h1>{}</h1>\n"
        "<p>{}</p>\n",
        page->status, page->name, page->name, page->description);
    return response;
}

}  // namespace tolvane::app
