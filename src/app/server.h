#pragma once
// The HTTP/1.1 server: one thread, one io_context, one coroutine per
// connection.  Handlers run synchronously inside their connection's coroutine,
// so a handler that blocks holds up every other connection, as intended.
namespace tolvane::app {

// Limits that keep idle or slow clients from starving the one thread.
inline constexpr unsigned k_header_limit = 64 * 1024;    // request line + headers
inline constexpr unsigned k_body_limit = 1024 * 1024;     // request body
inline constexpr int k_request_timeout_seconds = 30;      // reading one request / writing one answer
inline constexpr int k_max_connections = 1024;            // beyond this new ones are closed at once
inline constexpr unsigned k_request_line_limit = 8192;    // request line this long or longer: 414

// Binds 0.0.0.0:port and serves.  Returns 0 after an interrupt; /stop ends
// the process with status 1 from inside.  Throws when the port cannot be bound.
int serve(unsigned short port);

}  // namespace tolvane::app
