#pragma once
// A complete request head taken apart for the HTTP parser.  The parser tests
// each byte of a field value on its own, and bytes 0x80 and above (legal in
// a value) take its slow branch every time: 64 KiB of them cost the agent
// several times a head of letters.  Here the field lines are split with
// memchr and each value is checked eight bytes at a time, by the parser's
// own rules; the parser is then given only the request line and the fields
// it acts on (the body's framing, the connection's fate), each on one line,
// and the fields found here replace what it stored.
#include <boost/beast/http/field.hpp>

#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

struct HeadField {
    boost::beast::http::field known;  // unknown for a name the parser has no constant for
    std::string_view name;
    std::string_view value;  // as the parser gives it: trimmed, folded lines joined
};

struct SplitHead {
    // The request line, the fields the parser acts on (each on one line, as
    // it would have joined it) and the empty line.
    std::string for_parser;
    // Every field in the order received.
    std::vector<HeadField> fields;
    // Where the values joined from folded lines live (rare: a list, which
    // costs nothing while empty).
    std::list<std::string> folded;
};

// `head`: a complete head, up to and including its empty line, each line
// ended by "\n".  False when the parser would refuse its field lines (a
// line not ended by CRLF, a bad name, a control character in a value, a
// folded value over the parser's limit); the request line is left to the
// parser.  `split`'s views point into `head` and into `split.folded`.
bool split_head(std::string_view head, SplitHead& split);

// Whether `text` holds a byte below 0x20 other than HT, or 0x7f.
bool has_control(std::string_view text);

}  // namespace tolvane::app
