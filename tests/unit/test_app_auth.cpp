#include "app/auth.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvane::app;
using namespace std::string_literals;

namespace {

constexpr double k_now = 1765999999.25;

// What a refused request prints on standard output.
std::string diagnostic_lines(const std::string& path) {
    Request request;
    request.method = "GET";
    request.target = request.path = path;
    request.headers = {{"QZ-AUTH-TIME", "1765999999"}, {"QZ-AUTH-TOKEN", "0123456789abcdef0123456789abcdef"}};
    testing::internal::CaptureStdout();
    const std::optional<Response> refusal = auth_check(request, Identity{"u", "k"}, k_now);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refusal && refusal->status == 401);
    return out;
}

}  // namespace

// A decoded path may hold any byte ("%0a" gives a line feed): a control byte
// is written as an escape, so the path stays one line.
TEST(AuthCheck, RefusalPrintsPathWithControlBytesEscaped) {
    struct Case {
        std::string path;
        std::string printed;
    };
    const Case cases[] = {
        {"/heartbeat", "/heartbeat"},
        {"/a\nforged line", "/a\\x0aforged line"},
        {"/\x1b[2J\x1b]0;title\x07", "/\\x1b[2J\\x1b]0;title\\x07"},
        {"/nul\0\r\x7f"s, "/nul\\x00\\x0d\\x7f"},
        {"/\xc3\xa9 \"\\", "/\xc3\xa9 \"\\x5c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(diagnostic_lines(c.path), c.printed + "\n1765999999\n") << c.printed;
    }
}
