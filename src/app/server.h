#pragma once
// The HTTP/1.1 server: one thread, one io_context, one coroutine per
// connection.  Handlers run synchronously inside their connection's coroutine,
// so a handler that blocks holds up every other connection, as intended.
#include <cstdint>

namespace tolvane::app {

// Limits that keep idle or slow clients from starving the one thread.
inline constexpr unsigned k_header_limit = 64 * 1024;    // request line, headers, chunk-size lines, trailers
inline constexpr unsigned k_body_limit = 1024 * 1024;     // request body
inline constexpr int k_head_timeout_seconds = 10;         // from the start of the wait to a complete head
inline constexpr int k_request_timeout_seconds = 30;      // reading one body / writing one answer
inline constexpr int k_linger_seconds = 2;               // dropping a refused request's body before the close
inline constexpr int k_max_connections = 1024;            // beyond this new ones are closed at once
inline constexpr unsigned k_request_line_limit = 8192;    // request line this long or longer: 414
// Descriptors kept free of connections: the listening socket, the event
// loop's own, the sampling loops' /proc files, child processes' pipes and
// the outgoing requests.
inline constexpr int k_descriptor_reserve = 64;

// How many connections may be open at once under a limit of
// `descriptor_limit` open descriptors: k_max_connections, or fewer so that
// the reserve stays free (half the limit when the limit is small).
int connection_cap(std::uint64_t descriptor_limit);

// Binds 0.0.0.0:port and serves.  Returns 0 after an interrupt; /stop ends
// the process with status 1 from inside.  Throws when the port cannot be bound.
int serve(unsigned short port);

}  // namespace tolvane::app
