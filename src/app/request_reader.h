#pragma once
// Takes one request off the bytes a connection has received, in two steps:
// the head, so that the request can be refused before its body is read, and
// then the body.  No I/O happens here; the session feeds it what the socket
// gave, and the request fuzzer feeds it the same way.
//
// Besides the parser's own checks it keeps what a client can make the agent
// hold small: the request line, the header fields, every chunk-size line
// (with its extensions) and the trailer section share the one head limit,
// counted over the whole request rather than per read, so neither slow
// trickling nor endless chunk extensions get past it.  The header fields
// and the trailer fields are also counted: a head of many tiny fields costs
// far more to parse and keep than its bytes, so its lines are counted
// before the parser sees them.
#include "app/request_parse.h"

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

class RequestReader {
public:
    enum class Step {
        more,      // nothing decided yet: feed more bytes
        head,      // the head is complete (read_head only)
        complete,  // the whole request has been read
        too_long,  // the request line is k_request_line_limit bytes or more: the bare 414
        bad,       // the request cannot be taken: the bare 400
    };

    RequestReader();

    // `bytes` are all received bytes not taken yet; `taken` is set to how
    // many of them this call used (the caller drops those).  Bytes after the
    // head are left for read_body, bytes after the request for the next one.
    Step read_head(std::string_view bytes, std::size_t& taken);
    Step read_body(std::string_view bytes, std::size_t& taken);

    // After read_head gave `head`: whether a body is still to be read.
    bool body_left() const { return !parser_.is_done(); }
    // After read_head gave `head`: the body's length as announced; nullopt
    // for a chunked body.
    std::optional<std::size_t> announced_length() const {
        const auto length = parser_.content_length();
        if (!length) return std::nullopt;
        return static_cast<std::size_t>(*length);
    }

    RequestMessage& message() { return parser_.get(); }
    const RequestMessage& message() const { return parser_.get(); }

    // The request line for the access line.  Before the parser has taken
    // the line it is the start of `bytes` up to the line end, at most
    // k_request_line_limit characters.
    std::string line(std::string_view bytes) const;

private:
    bool got_line() const { return !parser_.get().target().empty(); }
    bool line_over_limit(std::string_view bytes) const;
    // The step a parser error or the framing count decides (`left`: bytes
    // the parser did not take); nullopt when the parser went on fine.
    std::optional<Step> framing_refused(const boost::beast::error_code& ec, std::size_t left) const;
    // Counts the head's lines in `bytes` (the same start on every call
    // until the head is taken); false once there are too many fields.
    bool head_lines_within_limit(std::string_view bytes);
    std::size_t field_count() const;

    RequestParser parser_;
    // Bytes taken so far that are not body: head, chunk-size lines, trailers.
    std::size_t framing_ = 0;
    // The line count of the head so far: where the scan stopped, where the
    // current line began, and the lines ended before it.
    std::size_t scanned_ = 0;
    std::size_t line_start_ = 0;
    std::size_t head_lines_ = 0;
    bool head_ended_ = false;
    // Fields of the parsed head; those beyond are trailers.
    std::size_t head_fields_ = 0;
};

}  // namespace tolvane::app
