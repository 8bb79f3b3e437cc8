#pragma once
// The HTTP/1.1 server: one thread, one io_context, one coroutine per
// connection.  Handlers run synchronously inside their connection's coroutine,
// so a handler that blocks holds up every other connection, as intended.
#include "app/limits.h"

#include <cstdint>

namespace tolvane::app {

// How many connections may be open at once under a limit of
// `descriptor_limit` open descriptors: k_max_connections, or fewer so that
// the reserve stays free (half the limit when the limit is small).
int connection_cap(std::uint64_t descriptor_limit);

// Binds 0.0.0.0:port and serves.  Returns 0 after an interrupt; /stop ends
// the process with status 1 from inside.  Throws when the port cannot be bound.
int serve(unsigned short port);

}  // namespace tolvane::app
