#pragma once
// The web application: route table, before-request check, and the rules that
// turn a parsed request into its answer.  No I/O happens here, so the whole
// path from request to answer is tested without sockets.
#include "app/http_types.h"

#include <string>

namespace tolvane::app {

struct Outcome {
    Response response;
    // The request asked the process to end (/stop): the server sends its own
    // bare 500 answer and exits with status 1.
    bool stop_process = false;
};

// `now` is the Unix time used by the authentication check.
Outcome handle_request(const Request& request, double now);

// Folder served below /static/ ("static" beside the program).
void set_static_root(std::string folder);

}  // namespace tolvane::app
