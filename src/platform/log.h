#pragma once
// The three line forms the agent writes on standard error.
#include <cstddef>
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
// `body_bytes` < 0 is written as "-".  The request line is outside text
// (append_outside_text); `request_line_left_out` counts bytes of it the
// caller has already dropped.
void access_line(std::string_view peer, std::string_view request_line, int status,
                 long long body_bytes, double seconds, std::size_t request_line_left_out = 0);

std::string_view level_name(Level level);

// Text from outside the agent (a client, a header, a gateway reply, a
// command's output) as a line carries it: it can neither forge a line of its
// own, nor send a control sequence to an operator's terminal, nor pass for
// text the agent wrote, and a client cannot make a line long.
//
// Raw bytes kept of one piece.  512 holds any ordinary request line, path,
// time header or command, so those print whole; escaped, a piece is at most
// about 2 KiB, and the few pieces of one request stay within a few KiB of log
// however large the request.
inline constexpr std::size_t k_outside_text_limit = 512;

// Appends `text` cut to k_outside_text_limit bytes (on a character boundary
// when a valid character straddles it), then escaped: written as \xNN with
// two lowercase hex digits are
//   - bytes below 0x20, 0x7f and the backslash;
//   - every byte that is part of no valid UTF-8 character (overlong forms,
//     surrogates, beyond U+10FFFF, truncated sequences, stray continuation
//     bytes);
//   - every byte of the C1 controls U+0080 to U+009F, of the line and
//     paragraph separators U+2028 and U+2029, and of the bidirectional
//     controls U+202A to U+202E and U+2066 to U+2069.
// Any other valid UTF-8 ("é", CJK) stays as sent.  When bytes were cut, or
// `left_out` > 0 (bytes the caller dropped before), the mark \[+N bytes]
// follows with N the bytes left out in all.  Escaped text never holds a
// backslash other than that of \xNN, so the mark cannot be forged.
void append_outside_text(std::string& out, std::string_view text, std::size_t left_out = 0);

// append_outside_text() into a new string.
std::string escape_controls(std::string_view text);

// A progress or diagnostic line on standard output, flushed at once so the
// order stays right when stdout is a pipe.
void print_line(std::string_view text);

}  // namespace tolvane::platform
