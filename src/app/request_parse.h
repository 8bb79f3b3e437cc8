#pragma once
// The step between Beast's HTTP messages and the application's plain
// Request and Response.  The server's session only moves bytes through these;
// the request-path fuzzer drives the same functions without sockets.
#include "app/http_types.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace tolvane::app {

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using ResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;

// Applies the server's header and body size limits to a fresh parser.
void apply_limits(RequestParser& parser);

// "GET /path HTTP/1.1", as the access log shows the request.
std::string request_line(const RequestMessage& message);

// The request as handlers see it: path percent-decoded, query split off,
// header fields in the order received (Beast keeps fields of one name
// together).
Request to_request(const RequestMessage& message, const std::string& peer);

// The answer as sent: `date` is the Date field; a HEAD answer carries the
// body's length but no body.
ResponseMessage to_message(const Response& answer, unsigned version, bool keep_alive, bool head,
                           const std::string& date);

}  // namespace tolvane::app
