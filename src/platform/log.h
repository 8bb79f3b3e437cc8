#pragma once
// The three line forms the agent writes on standard error.
#include <string_view>

namespace tolvane::platform {

enum class Level { Debug, Info, Warning, Error, Critical };

// A record of the web application's log:
//   [2026-12-17 20:53:36,123] ERROR in app: message
// Records below warning are dropped.  `trace` (may be empty) follows on the
// next lines.
void log_record(Level level, std::string_view module, std::string_view message,
                std::string_view trace = {});

// A record of the process-wide default log: "ERROR:root:message".
void default_log(Level level, std::string_view message);

// One access line per answered request:
//   127.0.0.1 - - [2026-12-17 20:53:36] "GET / HTTP/1.1" 200 31 0.000123
// `body_bytes` < 0 is written as "-".  Control bytes of the request line are
// written as escape_controls() writes them.
void access_line(std::string_view peer, std::string_view request_line, int status,
                 long long body_bytes, double seconds);

std::string_view level_name(Level level);

// Text a client sent, made safe to log: every control byte (below 0x20, and
// 0x7f) becomes \xNN with two lowercase hex digits, so the text can neither
// forge a line of its own nor send a control sequence to an operator's
// terminal; every other byte stays as it is.
std::string escape_controls(std::string_view text);
void append_escaped_controls(std::string& out, std::string_view text);

// A progress or diagnostic line on standard output, flushed at once so the
// order stays right when stdout is a pipe.
void print_line(std::string_view text);

}  // namespace tolvane::platform
