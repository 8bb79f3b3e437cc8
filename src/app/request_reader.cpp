#include "app/request_reader.h"

#include "app/head_fields.h"
#include "app/limits.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tolvane::app {
namespace {

namespace http = boost::beast::http;

boost::asio::const_buffer buffer_of(std::string_view bytes) { return {bytes.data(), bytes.size()}; }

std::size_t line_length(const RequestMessage& message) {
    return message.method_string().size() + 1 + message.target().size() + std::string_view(" HTTP/1.1").size();
}

// Before the line end has arrived: k_request_line_limit bytes already make
// the line too long, whatever follows.
bool line_too_long(std::string_view bytes) {
    const std::string_view start = bytes.substr(0, k_request_line_limit);
    return start.size() == k_request_line_limit && start.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

RequestReader::RequestReader() { apply_limits(parser_); }

RequestReader::Step RequestReader::read_head(std::string_view bytes, std::size_t& taken) {
    taken = 0;
    // The head is taken apart once it has ended, so that it is scanned once
    // rather than again with every piece that arrives.
    const bool fields_within_limit = head_lines_within_limit(bytes);
    if (!fields_within_limit || !head_ended_) {
        if (line_over_limit(bytes)) return Step::too_long;
        if (!fields_within_limit || bytes.size() >= k_header_limit) return Step::bad;
        return Step::more;
    }
    const std::string_view head = bytes.substr(0, line_start_);
    SplitHead split;
    if (!split_head(head, split)) return line_over_limit(bytes) ? Step::too_long : Step::bad;
    // The parser reads the request line and the fields it acts on; the
    // fields as split here then take the place of those it stored, so that
    // the message holds every field in the order received.
    boost::beast::error_code ec;
    const std::size_t parsed = parser_.put(buffer_of(split.for_parser), ec);
    if (line_over_limit(bytes)) return Step::too_long;
    if (ec || parsed != split.for_parser.size() || head.size() > k_header_limit) return Step::bad;
    taken = head.size();
    framing_ += taken;
    message().clear();
    for (const HeadField& field : split.fields) message().insert(field.known, field.name, field.value);
    // The parser takes a Transfer-Encoding whose last coding is not chunked
    // as no body at all; the bytes of that body would then be read as the
    // next request.
    if (message().count(http::field::transfer_encoding) > 0 && !parser_.chunked()) return Step::bad;
    head_fields_ = field_count();
    return Step::head;
}

RequestReader::Step RequestReader::read_body(std::string_view bytes, std::size_t& taken) {
    parser_.eager(true);
    const std::size_t body_before = message().body().size();
    boost::beast::error_code ec;
    taken = parser_.put(buffer_of(bytes), ec);
    framing_ += taken - (message().body().size() - body_before);
    if (const auto refused = framing_refused(ec, bytes.size() - taken)) return *refused;
    if (!parser_.is_done()) return Step::more;
    // The parser adds the trailer fields to the head's; the framing limit
    // kept them from costing more than their bytes meanwhile.
    return field_count() > head_fields_ + k_max_trailer_fields ? Step::bad : Step::complete;
}

bool RequestReader::head_lines_within_limit(std::string_view bytes) {
    while (!head_ended_ && scanned_ < bytes.size()) {
        const void* found = std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_);
        if (found == nullptr) {
            scanned_ = bytes.size();
            break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        std::string_view line = bytes.substr(line_start_, end - line_start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        scanned_ = line_start_ = end + 1;
        // The empty line ends the head (a leading one the parser refuses).
        if (line.empty()) head_ended_ = true;
        // The request line and at most k_max_header_fields field lines.
        else if (++head_lines_ > 1 + k_max_header_fields) return false;
    }
    return true;
}

std::size_t RequestReader::field_count() const {
    return static_cast<std::size_t>(std::distance(message().begin(), message().end()));
}

std::optional<RequestReader::Step> RequestReader::framing_refused(const boost::beast::error_code& ec,
                                                                  std::size_t left) const {
    // Bytes the parser left waiting for more count too: a line that never
    // ends must not grow past the limit either.
    if (ec == http::error::need_more) return framing_ + left >= k_header_limit ? Step::bad : Step::more;
    if (ec || framing_ > k_header_limit) return Step::bad;
    return std::nullopt;
}

std::string RequestReader::line(std::string_view bytes) const {
    if (got_line()) return request_line(message());
    std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) end = bytes.find('\n');
    return std::string(bytes.substr(0, std::min<std::size_t>(end, k_request_line_limit)));
}

bool RequestReader::line_over_limit(std::string_view bytes) const {
    return got_line() ? line_length(message()) >= k_request_line_limit : line_too_long(bytes);
}

}  // namespace tolvane::app
