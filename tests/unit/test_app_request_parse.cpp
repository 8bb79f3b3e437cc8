/*
 * Checks the two conversions around a handler: a parsed Beast message into a Request, and a
 * Response into the message Beast writes out. Requests start as wire text run through the parser
 * with the server's limits set, and answers are compared as the text the serializer makes of them,
 * so the tests see what a client would send and receive.
 */
#include "app/request_parse.h"
#include "app/limits.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace tolvane::app;

namespace {

// The message the server's parser makes of `wire`.
RequestMessage parse(const std::string& wire) {
    RequestParser parser;
    apply_limits(parser);
    // Without eager parsing put would stop after the head, and is_done() would be false for a
    // request with a body.
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(wire), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    return parser.release();
}

std::string wire_of(const ResponseMessage& message) {
    std::ostringstream out;
    out << message;
    return out.str();
}

}  // namespace

// Only the path is decoded: %5F becomes _ and %2F becomes a slash like any other, while the query
// keeps its %2E and its plus sign.
TEST(RequestParse, PathIsDecodedQueryKeptRawHeadersKept) {
    auto message = parse(
        "POST /set%5Ftoken/a%2Fb?domain=a%2Eb&x=1+2 HTTP/1.1\r\nB: 2\r\nA: 1\r\nb: 3\r\nContent-Length: 3\r\n\r\nxyz");
    Request r = to_request(message, "10.0.0.7");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/set%5Ftoken/a%2Fb?domain=a%2Eb&x=1+2");
    EXPECT_EQ(r.path, "/set_token/a/b");
    EXPECT_EQ(r.query, "domain=a%2Eb&x=1+2");
    EXPECT_EQ(r.body, "xyz");
    EXPECT_EQ(r.peer_ip, "10.0.0.7");
    ASSERT_EQ(r.headers.size(), 4u);
    // Beast keeps fields of one name together, in the order received.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"B", "2"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"b", "3"}));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"A", "1"}));
    // Lookup ignores case and joins the values of B and b with a comma.
    EXPECT_EQ(r.header("b"), "2,3");
    EXPECT_EQ(request_line(message), "POST /set%5Ftoken/a%2Fb?domain=a%2Eb&x=1+2 HTTP/1.1");
}

TEST(RequestParse, ParserRefusesABodyOverTheLimit) {
    RequestParser parser;
    apply_limits(parser);
    // No body bytes are sent: the announced length alone, one over the limit, must bring the
    // error.
    const std::string wire =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(k_body_limit + 1) + "\r\n\r\n";
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(wire), ec);
    EXPECT_EQ(ec, boost::beast::http::error::body_limit);
}

TEST(RequestParse, AnswerCarriesDateTypeExtraFieldsAndLength) {
    Response answer;
    answer.status = 405;
    answer.content_type = "text/html; charset=utf-8";
    answer.body = "page";
    answer.headers = {{"Allow", "GET, HEAD, OPTIONS"}};
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";

    const std::string closing = wire_of(to_message(answer, 11, false, false, date));
    EXPECT_NE(closing.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos);
    EXPECT_NE(closing.find("Date: " + date + "\r\n"), std::string::npos);
    EXPECT_NE(closing.find("Allow: GET, HEAD, OPTIONS\r\n"), std::string::npos);
    EXPECT_NE(closing.find("Connection: close\r\n"), std::string::npos);
    // The blank line right after the length also shows that Content-Length is the last field.
    EXPECT_NE(closing.find("Content-Length: 4\r\n\r\npage"), std::string::npos);

    // For a HEAD answer the length still tells the size of the page, but the text ends with the
    // head. Kept alive under HTTP/1.1, it has no Connection field.
    const std::string head = wire_of(to_message(answer, 11, true, true, date));
    EXPECT_EQ(head.find("Connection:"), std::string::npos);
    EXPECT_TRUE(head.ends_with("Content-Length: 4\r\n\r\n")) << head;
}
