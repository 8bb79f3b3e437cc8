/*
 * Tests the look-up of the machine's local address and of its public one, on loopback alone.
 * local_address gives a text or nothing. public_address asks an HTTP service and has three
 * outcomes: the body as text whatever it says, nothing, or a PublicLookupError. RawServer plays
 * the service by sending prepared bytes, so a test can spell out broken heads, short bodies and
 * silences exactly. The later tests cover the request itself, unreachable services, the time limit
 * and the body limit.
 */
#include "model/addresses.h"

#include "loopback_tls.h"
#include "net_test_support.h"
#include "platform/http_client.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace tolvane::model;

namespace {

// Some machines and containers have no IPv6 loopback, and binding to ::1 finds that out without
// sending anything. The port stays 0 from the zeroed addr, so the system picks a free one and a
// busy port cannot spoil the answer.
bool loopback_ipv6_available() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST(LocalAddress, SourceAddressTowardTheProbeHost) {
    // Traffic to a loopback target also leaves from the loopback address, so the expected text is
    // the same on each machine.
    EXPECT_EQ(local_address(AF_INET, "127.0.0.1"), Address("127.0.0.1"));
    EXPECT_EQ(local_address(AF_INET, "localhost"), Address("127.0.0.1"));
    if (loopback_ipv6_available()) {
        EXPECT_EQ(local_address(AF_INET6, "::1"), Address("::1"));
    }
}

// Only names that fail without asking a name server: tests stay on loopback.
TEST(LocalAddress, EveryFailureIsFalse) {
    EXPECT_EQ(local_address(AF_INET, "::1"), std::nullopt);        // wrong family for the name
    EXPECT_EQ(local_address(AF_INET6, "127.0.0.1"), std::nullopt);  // likewise
    EXPECT_EQ(local_address(12345, "127.0.0.1"), std::nullopt);    // unsupported family
}

}  // namespace

// Public look-ups against loopback echo services.
namespace {

using tolvane::test::RawServer;

// Content-Length is taken from the body, so the reply is complete in itself. Rows that need a
// wrong length or a broken head write their bytes out instead.
std::string reply(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect_to(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// False means an Address without a value, and Error a thrown PublicLookupError.
enum class Outcome { Text, False, Error };

// The replies are used up in order, one for each request, so a chain of redirects needs one entry
// per step.
struct PublicCase {
    const char* name;
    std::vector<std::string> replies;
    Outcome outcome;
    std::string text;  // for Outcome::Text
};

class PublicLookup : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicLookup, TextFalseOrError) {
    const PublicCase& c = GetParam();
    RawServer server(c.replies);
    switch (c.outcome) {
        case Outcome::Text:
            EXPECT_EQ(public_address(server.base_url()), Address(c.text));
            break;
        case Outcome::False:
            EXPECT_EQ(public_address(server.base_url()), std::nullopt);
            break;
        case Outcome::Error:
            EXPECT_THROW(public_address(server.base_url()), PublicLookupError);
            break;
    }
}

// Gives redirects + 1 replies: for 30, thirty 302 answers and then the address as the 31st. The
// target /again is relative, so the client must resolve it against the URL it has just asked.
std::vector<std::string> redirects_then_ok(int redirects) {
    std::vector<std::string> replies(static_cast<std::size_t>(redirects), redirect_to("/again"));
    replies.push_back(reply("200 OK", "text/plain", "198.51.100.9"));
    return replies;
}

// The status code does not matter: a 404 page comes back as text. Text without a charset is read
// as Latin-1, so byte e9 becomes c3 a9 in UTF-8. Failures split at the end of the head: one that
// is malformed or cut off gives nothing, while a body that breaks off or does not decode is an
// error, such as 3 of 10 promised bytes. A 31st redirect, or one to an unusable URL, is an error
// too. The gzip string states its length because it holds zero bytes, where a plain C string would
// end.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicLookup,
    ::testing::Values(
        PublicCase{"address_with_line_feed_kept", {reply("200 OK", "text/plain", "203.0.113.7\n")}, Outcome::Text,
                   "203.0.113.7\n"},
        PublicCase{"error_page_returned_like_an_address",
                   {reply("404 Not Found", "text/html", "<h1>Not Found</h1>")}, Outcome::Text,
                   "<h1>Not Found</h1>"},
        PublicCase{"latin1_text_decoded", {reply("200 OK", "text/plain", "caf\xe9")}, Outcome::Text,
                   "caf\xc3\xa9"},
        PublicCase{"gzip_decoded",
                   {std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 28\r\n\r\n") +
                    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x33\xd4\x33\xd2\x33\xd6\x33\xe1"
                                "\x02\x00\xc4\xdf\x36\x0f\x08\x00\x00\x00", 28)},
                   Outcome::Text, "1.2.3.4\n"},
        PublicCase{"thirty_redirects_followed", redirects_then_ok(30), Outcome::Text, "198.51.100.9"},
        PublicCase{"interim_reply_before_the_answer",
                   {"HTTP/1.1 100 Continue\r\n\r\n" + reply("200 OK", "text/plain", "192.0.2.1")}, Outcome::Text,
                   "192.0.2.1"},
        PublicCase{"folded_field_and_chunked_trailer",
                   {"HTTP/1.1 200 OK\r\nX-Note: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "9\r\n192.0.2.2\r\n0\r\nX-Trailer: t\r\n\r\n"},
                   Outcome::Text, "192.0.2.2"},
        PublicCase{"closed_before_the_head", {""}, Outcome::False, ""},
        PublicCase{"malformed_head", {"garbage garbage\r\n\r\n"}, Outcome::False, ""},
        PublicCase{"header_line_without_colon",
                   {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok"}, Outcome::False, ""},
        PublicCase{"field_name_not_a_token",
                   {"HTTP/1.1 200 OK\r\nBad Name: 1\r\nContent-Length: 2\r\n\r\nok"}, Outcome::False, ""},
        PublicCase{"content_length_not_a_number",
                   {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nConnection: close\r\n\r\nok"}, Outcome::False, ""},
        // libcurl reads each of these as 2; only the client's own check
        // refuses them.
        PublicCase{"content_length_with_letters",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 2abc\r\nConnection: close\r\n\r\nok"}, Outcome::False,
                   ""},
        PublicCase{"content_length_with_sign",
                   {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\nConnection: close\r\n\r\nok"}, Outcome::False, ""},
        PublicCase{"content_length_of_two_numbers",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 2 2\r\nConnection: close\r\n\r\nok"}, Outcome::False,
                   ""},
        PublicCase{"continuation_before_any_field",
                   {"HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 2\r\n\r\nok"}, Outcome::False, ""},
        PublicCase{"head_cut_short_by_close", {"HTTP/1.1 200 OK\r\nContent-Len"}, Outcome::False, ""},
        PublicCase{"head_without_its_empty_line", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}, Outcome::False,
                   ""},
        PublicCase{"body_cut_short",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"}, Outcome::Error, ""},
        PublicCase{"chunked_coding_breaks_off",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc"}, Outcome::Error, ""},
        PublicCase{"content_coding_does_not_decode",
                   {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope"}, Outcome::Error,
                   ""},
        PublicCase{"more_than_thirty_redirects", redirects_then_ok(31), Outcome::Error, ""},
        PublicCase{"redirect_to_an_invalid_url", {redirect_to("ftp://127.0.0.1/")}, Outcome::Error, ""},
        PublicCase{"redirect_to_a_url_without_host", {redirect_to("http://")}, Outcome::Error, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublicLookupRequest, PlainGetWithTheClientDefaultsOnly) {
    RawServer server({reply("200 OK", "text/plain", "203.0.113.7")});
    public_address(server.base_url());
    auto requests = server.requests();
    // Has to stop the test on failure, because the next check reads requests[0].
    ASSERT_EQ(requests.size(), 1U);
    // The whole request is compared, so a header that is added, missing or moved fails the test.
    EXPECT_EQ(requests[0],
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: " + tolvane::platform::k_default_user_agent +
                  "\r\nAccept-Encoding: gzip, deflate\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
}

TEST(PublicLookupUnreachable, RefusedOrTlsFailureAfterRedirectIsFalse) {
    // A refused connection gives nothing, not an error.
    EXPECT_EQ(public_address("http://127.0.0.1:" + std::to_string(tolvane::test::refused_port())), std::nullopt);
    // A certificate that no bundle trusts.
    tolvane::testing::LoopbackServer tls(tolvane::testing::Serve::Tls, 86400);
    // The certificate is valid for another day, so the handshake fails on trust and not on expiry.
    // The redirect shows that a failure on the second hop counts like one on the first.
    RawServer server({redirect_to("https://127.0.0.1:" + std::to_string(tls.port()) + "/")});
    EXPECT_EQ(public_address(server.base_url()), std::nullopt);
}

TEST(PublicLookupUnreachable, InvalidUrlIsAnError) {
    // Here no request can be made at all, and that is an error, unlike a host that cannot be
    // reached.
    EXPECT_THROW(public_address("not a url"), PublicLookupError);
    EXPECT_THROW(public_address("ftp://127.0.0.1/"), PublicLookupError);
}

// The two cases below wait out the 5-second limit.
TEST(PublicLookupSlow, SilentServiceIsAnErrorAfterFiveSeconds) {
    // The marker <stall> makes RawServer hold the connection open without sending more, so the
    // client's own limit has to end the call.
    RawServer server({"<stall>"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(public_address(server.base_url()), PublicLookupError);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits 100 ms under the limit to allow for timer inaccuracy, and the upper one
    // leaves a slow machine three seconds.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
}

// The status line alone is not the head of a reply.
TEST(PublicLookupSlow, StatusLineThenSilenceIsAnError) {
    // Bytes have arrived here, yet the outcome is that of a service which sent nothing, because
    // the empty line that ends the head is still missing.
    RawServer server({"HTTP/1.1 200 OK\r\n<stall>"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(public_address(server.base_url()), PublicLookupError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST(PublicLookupSlow, BodyThatStopsArrivingIsFalse) {
    // The head is complete, but only 6 of the 20 promised bytes arrive. Silence in the body gives
    // nothing, whereas a connection closed in the body is an error in the table above.
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n203.0.<stall>"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(public_address(server.base_url()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// The client's 16 MiB limit on a body holds for the look-ups too.
TEST(PublicLookupLimits, BodyOverSixteenMebibytesIsAnError) {
    // The server's write fails once the client gives up.
    struct sigaction ignore {}, previous {};
    // By default SIGPIPE ends the process, so a server write to the connection the client has
    // closed would take the whole test program down.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    {
        // 16777217 bytes, one more than the limit.
        RawServer server({reply("200 OK", "text/plain", std::string(16 * 1024 * 1024 + 1, '1'))});
        EXPECT_THROW(public_address(server.base_url()), PublicLookupError);
    }
    {
        // 16777216 bytes, exactly the limit, must still come through whole.
        RawServer server({reply("200 OK", "text/plain", std::string(16 * 1024 * 1024, '1'))});
        EXPECT_EQ(public_address(server.base_url())->size(), 16U * 1024 * 1024);
    }
    // Both servers were destroyed at the end of their blocks, so the old action returns after they
    // have finished.
    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
