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

void append_hex_escape(std::string& out, unsigned char byte) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'x', k_hex[byte >> 4], k_hex[byte & 0xf]};
    out.append(escape, sizeof escape);
}

// Bytes 0x80 to 0x9f: a terminal that honours C1 controls takes 0x9b (or
// U+009B) as the start of an escape sequence, just as it takes ESC [.
bool is_c1_byte(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

}  // namespace

void append_escaped_controls(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) {
                append_hex_escape(out, byte);
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        const int length = utf8_sequence_length(text, i);
        if (length < 0) {
            // A byte of no valid character: only a C1 byte needs hiding, the
            // rest stay as sent.  The next byte is judged on its own.
            if (is_c1_byte(byte)) {
                append_hex_escape(out, byte);
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (byte == 0xc2 && is_c1_byte(second)) {  // U+0080 to U+009F
            append_hex_escape(out, byte);
            append_hex_escape(out, second);
        } else {
            out.append(text, i, static_cast<std::size_t>(length));
        }
        i += static_cast<std::size_t>(length);
    }
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_controls(out, text);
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
                 long long body_bytes, double seconds) {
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
    append_escaped_controls(line, request_line);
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
