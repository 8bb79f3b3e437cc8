#pragma once
// The agent's call to its management gateway and the JSON test of its answer.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::model {

// The gateway answers this module returns in place of a reply body.
inline constexpr const char* k_reply_not_ok = R"({"code":0,"data":""})";
inline constexpr const char* k_reply_network_down = R"({"code":0,"data":"","message":"network is down"})";
inline constexpr const char* k_reply_exception = R"({"code":0,"data":"","message":"Exception"})";

// The fixed browser-like User-Agent of the gateway request.
inline constexpr const char* k_gateway_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Tolvane-Agent/1.0.0 Safari/537.36";

// Time limits of the gateway request: 10 s to connect (name resolution, TCP
// and TLS handshake), then at most 30 s without any reply data, and 40 s for
// a whole exchange with one server (a redirect starts a new one).
inline constexpr long k_gateway_connect_timeout_ms = 10'000;
inline constexpr long k_gateway_stall_timeout_ms = 30'000;
inline constexpr long k_gateway_hop_timeout_ms = 40'000;

// Posts `param` (members in insertion order) as JSON to url and returns the
// reply body of a 200 answer, or one of the fixed failure texts.
std::string http_request(const std::string& url, const nlohmann::ordered_json& param);

// The request body form: members in insertion order, ", " and ": " as
// separators, pure ASCII (\u escapes with lowercase digits, surrogate pairs
// above U+FFFF).  Throws std::domain_error for a number that is not finite,
// a string that is not UTF-8 or a binary value.
std::string request_body(const nlohmann::ordered_json& value);

// True when text holds exactly one JSON value (NaN and Infinity allowed, see
// read_json); prints "json error" and answers false otherwise.
bool is_json(std::string_view text);
// The value of a text that is_json accepts, read by the same reader;
// nullopt, after the same "json error" line, where is_json answers false.
std::optional<nlohmann::json> json_value(std::string_view text);

nlohmann::ordered_json build_data(const nlohmann::ordered_json& mycode,
                                  const nlohmann::ordered_json& mydata);

// MD5 of bytes as 32 lowercase hexadecimal digits.
std::string get_md5(std::string_view bytes);

}  // namespace tolvane::model
