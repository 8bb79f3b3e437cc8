#pragma once
// The status line and header fields of an answer as the server writes them.
// Built by hand rather than through Beast's serializer: it runs for every
// request, and a flat text written with the body costs a fraction of the
// serializer's buffer views.
#include "app/http_types.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::app {

// Appends to `out` the head of `answer` for a request of HTTP `version`
// (10 * major + minor): status line, Date, Content-Type, the answer's own
// fields in order, Connection when the version's default does not hold, and
// Content-Length `content_length`, then the blank line.  The same bytes as
// Beast's serializer writes for such a message.
void append_response_head(std::string& out, const Response& answer, unsigned version, bool keep_alive,
                          std::size_t content_length, std::string_view date);

}  // namespace tolvane::app
