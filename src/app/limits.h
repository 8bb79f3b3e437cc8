#pragma once
// What one client can make the server hold: bytes, fields, time, slots and
// kernel buffers.  The request reader, the parser's set-up and the server
// all take their limits from here.
#include <cstddef>

namespace tolvane::app {

// Request line, header fields, chunk-size lines and trailers together.
inline constexpr std::size_t k_header_limit = 64 * 1024;
// A request line this long or longer gets the bare 414.
inline constexpr std::size_t k_request_line_limit = 8192;
// Header fields, and trailer fields, of one request.  Each parsed field
// costs a node and its copies, so the count is bounded besides the bytes.
inline constexpr std::size_t k_max_header_fields = 100;
inline constexpr std::size_t k_max_trailer_fields = 100;
// A request body.
inline constexpr std::size_t k_body_limit = 1024 * 1024;

// From the start of the wait to a complete head.
inline constexpr int k_head_timeout_seconds = 10;
// Reading one body, writing one answer.
inline constexpr int k_request_timeout_seconds = 30;
// Dropping the unread rest of a request before the close.
inline constexpr int k_linger_seconds = 2;

// Connections open at once; beyond this a slot is freed or the newcomer closed.
inline constexpr int k_max_connections = 1024;
// Descriptors kept free of connections: the listening socket, the event
// loop's own, the sampling loops' /proc files, child processes' pipes and
// the outgoing requests.
inline constexpr int k_descriptor_reserve = 64;

// Kernel buffers of every accepted socket, as passed to SO_RCVBUF and
// SO_SNDBUF (the kernel doubles them for its bookkeeping, and a socket then
// holds at most about 190 KiB).  Answers are small; the kernel's auto-tuning
// would otherwise let a client that never reads pin megabytes of the host's
// TCP memory per connection.  The receive side leaves a window of a whole
// request head, so a large head still arrives in one read.
inline constexpr int k_socket_receive_buffer = 64 * 1024;
inline constexpr int k_socket_send_buffer = 32 * 1024;

}  // namespace tolvane::app
