#include "app/head_fields.h"

#include "platform/text_fields.h"

#include <boost/beast/http/field.hpp>

#include <array>
#include <cstdint>
#include <cstring>

namespace tolvane::app {
namespace {

namespace http = boost::beast::http;

// The parser joins a folded value in a buffer of this size.
constexpr std::size_t k_folded_limit = 4096;

constexpr std::array<bool, 256> make_token_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> k_token = make_token_table();

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!k_token[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The fields whose values decide how the parser reads the rest: the body's
// framing and whether the connection stays open.
bool parser_acts_on(http::field known) {
    switch (known) {
        case http::field::connection:
        case http::field::proxy_connection:
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::upgrade:
            return true;
        default:
            return false;
    }
}

constexpr std::uint64_t every_byte(unsigned char byte) { return 0x0101010101010101ULL * byte; }

// A byte's top bit for each byte of `word` that is zero.  Exact per byte:
// the top bits are cleared before the addition, so no carry crosses bytes.
std::uint64_t zero_bytes(std::uint64_t word) {
    const std::uint64_t low = every_byte(0x7f);
    return ~(((word & low) + low) | word) & every_byte(0x80);
}

// The same for the bytes of `word` below 0x20.
std::uint64_t bytes_below_space(std::uint64_t word) {
    return ~((word & every_byte(0x7f)) + every_byte(0x60)) & ~word & every_byte(0x80);
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The next line of `head` from `at`, without its CRLF, and `at` moved past
// it; false for a line not ended by CRLF.
bool next_line(std::string_view head, std::size_t& at, std::string_view& line) {
    const void* found = std::memchr(head.data() + at, '\n', head.size() - at);
    if (found == nullptr) return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - head.data());
    if (end == at || head[end - 1] != '\r') return false;
    line = head.substr(at, end - 1 - at);
    at = end + 1;
    return true;
}

}  // namespace

bool has_control(std::string_view text) {
    const char* data = text.data();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        const std::uint64_t found = (bytes_below_space(word) & ~zero_bytes(word ^ every_byte('\t'))) |
                                    zero_bytes(word ^ every_byte(0x7f));
        if (found != 0) return true;
    }
    for (; at < text.size(); ++at) {
        if (is_control(static_cast<unsigned char>(data[at]))) return true;
    }
    return false;
}

namespace {

// Takes the lines after a field's first that continue its value (they begin
// with a blank) and leaves `line` at the next line that does not.  The
// parser joins their non-empty parts with a space, an empty first part
// giving way to the next; false where it would refuse them.
bool take_folded_lines(std::string_view head, std::size_t& at, std::string_view& line, std::string_view& value,
                       std::list<std::string>& folded) {
    std::string* joined = nullptr;
    for (;;) {
        if (!next_line(head, at, line)) return false;
        if (line.empty() || !is_blank(line.front())) break;
        if (has_control(line)) return false;
        const std::string_view part = platform::trim_blanks(line);
        if (part.empty()) continue;
        if (value.empty() && joined == nullptr) {
            value = part;
            continue;
        }
        if (joined == nullptr) {
            if (value.size() > k_folded_limit) return false;
            joined = &folded.emplace_back(value);
        }
        if (joined->size() + 1 + part.size() > k_folded_limit) return false;
        *joined += ' ';
        *joined += part;
    }
    if (joined != nullptr) value = *joined;
    return true;
}

// Where the first byte 0x80 or above is in `text`, eight bytes at a time;
// npos when there is none.
std::size_t first_high_byte(std::string_view text) {
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        if ((word & every_byte(0x80)) != 0) break;
    }
    for (; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) >= 0x80) return at;
    }
    return std::string_view::npos;
}

// A field the parser acts on, as one line with the value it would have
// joined.  It reads these values as a number or a list of tokens (or not at
// all, for Upgrade), and a list ends at the first character that is neither
// a token's, a blank nor a comma: a byte 0x80 or above is such a character,
// as "@" is.  Its line loop, though, takes a slow branch for every such
// byte, so it is given the value up to the first of them, with "@" for it.
void append_for_parser(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    const std::size_t high = first_high_byte(value);
    out.append(value.substr(0, high));
    if (high != std::string_view::npos) out += '@';
    out += "\r\n";
}

}  // namespace

bool split_head(std::string_view head, SplitHead& split) {
    std::size_t at = 0;
    std::string_view line;
    if (!next_line(head, at, line)) return false;
    split.for_parser.assign(head.data(), at);
    split.fields.reserve(16);
    if (!next_line(head, at, line)) return false;
    while (!line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (has_control(value)) return false;
        value = platform::trim_blanks(value);
        if (!take_folded_lines(head, at, line, value, split.folded)) return false;
        const http::field known = http::string_to_field(name);
        if (parser_acts_on(known)) append_for_parser(split.for_parser, name, value);
        split.fields.push_back({known, name, value});
    }
    split.for_parser += "\r\n";
    return true;
}

}  // namespace tolvane::app
