#pragma once
// The web application: route table, before-request check, and the rules that
// turn a parsed request into its answer.  No I/O happens here, so the whole
// path from request to answer is tested without sockets.
#include "app/http_types.h"

#include <optional>
#include <string>

namespace tolvane::app {

struct Outcome {
    Response response;
    // The request asked the process to end (/stop): the server sends its own
    // bare 500 answer and exits with status 1.
    bool stop_process = false;
};

// The before-request check, which reads neither the body nor the route, so
// it runs as soon as a request's head has arrived: the answer that ends the
// request (a refusal, or the error page of a failing check), or nullopt to
// let it go on.  `now` is the Unix time the check compares with.
std::optional<Outcome> check_request(const Request& request, double now);

// Whether the route that `request` reaches reads a request body: only a
// POST to /set_token.  Any other request is answered with its body unread.
bool takes_body(const Request& request);

// Routing and the handler, for a request that passed the check.
Outcome route_request(const Request& request);

// Both steps, for a request read whole.
Outcome handle_request(const Request& request, double now);

// Folder served below /static/ ("static" beside the program).
void set_static_root(std::string folder);

}  // namespace tolvane::app
