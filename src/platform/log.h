#pragma once
// The three line forms the agent writes on standard error.
#include <string>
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
// `body_bytes` < 0 is written as "-".  The request line is written as
// escape_controls() writes it.
void access_line(std::string_view peer, std::string_view request_line, int status,
                 long long body_bytes, double seconds);

std::string_view level_name(Level level);

// Text from outside the agent (a client, a header, a gateway reply, a
// command's output), made safe to put in a line the agent writes: it can
// neither forge a line of its own nor send a control sequence to an
// operator's terminal.  Written as \xNN with two lowercase hex digits:
//   - bytes below 0x20, and 0x7f;
//   - the C1 controls U+0080 to U+009F in UTF-8, both bytes (\xc2\x9b);
//   - a byte 0x80 to 0x9f that belongs to no valid UTF-8 character.
// Every other byte stays as it is, so valid UTF-8 above U+009F reads as
// sent.
std::string escape_controls(std::string_view text);
void append_escaped_controls(std::string& out, std::string_view text);

// A progress or diagnostic line on standard output, flushed at once so the
// order stays right when stdout is a pipe.
void print_line(std::string_view text);

}  // namespace tolvane::platform
