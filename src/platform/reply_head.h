#pragma once
// Follows the head of an HTTP reply line by line, as the HTTP client receives
// it, and judges what libcurl lets pass: a field line without a colon or
// with a name that is not a token, a Content-Length that is not a number,
// and a head that ends before its empty line because the peer closed the
// connection.
#include <string>
#include <string_view>

namespace tolvane::platform {

class ReplyHead {
public:
    // One line as received, with its line end.  False once the head is
    // malformed; fault() then says how.  Lines after the final head (the
    // trailer of a chunked body) are not judged.
    bool feed(std::string_view line);

    // The empty line that ends the final head (not a 1xx one) has arrived.
    bool complete() const { return complete_; }
    const std::string& fault() const { return fault_; }

private:
    bool malformed(std::string why);

    bool in_head_ = false;  // a status line has begun a head that has not ended
    bool interim_ = false;  // that head belongs to a 1xx reply
    bool has_field_ = false;
    bool complete_ = false;
    std::string fault_;
};

}  // namespace tolvane::platform
