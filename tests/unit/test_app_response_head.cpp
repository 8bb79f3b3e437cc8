/*
 * Compares the response heads written by append_response_head with what Beast's serializer makes
 * of the same Response, byte for byte. Both sides get the same fixed date, version and keep-alive
 * choice, so a difference can only come from how the head is written. One further test spells out
 * a whole head as text, which does not depend on Beast.
 */
#include "app/request_parse.h"
#include "app/response_head.h"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace tolvane::app;

namespace {

constexpr const char* k_date = "Wed, 17 Dec 2026 20:53:36 GMT";

// The answer as Beast's own serializer writes it: the form the server used
// before it wrote heads itself, and the one it must keep.
std::string beast_text(const Response& answer, unsigned version, bool keep_alive, bool head) {
    std::ostringstream out;
    out << to_message(answer, version, keep_alive, head, k_date);
    return out.str();
}

std::string own_text(const Response& answer, unsigned version, bool keep_alive, bool head) {
    std::string text;
    append_response_head(text, answer, version, keep_alive, answer.body.size(), k_date);
    // The head writer is not told about HEAD: it gets the body's size either way, and a HEAD
    // answer simply leaves the body off.
    if (!head) text += answer.body;
    return text;
}

Response answer(int status, std::string content_type, std::string body, HeaderList headers = {}) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

}  // namespace

TEST(ResponseHead, SameBytesAsBeastSerializer) {
    // The cases include an empty body, one of 70,000 bytes, and values with blanks on both ends,
    // which both writers must treat alike.
    const Response answers[] = {
        answer(200, "application/json", "{\"code\":1}\n"),
        answer(401, "application/json", "{\"code\":0,\"error\":\"Unauthorized\"}\n"),
        answer(404, "text/html; charset=utf-8", "<title>404 Not Found</title>\n"),
        answer(405, "text/html; charset=utf-8", "page", {{"Allow", "GET, HEAD, OPTIONS"}}),
        answer(200, "text/html; charset=utf-8", "", {{"Allow", "OPTIONS, POST"}}),
        answer(500, "text/html; charset=utf-8", std::string(70000, 'x')),
        answer(400, " text/plain\t", "padded", {{"X-Extra", "  both sides \t"}, {"Allow", "GET"}}),
    };
    // Seven answers under two versions, with and without keep-alive and HEAD, make 56 comparisons.
    for (const Response& a : answers) {
        for (unsigned version : {10u, 11u}) {
            for (bool keep_alive : {false, true}) {
                for (bool head : {false, true}) {
                    SCOPED_TRACE(testing::Message() << a.status << " HTTP " << version << " keep-alive "
                                                    << keep_alive << " HEAD " << head);
                    EXPECT_EQ(own_text(a, version, keep_alive, head), beast_text(a, version, keep_alive, head));
                }
            }
        }
    }
}

TEST(ResponseHead, ExactFormOfACommonAnswer) {
    std::string text;
    // The size is passed as a number, 3 for the text "{}" and its line feed, and the body itself
    // must not be appended.
    append_response_head(text, answer(200, "application/json", "{}\n"), 11, true, 3, k_date);
    EXPECT_EQ(text,
              "HTTP/1.1 200 OK\r\nDate: Wed, 17 Dec 2026 20:53:36 GMT\r\nContent-Type: application/json\r\n"
              "Content-Length: 3\r\n\r\n");
}
