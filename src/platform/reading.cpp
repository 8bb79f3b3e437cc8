/*
 * Offers text helpers that work on bytes and ignore the locale, and a way to get a program's
 * output. The trimming and splitting functions return views into the text they are given, so that
 * text must outlive the results. program_output turns the expected failures into nullopt, leaving
 * its caller one case to handle.
 */
#include "platform/reading.h"

#include "platform/spawn.h"

#include <system_error>

namespace tolvane::platform {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_right(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return trim_right(text);
}

// Only A to Z change; bytes of multi-byte characters pass through untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first, since the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a shorter text simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        // A "\r\n" pair counts as one break: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps
        // the empty line between them.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        // Trailing blanks leave i equal to start, and the test keeps that from adding an empty
        // word.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::optional<std::string> program_output(const std::vector<std::string>& argv) {
    // The emptiness test guards argv[0], and a program that is not on PATH is answered without
    // starting a child.
    if (argv.empty() || find_on_path(argv[0]).empty()) return std::nullopt;
    SpawnOptions options;
    options.output = ChildOutput::Pipe;
    options.discard_stderr = true;
    try {
        Completed done = run_and_capture(argv, options);
        if (done.status != 0) return std::nullopt;
        return std::move(done.output);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace tolvane::platform
