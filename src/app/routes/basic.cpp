#include "app/identity.h"
#include "app/routes/handlers.h"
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
    platform::print_line(ip_addr);
    return json_response({{"code", 1}, {"data", "Hello World"}});
}

Response heartbeat(const Request&) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double time = std::chrono::duration<double>(now).count();
    // Built member by member: an initializer list copies every nested value.
    nlohmann::json ping_data;
    ping_data["code"] = 1;
    nlohmann::json& data = ping_data["data"];
    data["uuid"] = identity().uuid;
    data["time"] = time;
    return json_response(ping_data);
}

}  // namespace tolvane::app
