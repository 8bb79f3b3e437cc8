#pragma once
// The agent's call to its management gateway and the JSON test of its answer.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tolvane::model {

// Posts `param` (members in insertion order) as JSON to url and returns the
// reply body of a 200 answer, or one of the fixed failure texts.
std::string http_request(const std::string& url, const nlohmann::ordered_json& param);

// True when text holds exactly one JSON value (NaN and Infinity allowed);
// prints "json error" and answers false otherwise.
bool is_json(std::string_view text);

nlohmann::ordered_json build_data(const nlohmann::ordered_json& mycode,
                                  const nlohmann::ordered_json& mydata);

// MD5 of bytes as 32 lowercase hexadecimal digits.
std::string get_md5(std::string_view bytes);

}  // namespace tolvane::model
