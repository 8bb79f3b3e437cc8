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
// The bodies read at once (see body_room.h), each counted at its length plus
// a head's window of read buffer.  A token's /set_token body is a few
// hundred bytes, so these only ever hold back bodies of many kilobytes: 32
// MiB in all keeps the agent's memory bounded whatever token holders send,
// and 8 MiB per peer address (seven bodies of 1 MiB) leaves the other
// addresses three quarters of it.
inline constexpr std::size_t k_body_room_total = 32 * 1024 * 1024;
inline constexpr std::size_t k_body_room_per_peer = 8 * 1024 * 1024;

// A read for a request head asks for at least k_first_read bytes, and for no
// more than k_head_growth - 1 times what the buffer already holds: a large
// head grows its buffer in a few steps (1, 4, 16, 64 KiB), and bytes
// pipelined after a head stay in the socket rather than in memory.
inline constexpr std::size_t k_first_read = 1024;
inline constexpr std::size_t k_head_growth = 4;

// From the start of the wait to a complete head.
inline constexpr int k_head_timeout_seconds = 10;
// Reading one body, writing one answer.
inline constexpr int k_request_timeout_seconds = 30;
// Dropping the unread rest of a request before the close.
inline constexpr int k_linger_seconds = 2;

// Connections the kernel completes and queues before the agent accepts
// them; each may hold a receive buffer of data.  The common servers' value.
inline constexpr int k_listen_backlog = 511;

// A connection that has sent nothing is handed over by the kernel after
// about this long (and the client's next acknowledgement); one that has
// sent its head, at once.  A head that arrives after the accept would be
// seen only on the event loop's next turn, which a crowd of busy
// connections can make long.
inline constexpr int k_defer_accept_seconds = 1;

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
