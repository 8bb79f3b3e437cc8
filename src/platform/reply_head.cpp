/*
 * Checks the head of an HTTP reply one line at a time, keeping its state between calls to feed. A
 * head begins with a status line, goes on with field lines and ends at an empty line. After a 1xx
 * head the next line is taken as a new status line; after another head the reply is complete. The
 * first fault is final, and later lines cannot clear it.
 */
#include "platform/reply_head.h"

#include <algorithm>
#include <cctype>

namespace tolvane::platform {
namespace {

std::string_view without_line_end(std::string_view line) {
    // The two-byte ending is tested first, or the "\r" would stay and the empty line that ends a
    // head would not look empty.
    if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
    if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
    return line;
}

bool is_token_char(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Only text is lowered, so the second argument must already be in lower case.
bool is_lower_equal(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// "HTTP/1.1 1xx ...": a provisional reply, followed by another head.
bool is_interim_status(std::string_view status_line) {
    const std::size_t space = status_line.find(' ');
    return space != std::string_view::npos && status_line.substr(space + 1).starts_with('1');
}

}  // namespace

// Returns false so that feed can record the fault and give its answer in one return statement.
bool ReplyHead::malformed(std::string why) {
    fault_ = std::move(why);
    return false;
}

bool ReplyHead::feed(std::string_view line) {
    if (!fault_.empty()) return false;
    if (complete_) return true;
    const std::string_view text = without_line_end(line);
    if (!in_head_) {
        // libcurl has already refused a status line it cannot read.
        in_head_ = true;
        interim_ = is_interim_status(text);
        has_field_ = false;
        return true;
    }
    if (text.empty()) {
        in_head_ = false;
        // For "HTTP/1.1 100 Continue" and an empty line, complete_ stays false and the next line
        // starts another head; after "HTTP/1.1 200 OK" the empty line sets it.
        complete_ = !interim_;
        return true;
    }
    if (text.front() == ' ' || text.front() == '\t') {
        // A folded continuation of the field before it.
        return has_field_ || malformed("a continuation line before the first header field");
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return malformed("a header line without a colon");
    const std::string_view name = text.substr(0, colon);
    // The name is not trimmed, so a space before the colon, as in "Host : x", makes it malformed.
    if (!is_token(name)) return malformed("a header field name that is not a token");
    has_field_ = true;
    if (is_lower_equal(name, "content-length")) {
        const std::string_view value = trim_blanks(text.substr(colon + 1));
        // Digits only: "+5" and "5, 5" are refused, and so is an empty value, which all_of alone
        // would accept.
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return malformed("a Content-Length that is not a number");
        }
    }
    return true;
}

}  // namespace tolvane::platform
