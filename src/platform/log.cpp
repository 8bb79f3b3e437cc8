#include "platform/log.h"

#include <fmt/format.h>
#include <sys/time.h>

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
    std::string length = body_bytes < 0 ? "-" : std::to_string(body_bytes);
    std::string status_text = status <= 0 ? "000" : fmt::format("{:03}", status);
    emit(fmt::format("{} - - [{}] \"{}\" {} {} {:.6f}\n", peer.empty() ? "-" : peer,
                     local_time("%Y-%m-%d %H:%M:%S", std::time(nullptr)), request_line,
                     status_text, length, seconds));
}

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tolvane::platform
