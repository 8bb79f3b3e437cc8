/*
 * Appends the head of an answer to a buffer the caller owns, straight as text. The status line
 * comes first, then the fields, then the blank line that ends the head. Nothing already in the
 * buffer is cleared, and the body is left to the caller, who passes only its length.
 */
#include "app/response_head.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace tolvane::app {
namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

// Beast keeps field values without surrounding blanks.
std::string_view trimmed(std::string_view value) {
    const char* blanks = " \t";
    // A value of blanks alone has no first character to keep and comes back empty.
    std::size_t begin = value.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return value.substr(begin, value.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

void append_response_head(std::string& out, const Response& answer, unsigned version, bool keep_alive,
                          std::size_t content_length, std::string_view date) {
    namespace http = boost::beast::http;
    out += "HTTP/";
    // Version 11 gives "1.1": the tens are the major number, the units the minor.
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    const unsigned code = static_cast<unsigned>(answer.status);
    // Always three digits, taken one by one: 404 gives '4', '0', '4'.
    out += static_cast<char>('0' + code / 100 % 10);
    out += static_cast<char>('0' + code / 10 % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";

    append_field(out, "Date", date);
    append_field(out, "Content-Type", trimmed(answer.content_type));
    for (const auto& [name, value] : answer.headers) append_field(out, name, trimmed(value));
    // HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 closes it.
    if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
    if (version < 11 && keep_alive) append_field(out, "Connection", "keep-alive");
    // A 64-bit length has at most 20 digits, so 24 characters suffice. to_chars writes no
    // terminator, hence the length from end - number.
    char number[24];
    char* end = std::to_chars(number, number + sizeof number, content_length).ptr;
    append_field(out, "Content-Length", std::string_view(number, end - number));
    out += "\r\n";
}

}  // namespace tolvane::app
