// The reader's head against the parser given the whole head: the two must
// agree on every head, field for field.  The reader splits the field lines
// itself and hands the parser only some of them, so this is where a
// difference in the two readings of a field line would show.
#include "app/limits.h"
#include "app/request_parse.h"
#include "app/request_reader.h"
#include "fuzz_support.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = boost::beast::http;
using namespace tolvane;
using Step = app::RequestReader::Step;

std::vector<std::pair<std::string, std::string>> fields_of(const app::RequestMessage& message) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : message) fields.emplace_back(field.name_string(), field.value());
    return fields;
}

struct Alone {
    boost::beast::error_code ec;
    std::size_t taken = 0;
    app::RequestParser parser;
    explicit Alone(const std::string& wire) {
        app::apply_limits(parser);
        taken = parser.put(boost::asio::const_buffer(wire.data(), wire.size()), ec);
    }
};

// The head's lines before its empty line, as the reader counts them.
std::size_t head_lines(std::string_view wire) {
    std::size_t lines = 0, start = 0;
    for (std::size_t end; (end = wire.find('\n', start)) != std::string_view::npos; start = end + 1) {
        const std::size_t length = end - start - (end > start && wire[end - 1] == '\r');
        if (length == 0) break;
        ++lines;
    }
    return lines;
}

void check(bool agreed) {
    if (!agreed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string wire(fuzz::text_of(data, size));
    app::RequestReader reader;
    std::size_t taken = 0;
    const Step step = reader.read_head(wire, taken);
    // Only a head the reader has seen end is compared; one over the line
    // limit is the server's 414 before either reading.
    if (step == Step::more || step == Step::too_long) return 0;
    // The reader's own limit on field lines, which the parser does not have.
    if (head_lines(wire) > 1 + app::k_max_header_fields) return 0;
    Alone alone(wire);
    if (alone.ec == http::error::need_more) {
        // A line ended by a bare LF: the parser waits for CRLF CRLF (and
        // the version's eight bytes) and then refuses the head; the reader
        // refuses it at once.
        std::string ended_wire = wire;
        for (int i = 0; i < 8; ++i) ended_wire += "\r\n\r\n";
        Alone ended(ended_wire);
        check(step == Step::bad && ended.ec && ended.ec != http::error::need_more);
        return 0;
    }
    const auto& message = alone.parser.get();
    const bool bad_framing = !alone.ec && message.count(http::field::transfer_encoding) > 0 && !alone.parser.chunked();
    if (alone.ec || bad_framing) {
        check(step == Step::bad);
        return 0;
    }
    check(step == Step::head);
    check(taken == alone.taken);
    check(fields_of(reader.message()) == fields_of(message));
    check(reader.message().method_string() == message.method_string());
    check(reader.message().target() == message.target());
    check(reader.message().version() == message.version());
    check(reader.message().keep_alive() == message.keep_alive());
    check(reader.body_left() == !alone.parser.is_done());
    return 0;
}
