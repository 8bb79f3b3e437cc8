#include "platform/log.h"

#include "platform/utf8.h"

#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>

namespace tolvane::platform {
namespace {

// One write(2)-sized fwrite per record so lines from the loop threads and the
// server never interleave within a line.  fwrite, not fputs: a message may
// carry a NUL byte (a command line from outside) and must not be cut there.
void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string local_time(const char* format, std::time_t seconds) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
    }
    return "ERROR";
}

namespace {

void append_hex_escapes(std::string& out, std::string_view bytes) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const std::size_t at = out.size();
    out.resize(at + 4 * bytes.size());
    char* next = out.data() + at;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        *next++ = '\\';
        *next++ = 'x';
        *next++ = k_hex[byte >> 4];
        *next++ = k_hex[byte & 0xf];
    }
}

// Printable ASCII other than the backslash, which only the agent's own
// escapes and marks may write.
bool is_plain(char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

char32_t code_point(std::string_view sequence) {
    static constexpr unsigned char k_lead_bits[] = {0, 0, 0x1f, 0x0f, 0x07};
    char32_t cp = static_cast<unsigned char>(sequence[0]) & k_lead_bits[sequence.size()];
    for (std::size_t k = 1; k < sequence.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3f);
    }
    return cp;
}

// Valid characters that still act on a terminal or on how a line reads: a
// terminal that honours C1 controls takes U+009B as ESC [; U+2028 and U+2029
// break a line in some viewers; the bidirectional controls reorder what
// follows them.
bool is_hidden(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && is_plain(text[run])) ++run;
        if (run > i) out.append(text, i, run - i);
        if (run == text.size()) return;
        i = run;
        const int length = utf8_sequence_length(text, i);
        // An ill-formed subpart is a lead byte and continuation bytes, none of
        // which starts a character: all of them are escaped.
        const auto size = static_cast<std::size_t>(length < 0 ? -length : length);
        const std::string_view piece = text.substr(i, size);
        const bool ascii = static_cast<unsigned char>(text[i]) < 0x80;
        if (ascii || length < 0 || is_hidden(code_point(piece))) {
            append_hex_escapes(out, piece);
        } else {
            out.append(piece);
        }
        i += size;
    }
}

// Where to cut `text` so that at most `limit` bytes stay: before a valid
// character that would straddle the limit, else at the limit.  The half of
// a character would otherwise be written as invalid bytes.
std::size_t cut_point(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t start = limit;
    while (start > 0 && limit - start < 3 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const int length = utf8_sequence_length(text, start);
    return length > 0 && start + static_cast<std::size_t>(length) > limit ? start : limit;
}

}  // namespace

void append_outside_text(std::string& out, std::string_view text, std::size_t left_out) {
    const std::size_t kept = cut_point(text, k_outside_text_limit);
    // Room for the worst case, every byte escaped, and the mark.
    out.reserve(out.size() + 4 * kept + 24);
    append_escaped(out, text.substr(0, kept));
    left_out += text.size() - kept;
    if (left_out == 0) return;
    char number[24];
    out += "\\[+";
    out.append(number, std::to_chars(number, number + sizeof number, left_out).ptr);
    out += " bytes]";
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), k_outside_text_limit) + 16);
    append_outside_text(out, text);
    return out;
}

void log_record(Level level, std::string_view module, std::string_view message,
                std::string_view trace) {
    if (level < Level::Warning) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    std::string line = fmt::format("[{},{:03}] {} in {}: {}\n",
                                   local_time("%Y-%m-%d %H:%M:%S", now.tv_sec),
                                   now.tv_usec / 1000, level_name(level), module, message);
    if (!trace.empty()) {
        line += trace;
        if (line.back() != '\n') line += '\n';
    }
    emit(line);
}

void default_log(Level level, std::string_view message) {
    if (level < Level::Warning) return;
    emit(fmt::format("{}:root:{}\n", level_name(level), message));
}

void access_line(std::string_view peer, std::string_view request_line, int status,
                 long long body_bytes, double seconds, std::size_t request_line_left_out) {
    // Written for every request, so it is put together by hand in a buffer
    // kept by the thread, and the local time text is rebuilt only when the
    // second changes.
    thread_local std::time_t cached_second = -1;
    thread_local std::string cached_time;
    thread_local std::string line;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        cached_time = local_time("%Y-%m-%d %H:%M:%S", now);
        cached_second = now;
    }
    char number[400];  // room for any double in fixed form
    line.clear();
    line += peer.empty() ? "-" : peer;
    line += " - - [";
    line += cached_time;
    line += "] \"";
    append_outside_text(line, request_line, request_line_left_out);
    line += "\" ";
    if (status <= 0) {
        line += "000";
    } else {
        auto end = std::to_chars(number, number + sizeof number, status).ptr;
        line.append(std::max<std::ptrdiff_t>(0, 3 - (end - number)), '0');
        line.append(number, end);
    }
    line += ' ';
    if (body_bytes < 0) {
        line += '-';
    } else {
        line.append(number, std::to_chars(number, number + sizeof number, body_bytes).ptr);
    }
    line += ' ';
    auto [end, error] = std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed, 6);
    line.append(number, error == std::errc() ? end : number);
    line += '\n';
    emit(line);
}

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tolvane::platform
