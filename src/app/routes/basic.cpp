#include "app/identity.h"
#include "app/routes/handlers.h"
#include "platform/json.h"
#include "platform/log.h"

#include <chrono>

namespace tolvane::app {
namespace {

std::string strip(std::string text) {
    const char* blanks = " \t\r\n";
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return {};
    std::size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

}  // namespace

Response hello_world(const Request& request) {
    std::optional<std::string> forwarded = request.header("X-Forwarded-For");
    std::string ip_addr = forwarded ? strip(*forwarded) : request.peer_ip;
    // The header is the client's text: escaped, it cannot forge lines.
    platform::print_line(platform::escape_controls(ip_addr));
    return json_response({{"code", 1}, {"data", "Hello World"}});
}

std::string heartbeat_body(const std::string& uuid, double time) {
    // The gateway polls this route, so the answer is written directly rather
    // than through a JSON tree; the uuid's JSON text is kept between calls.
    thread_local std::string cached_uuid;
    thread_local std::string uuid_text = platform::answer_string(cached_uuid);
    if (uuid != cached_uuid) {
        uuid_text = platform::answer_string(uuid);
        cached_uuid = uuid;
    }
    std::string body;
    body.reserve(64 + uuid_text.size());
    body += R"({"code":1,"data":{"time":)";
    platform::append_answer_float(body, time);
    body += R"(,"uuid":)";
    body += uuid_text;
    body += "}}\n";
    return body;
}

Response heartbeat(const Request&) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    Response answer;
    answer.body = heartbeat_body(identity().uuid, std::chrono::duration<double>(now).count());
    return answer;
}

}  // namespace tolvane::app
