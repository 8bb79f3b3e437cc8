/*
 * Drives RequestReader the way a session does and checks where it stops: at size limits, at bad
 * framing, or at the end of one request. The feed helper hands over the wire in pieces, calls the
 * head step until the head is complete and then the body step, and drops the bytes each step took.
 * Small builders make lines, heads and chunk lines of exact lengths, so the cases sit right on
 * both sides of a limit. The later tests call the steps directly to see how many bytes each one
 * takes.
 */
#include "app/request_reader.h"
#include "app/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace tolvane::app;
using Step = RequestReader::Step;

namespace {

// Used in failure messages only. The switch has no default, so a compiler that warns about
// unhandled enumerators can point out a new step.
const char* name_of(Step step) {
    switch (step) {
        case Step::more: return "more";
        case Step::head: return "head";
        case Step::complete: return "complete";
        case Step::too_long: return "too_long";
        case Step::bad: return "bad";
    }
    return "?";
}

// Feeds `wire` to `reader` in pieces of `piece` bytes as a session does: the
// bytes not taken stay in front of the next piece.  The head step until the
// head is complete, then the body step; the first step that decides, or
// `more` when the bytes run out first.
Step feed(RequestReader& reader, const std::string& wire, std::size_t piece = 1 << 20) {
    std::string pending;
    bool in_body = false;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        pending += wire.substr(at, piece);
        for (;;) {
            std::size_t taken = 0;
            const Step step = in_body ? reader.read_body(pending, taken) : reader.read_head(pending, taken);
            // What was taken belongs to the reader now; passing it in again would make it read the
            // same bytes twice.
            pending.erase(0, taken);
            // Body bytes came in with the head, so the body step runs on them at once instead of
            // waiting for another piece.
            if (step == Step::head && reader.body_left() && !pending.empty()) {
                in_body = true;
                continue;
            }
            // The head used up the pending bytes, so the body step has to wait for the next piece.
            // If there is none, the result is more.
            if (step == Step::head && reader.body_left()) {
                in_body = true;
                break;
            }
            if (step == Step::more) break;
            // A head with no body to follow is a whole request, hence complete; too_long and bad
            // are passed on from either step.
            return step == Step::head ? Step::complete : step;
        }
    }
    return Step::more;
}

std::string chunked_post(const std::string& chunks) {
    return "POST /set_token HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Each field is only 4 bytes long, so 101 of them make 404 bytes and reach the limit on the number
// of fields long before the one on size.
std::string fields(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "a:\r\n";
    return text;
}

// A chunked head followed by an unended chunk-size line, `total` bytes in all.
std::string head_and_open_chunk_line(std::size_t total) {
    const std::string head = chunked_post("");
    // The 2 stands for the "1;" in front of the filler. The total must be at least the head plus
    // these 2 bytes, or the subtraction wraps around.
    return head + "1;" + std::string(total - head.size() - 2, 'e');
}

// A complete GET head of exactly `total` bytes.
std::string head_of(std::size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nX: ", end = "\r\n\r\n";
    // The total must cover the fixed start and end, as the filler's length is unsigned.
    return start + std::string(total - start.size() - end.size(), 'x') + end;
}

std::string line_of(std::size_t length) {
    // "GET /aaa... HTTP/1.1" of exactly `length` bytes.
    return "GET /" + std::string(length - 14, 'a') + " HTTP/1.1";
}

}  // namespace

TEST(RequestReader, LimitsAndFraming) {
    // The cases also write this size as 1048576 and as the chunk size 100000, which is hexadecimal
    // for the same number, so they hold only while the limit is 1 MiB.
    const std::string mib(k_body_limit, 'b');
    struct Case {
        const char* name;
        std::string wire;
        Step expected;
        // A body of 1 MiB plus its head is longer than the default piece, so even those cases
        // arrive in two parts.
        std::size_t piece = 1 << 20;
    } cases[] = {
        {"line of 8191 bytes", line_of(8191) + "\r\nHost: x\r\n\r\n", Step::complete},
        {"line of 8192 bytes", line_of(8192) + "\r\nHost: x\r\n\r\n", Step::too_long},
        {"8191 bytes of line, no end yet", line_of(8191), Step::more},
        {"8191 bytes of line and CR, no LF yet", line_of(8191) + "\r", Step::more},
        {"8192 bytes of line, no end yet", line_of(8192), Step::too_long},
        {"8192 bytes of line arriving in pieces", line_of(8192), Step::too_long, 1000},
        {"body of 1 MiB", "POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib, Step::complete},
        {"body of 1 MiB + 1", "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + mib + "b", Step::bad},
        {"chunked body of 1 MiB", chunked_post("100000\r\n" + mib + "\r\n0\r\n\r\n"), Step::complete},
        {"chunked body of 1 MiB + 1", chunked_post("100000\r\n" + mib + "\r\n1\r\nb\r\n0\r\n\r\n"), Step::bad},
        {"chunked, gzip", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", Step::bad},
        {"gzip", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Step::bad},
        {"xchunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", Step::bad},
        {"gzip with a length", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab",
         Step::bad},
        {"gzip, chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         Step::complete},
        {"short extensions and trailer", chunked_post("2;a=b\r\nab\r\n0;c\r\nX-T: 1\r\n\r\n"), Step::complete},
        {"endless chunk extension", chunked_post("1;" + std::string(200000, 'a')), Step::bad, 4096},
        {"chunk extensions adding up", chunked_post([] {
             std::string chunks;
             // Each chunk takes 2 + 2000 + 2 bytes of size line and 3 of data, 2007 in all. No
             // single line is long, but 40 of them come to 80,280 bytes, past the 65,536 allowed.
             for (int i = 0; i < 40; ++i) chunks += "1;" + std::string(2000, 'e') + "\r\nz\r\n";
             return chunks + "0\r\n\r\n";
         }()),
         Step::bad, 4096},
        {"endless trailer", chunked_post("1\r\nz\r\n0\r\nX-T: " + std::string(200000, 't')), Step::bad, 4096},
        {"100 header fields", "GET / HTTP/1.1\r\n" + fields(100) + "\r\n", Step::complete},
        {"101 header fields", "GET / HTTP/1.1\r\n" + fields(101) + "\r\n", Step::bad},
        {"101 header fields, the head not ended yet", "GET / HTTP/1.1\r\n" + fields(101), Step::bad, 7},
        {"101 fields after a request line too long", line_of(9000) + "\r\n" + fields(101), Step::too_long},
        {"100 trailer fields", chunked_post("1\r\nz\r\n0\r\n" + fields(100) + "\r\n"), Step::complete},
        {"101 trailer fields", chunked_post("1\r\nz\r\n0\r\n" + fields(101) + "\r\n"), Step::bad},
        {"lines ended by bare LF, refused once the head has ended", "GET / HTTP/1.1\nHost: x\n\n", Step::bad},
        {"complete head of 65,536 bytes", head_of(k_header_limit), Step::complete},
        {"complete head of 65,536 bytes in pieces", head_of(k_header_limit), Step::complete, 4096},
        {"complete head of 65,537 bytes", head_of(k_header_limit + 1), Step::bad},
        {"head and open chunk line of 65,535 bytes", head_and_open_chunk_line(k_header_limit - 1), Step::more},
        {"head and open chunk line of 65,536 bytes", head_and_open_chunk_line(k_header_limit), Step::bad},
        {"headers arriving in parts past the limit", "GET / HTTP/1.1\r\n" + [] {
             std::string fields;
             // There are exactly 100 fields, which the count allows, so the size must be what
             // refuses them: about 1009 bytes each, over 100,000 in all. The first piece of 40,000
             // bytes is within the limit and the second crosses it.
             for (int i = 0; i < 100; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
             return fields + "\r\n";
         }(),
         Step::bad, 40000},
    };
    for (const auto& c : cases) {
        RequestReader reader;
        const Step step = feed(reader, c.wire, c.piece);
        EXPECT_EQ(step, c.expected) << c.name << ": got " << name_of(step);
    }
}

TEST(RequestReader, HeadIsTakenWithoutItsBody) {
    RequestReader reader;
    const std::string wire = "POST /set_token HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    std::size_t taken = 0;
    ASSERT_EQ(reader.read_head(wire, taken), Step::head);
    // The head step stops at the blank line, even though the whole body is already there.
    EXPECT_EQ(wire.substr(taken), "hello");
    EXPECT_TRUE(reader.body_left());
    EXPECT_EQ(reader.announced_length(), 5u);
    EXPECT_EQ(reader.message().body(), "");
    std::size_t body_taken = 0;
    // The body step counts from the start of the text it is given, not from the start of the
    // request, hence 5.
    EXPECT_EQ(reader.read_body(wire.substr(taken), body_taken), Step::complete);
    EXPECT_EQ(body_taken, 5u);
    EXPECT_EQ(reader.message().body(), "hello");
}

TEST(RequestReader, PipelinedRequestStaysForTheNext) {
    RequestReader reader;
    const std::string wire = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    std::size_t taken = 0;
    ASSERT_EQ(reader.read_head(wire, taken), Step::head);
    EXPECT_FALSE(reader.body_left());
    // A caller must keep these bytes and give them to the reader of the next request.
    EXPECT_EQ(wire.substr(taken), "GET /b HTTP/1.1\r\n\r\n");
}

TEST(RequestReader, AccessLineBeforeAndAfterTheParserTookIt) {
    RequestReader reader;
    const std::string partial = line_of(9000);
    std::size_t taken = 0;
    ASSERT_EQ(reader.read_head(partial, taken), Step::too_long);
    // The line never ended within the limit, so the access line is cut to the limit's length.
    EXPECT_EQ(reader.line(partial), partial.substr(0, k_request_line_limit));

    RequestReader parsed;
    // The request line is complete, but the field after it runs past the header limit without an
    // end. The head is refused, yet the line must still be available, given only the bytes left
    // over after taken.
    const std::string wire = "GET /x?y=1 HTTP/1.0\r\nX: " + std::string(70000, 'x');
    EXPECT_EQ(parsed.read_head(wire, taken), Step::bad);
    EXPECT_EQ(parsed.line(wire.substr(taken)), "GET /x?y=1 HTTP/1.0");
}
