#pragma once
// The before-request check: every request but /favicon.ico must carry a fresh
// QZ-AUTH-TIME and the matching QZ-AUTH-TOKEN.
#include "app/http_types.h"
#include "app/identity.h"

#include <optional>
#include <string>

namespace tolvane::app {

// The token a caller sends: lowercase hex MD5 of uuid, secret, the time text
// as sent and the path with every "/" removed.
std::string expected_token(const Identity& id, std::string_view time_text, std::string_view path);

// Whether the check asks `request` for a token (every path but /favicon.ico).
bool requires_token(const Request& request);

// nullopt lets the request go on; otherwise the 401 answer.  Throws when the
// time header is not an integer text (the frame answers its 500 page).
// `now` is the Unix time in seconds.
std::optional<Response> auth_check(const Request& request, const Identity& id, double now);

}  // namespace tolvane::app
