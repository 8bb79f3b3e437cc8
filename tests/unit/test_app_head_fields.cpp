/*
 * Holds the request head reader to two yardsticks: a table of heads with the fields they must
 * yield, and the Beast parser itself, run over 20,000 generated heads. The generator mixes
 * well-formed and broken pieces, the parser gives its verdict on the whole text, and RequestReader
 * must then match it in fields, framing and connection, or refuse. A separate exhaustive check
 * compares has_control with a plain byte test. One random source is passed by reference through
 * the generator's helpers, so an added or removed draw changes the heads after it.
 */
#include "app/head_fields.h"
#include "app/request_parse.h"
#include "app/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tolvane::app;
using Step = RequestReader::Step;

namespace {

// The parameter is unsigned because obs-text such as 0x80 would be negative in a signed char and
// so count as below 0x20. HT is the one byte under 0x20 that a value may hold.
bool byte_is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies names and values in the message's own order and with the case of names kept, so comparing
// two results also compares order and spelling.
Fields fields_of(const RequestMessage& message) {
    Fields fields;
    for (const auto& field : message) fields.emplace_back(field.name_string(), field.value());
    return fields;
}

// What the parser alone makes of `wire` when given all of it at once.
struct Parsed {
    boost::beast::error_code ec;
    std::size_t taken = 0;
    RequestParser parser;
};

// Eager parsing is not turned on here, so put stops after the head even when body bytes follow,
// and taken is the length of the head alone. The limits are set first because they have to be in
// place while put reads.
void parse_alone(const std::string& wire, Parsed& parsed) {
    apply_limits(parsed.parser);
    parsed.taken = parsed.parser.put(boost::asio::const_buffer(wire.data(), wire.size()), parsed.ec);
}

// The list must not be empty: size() - 1 would wrap around and the index would fall outside it.
std::string pick(std::mt19937& random, const std::vector<std::string>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

bool one_in(std::mt19937& random, int n) { return std::uniform_int_distribution<int>(1, n)(random) == 1; }

std::string random_value(std::mt19937& random) {
    static const std::string alphabet = std::string("aZ9 ,;=\t\"") + "\x80\x9b\xe2\xff";
    // NUL is added apart from the others because a string built from a plain literal ends at its
    // first NUL.
    static const std::string controls = std::string("\x01\x1f\x7f\r\n", 5) + std::string(1, '\0');
    const std::size_t length = one_in(random, 100) ? 5000 : std::uniform_int_distribution<std::size_t>(0, 24)(random);
    std::string value;
    for (std::size_t i = 0; i < length; ++i) {
        // The odds are per byte: a value of 12 bytes gets a control about four times in a hundred.
        // Much higher odds would leave few heads accepted, and the test at the end counts both
        // kinds.
        const std::string& from = one_in(random, 300) ? controls : alphabet;
        value += from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    }
    return value;
}

// A head built from pieces the parser takes and pieces it refuses: framing
// fields with good and bad values, folded lines, bare line feeds, controls,
// bad names, obs-text.
std::string random_head(std::mt19937& random) {
    // One request line in ten is broken: a doubled space, a trailing space, a character no method
    // may hold, or nothing at all.
    std::string head = one_in(random, 10) ? pick(random, {"GET  / HTTP/1.1", "GET / HTTP/1.1 ", "G(T / HTTP/1.1", ""})
                                          : pick(random, {"GET / HTTP/1.1", "POST /set_token HTTP/1.1",
                                                          "GET /x?y=%41 HTTP/1.0", "HEAD /heartbeat HTTP/1.1"});
    head += one_in(random, 30) ? "\n" : "\r\n";
    const int count = std::uniform_int_distribution<int>(0, 10)(random);
    for (int i = 0; i < count; ++i) {
        const bool framing = one_in(random, 3);
        // About one name in 25 is bad. The framing flag is drawn before that, so a bad name can
        // still come with a framing value. The last of the ordinary names is all punctuation, yet
        // a legal token.
        const std::string name =
            one_in(random, 25) ? pick(random, {"", "X A", "X\x80", "X(", " X", "X\t", "X\r"})
            : framing ? pick(random, {"Content-Length", "content-length", "Transfer-Encoding", "Connection",
                                      "Proxy-Connection", "Upgrade"})
                      : pick(random, {"Host", "X-A", "x-a", "QZ-AUTH-TIME", "Accept", "!#$%&'*+-.^_`|~"});
        std::string value = random_value(random);
        // Three framing fields in four take a value from this list, which has repeated lengths, a
        // sign, a number too big for 64 bits and codings in either order; the fourth keeps its
        // random text.
        if (framing && !one_in(random, 4)) {
            value = pick(random, {"5", "0", "05", "-1", "5, 5", "99999999999999999999", "chunked", "gzip, chunked",
                                  "chunked, gzip", "close", "keep-alive", "Upgrade", "close, ,", "a b", ",",
                                  "websocket", "chunked\x80", "\x80, chunked", "gzip \xff, chunked", "close\x9b",
                                  "5\x80", "keep-alive, \x80"});
        }
        head += name + (one_in(random, 40) ? "" : ":") + pick(random, {"", " ", "\t", "  \t"}) + value;
        // Each pass has one chance in six, so five fields in six get no folded line and one in 36
        // gets two or more. A third of the folded lines hold blanks only.
        while (one_in(random, 6)) {
            head += one_in(random, 20) ? "\n" : "\r\n";
            head += pick(random, {" ", "\t", " \t "}) + (one_in(random, 3) ? std::string() : random_value(random));
        }
        head += one_in(random, 40) ? "\n" : "\r\n";
    }
    head += one_in(random, 40) ? "\n" : "\r\n";
    return head;
}

}  // namespace

TEST(HeadFields, ControlsFoundEightBytesAtATime) {
    // Every byte at every place of a word and of the tail, among letters,
    // obs-text and tabs.
    for (int background : {0x61, 0x80, 0x09, 0xff}) {  // a, obs-text, HT
        // Lengths 1 to 7 are all tail, 8 to 15 hold one full word, and 16 to 19 hold two with up
        // to three bytes over.
        for (std::size_t length = 1; length <= 19; ++length) {
            for (std::size_t place = 0; place < length; ++place) {
                for (int byte = 0; byte < 256; ++byte) {
                    std::string text(length, static_cast<char>(background));
                    text[place] = static_cast<char>(byte);
                    // There are 4 x 190 x 256 = 194,560 checks, so the first mismatch ends the
                    // test instead of flooding the output.
                    ASSERT_EQ(has_control(text), byte_is_control(static_cast<unsigned char>(byte)))
                        << "byte " << byte << " at " << place << " of " << length << " over " << background;
                }
            }
        }
    }
    EXPECT_FALSE(has_control(""));
}

// The length cases count the joined value, space included: 2047 + 1 + 2048 = 4096 bytes pass and
// 2048 + 1 + 2048 = 4097 do not. A first part of 4097 bytes is refused as soon as a fold follows
// it.
TEST(HeadFields, ValuesAsTheParserGivesThem) {
    struct Case {
        const char* name;
        std::string fields;
        Fields expected;  // empty: refused
    } cases[] = {
        {"blanks around a value trimmed", "A: \t x y \t\r\n", {{"A", "x y"}}},
        {"empty value", "A:\r\n", {{"A", ""}}},
        {"obs-text kept", "A: \x80\xff\r\n", {{"A", "\x80\xff"}}},
        {"folded lines joined with a space", "A: x\r\n  y \r\n\tz\r\n", {{"A", "x y z"}}},
        {"empty first part gives way to the next", "A:\r\n  \r\n y\r\n", {{"A", "y"}}},
        {"blank folded line adds nothing", "A: x\r\n \r\n y\r\nB: 1\r\n", {{"A", "x y"}, {"B", "1"}}},
        {"order kept, duplicates together", "A: 1\r\nB: 2\r\nA: 3\r\n", {{"A", "1"}, {"A", "3"}, {"B", "2"}}},
        {"obs-text where the parser reads a value, kept as received", "Upgrade: a\x80\xff b\r\n",
         {{"Upgrade", "a\x80\xff b"}}},
        {"obs-text in a connection token", "Connection: close\x80\r\n", {}},
        {"obs-text in a length", "Content-Length: 5\x80\r\n", {}},
        {"bare line feed", "A: x\nB: y\r\n", {}},
        {"control in a value", "A: x\x01y\r\n", {}},
        {"control in a folded line", "A: x\r\n y\x7f\r\n", {}},
        {"bare carriage return", "A: x\ry\r\n", {}},
        {"blank before the colon", "A : x\r\n", {}},
        {"empty name", ": x\r\n", {}},
        {"no colon", "A x\r\n", {}},
        {"first field folded", " A: x\r\n", {}},
        {"folded value of 4096 bytes", "A: " + std::string(2047, 'x') + "\r\n " + std::string(2048, 'y') + "\r\n",
         {{"A", std::string(2047, 'x') + " " + std::string(2048, 'y')}}},
        {"folded value of 4097 bytes", "A: " + std::string(2048, 'x') + "\r\n " + std::string(2048, 'y') + "\r\n", {}},
        {"long first part, then a fold", "A: " + std::string(4097, 'x') + "\r\n y\r\n", {}},
    };
    for (const auto& c : cases) {
        const std::string head = "GET / HTTP/1.1\r\n" + c.fields + "\r\n";
        RequestReader reader;
        std::size_t taken = 0;
        const Step step = reader.read_head(head, taken);
        // An empty list means refusal, so this table cannot state an accepted head that has no
        // fields.
        if (c.expected.empty()) {
            EXPECT_EQ(step, Step::bad) << c.name;
        } else {
            ASSERT_EQ(step, Step::head) << c.name;
            EXPECT_EQ(fields_of(reader.message()), c.expected) << c.name;
            EXPECT_EQ(taken, head.size()) << c.name;
        }
    }
}

// The reader must decide every head as the parser does when given the whole
// of it: the same fields in the same order, the same request line, framing
// and connection, and a refusal where the parser refuses.  A head the
// parser waits on because a line ended in a bare LF (it looks for CRLF CRLF)
// the reader refuses at once; the parser refuses it once the end it waits
// for comes (and, for a request line, the eight bytes of its version).
TEST(HeadFields, SameDecisionsAsTheParserGivenTheWholeHead) {
    // The fixed seed repeats the same heads on each run of one build, so a round number from a
    // failure can be found again. Another standard library may draw different heads, as the
    // distributions' algorithm is left to it.
    std::mt19937 random(20261218);
    int heads = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        // The extra bytes show that neither side counts anything past the head as taken.
        const std::string wire = random_head(random) + "BODY";
        Parsed alone;
        parse_alone(wire, alone);
        RequestReader reader;
        std::size_t taken = 0;
        const Step step = reader.read_head(wire, taken);
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << testing::PrintToString(wire.substr(0, 300)));
        if (alone.ec == boost::beast::http::error::need_more) {
            Parsed ended;
            std::string ended_wire = wire;
            // Eight times CRLF CRLF adds 32 bytes after the BODY text, enough for both waits
            // described above.
            for (int i = 0; i < 8; ++i) ended_wire += "\r\n\r\n";
            parse_alone(ended_wire, ended);
            EXPECT_TRUE(ended.ec && ended.ec != boost::beast::http::error::need_more);
            EXPECT_EQ(step, Step::bad);
            ++refused;
            continue;
        }
        const auto& message = alone.parser.get();
        // The one case where the reader is stricter: the parser may accept a Transfer-Encoding yet
        // leave chunked() false, and the reader must refuse such a head.
        const bool framing_refused = !alone.ec && message.count(boost::beast::http::field::transfer_encoding) > 0 &&
                                     !alone.parser.chunked();
        if (alone.ec || framing_refused) {
            EXPECT_EQ(step, Step::bad) << alone.ec.message();
            ++refused;
            continue;
        }
        ASSERT_EQ(step, Step::head);
        ++heads;
        EXPECT_EQ(taken, alone.taken);
        EXPECT_EQ(fields_of(reader.message()), fields_of(message));
        EXPECT_EQ(reader.message().method_string(), message.method_string());
        EXPECT_EQ(reader.message().target(), message.target());
        EXPECT_EQ(reader.message().version(), message.version());
        EXPECT_EQ(reader.message().keep_alive(), message.keep_alive());
        // The parser stopped after the head, so it is done only when no body is due, as with
        // Content-Length: 0.
        EXPECT_EQ(reader.body_left(), !alone.parser.is_done());
        const auto announced = alone.parser.content_length();
        EXPECT_EQ(reader.announced_length(),
                  announced ? std::optional<std::size_t>(static_cast<std::size_t>(*announced)) : std::nullopt);
    }
    // The generator must reach both sides.
    EXPECT_GT(heads, 4000);
    EXPECT_GT(refused, 3000);
}
