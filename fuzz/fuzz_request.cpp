// Bytes as they arrive on one connection, through the server's parser and the
// web application, to the bytes of each answer; pipelined requests are taken
// one after another as the session does.
//
// A request whose QZ-AUTH-TOKEN is "fuzz" is signed here with the time it
// carries, so that the routes behind the check are reached too.  Routes that
// run commands, reach out to the network or sample for a second are never
// signed; their query handling is exercised directly instead.
#include "app/auth.h"
#include "app/identity.h"
#include "app/limits.h"
#include "app/request_parse.h"
#include "app/request_reader.h"
#include "app/response_head.h"
#include "app/router.h"
#include "fuzz_support.h"

#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <strings.h>

namespace {

namespace http = boost::beast::http;
using namespace tolvane;

constexpr double k_now = 1700000000.0;
constexpr const char* k_never_signed[] = {"/reboot", "/update", "/hardware", "/monitor", "/check_ssl"};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void sign_if_asked(app::Request& request) {
    const auto token = request.header("QZ-AUTH-TOKEN");
    const auto time = request.header("QZ-AUTH-TIME");
    if (!token || *token != "fuzz" || !time) return;
    for (const char* path : k_never_signed) {
        if (request.path == path) return;
    }
    auto& headers = request.headers;
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const auto& field) { return same_name(field.first, "QZ-AUTH-TOKEN"); }),
                  headers.end());
    headers.emplace_back("QZ-AUTH-TOKEN", app::expected_token(app::identity(), *time, request.path));
}

// One request taken off the front of `rest` as the session takes it: the
// head, the check, then the body only for a signed request to the route
// that takes one; false when the session would answer without the
// application or stop reading.
bool one_request(std::string_view& rest) {
    using Step = app::RequestReader::Step;
    app::RequestReader reader;
    std::size_t taken = 0;
    const Step head = reader.read_head(rest, taken);
    if (head == Step::too_long || head == Step::bad) {
        // The access line of the bare answer.
        if (reader.line(rest.substr(taken)).size() > app::k_request_line_limit) std::abort();
    }
    rest.remove_prefix(taken);
    if (head != Step::head) return false;

    app::RequestMessage& message = reader.message();
    app::Request request = app::to_request(message, "127.0.0.1");
    (void)request.query_value("domain");
    (void)request.query_value("port");
    sign_if_asked(request);

    bool keep_alive = message.keep_alive();
    std::optional<app::Outcome> refusal = app::check_request(request, k_now);
    app::Outcome outcome;
    if (refusal) {
        outcome = std::move(*refusal);
    } else {
        if (reader.body_left() && app::takes_body(request)) {
            const Step body = reader.read_body(rest, taken);
            rest.remove_prefix(taken);
            if (body != Step::complete) return false;
            request.body = std::move(message.body());
        }
        outcome = app::route_request(request);
    }
    // A body left unread cannot be told from the next request.
    if (reader.body_left()) keep_alive = false;
    if (outcome.stop_process) return false;
    const int status = outcome.response.status;
    if (status < 100 || status > 599) std::abort();

    app::ResponseMessage answer = app::to_message(outcome.response, message.version(), keep_alive,
                                                  request.method == "HEAD", "Tue, 14 Nov 2023 22:13:20 GMT");
    std::ostringstream wire;
    wire << answer;
    if (wire.str().compare(0, 7, "HTTP/1.") != 0) std::abort();
    // The server writes answer heads itself: the same bytes as Beast's.
    std::string own;
    app::append_response_head(own, outcome.response, message.version(), keep_alive, outcome.response.body.size(),
                              "Tue, 14 Nov 2023 22:13:20 GMT");
    if (request.method != "HEAD") own += outcome.response.body;
    if (own != wire.str()) std::abort();
    return keep_alive;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& dir = fuzz::enter_work_dir("request");
    fuzz::write_text("config.ini", fuzz::k_config);
    std::filesystem::create_directory("static");
    fuzz::write_text("static/app.js", "console.log(1);\n");
    app::set_static_root(dir + "/static");
    app::set_identity({"fuzz-uuid", "fuzz-secret"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::text_of(data, size);
    while (!rest.empty() && one_request(rest)) {
    }
    return 0;
}
