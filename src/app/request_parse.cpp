/*
 * Turns a parsed Beast message into a plain Request, and a plain Response into a Beast message
 * ready to send. Strings are copied both ways, so neither side depends on the other's lifetime.
 * The limits belong on a parser before its first bytes, as RequestReader's constructor does.
 */
#include "app/request_parse.h"

#include "app/limits.h"
#include "platform/url.h"


namespace tolvane::app {

namespace http = boost::beast::http;

void apply_limits(RequestParser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(k_header_limit));
    parser.body_limit(k_body_limit);
}

std::string request_line(const RequestMessage& message) {
    // Built for every request, so without the formatting library.
    const auto method = message.method_string();
    const auto target = message.target();
    std::string line;
    // The 10 covers the space, " HTTP/" and a version such as "1.1": 1 + 6 + 3.
    line.reserve(method.size() + target.size() + 10);
    line.append(method.data(), method.size());
    line += ' ';
    line.append(target.data(), target.size());
    line += " HTTP/";
    // Beast keeps the version as major times ten plus minor, so 11 becomes "1.1".
    line += std::to_string(message.version() / 10);
    line += '.';
    line += std::to_string(message.version() % 10);
    return line;
}

Request to_request(const RequestMessage& message, const std::string& peer) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::size_t question = request.target.find('?');
    // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?c=1" gives
    // "/a?b" and "c=1".
    request.path = platform::percent_decode(request.target.substr(0, question));
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.headers.reserve(8);
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    request.peer_ip = peer;
    return request;
}

ResponseMessage to_message(const Response& answer, unsigned version, bool keep_alive, bool head,
                           const std::string& date) {
    ResponseMessage message{static_cast<http::status>(answer.status), version};
    message.set(http::field::date, date);
    message.set(http::field::content_type, answer.content_type);
    // insert keeps earlier fields of the same name, where set would replace them.
    for (const auto& [name, value] : answer.headers) message.insert(name, value);
    message.keep_alive(keep_alive);
    if (head) {
        // The body stays empty here, so prepare_payload would not announce the real length.
        message.content_length(answer.body.size());
    } else {
        message.body() = answer.body;
        message.prepare_payload();
    }
    return message;
}

}  // namespace tolvane::app
