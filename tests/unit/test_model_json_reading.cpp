/*
 * Checks read_json against the JSON library where both accept a text, and against hand-written
 * expectations where read_json accepts more. A text that is not exactly one value yields an empty
 * optional, so each test asserts that a value is present before it dereferences it.
 */
#include "model/json_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using nlohmann::json;
using tolvane::model::read_json;

namespace {

constexpr double k_inf = std::numeric_limits<double>::infinity();

}  // namespace

// Texts the JSON library reads too give the value it gives.
TEST(ReadJson, AgreesWithTheJsonLibraryOnStandardText) {
    for (const char* text : {
             R"({"code": 1, "data": "k"})",
             R"( {"a":[1,2.5,-3,0,-0.0,1E3,true,false,null,"x\u00e9\"\\\/\b\f\n\r\t"],"b":{},"c":[]} )",
             R"("\ud83d\ude00 caf\u00E9")",
             "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
             "9223372036854775807",
             "-9223372036854775808",
             "18446744073709551615",
             "123456789012345678901234567890",
             "0.1",
             "2.2250738585072014e-308",
         }) {
        const std::optional<json> value = read_json(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*value, json::parse(text)) << text;
    }
}

// Where the JSON library refuses what is_json accepts.
TEST(ReadJson, ValuesBeyondTheStandard) {
    // Expectations are predicates rather than values because NaN is not equal even to itself and
    // needs std::isnan.
    struct Case {
        const char* text;
        std::function<bool(const json&)> holds;
    };
    // Numbers outside the range of a double become infinity or zero: 1e400 gives infinity, 1e-400
    // gives 0.0. In the text with three surrogates the first has no partner and keeps three bytes,
    // while the next two join into one four-byte character. The literal before "A" is split
    // because a hex escape would otherwise swallow the A as another digit.
    const Case cases[] = {
        {R"({"code": 1, "data": "NEW", "x": Infinity})",
         [](const json& v) { return v.at("code") == 1 && v.at("data") == "NEW" && v.at("x") == k_inf; }},
        {R"({"code": NaN})", [](const json& v) { return std::isnan(v.at("code").get<double>()); }},
        {"-Infinity", [](const json& v) { return v == -k_inf; }},
        {"[NaN,Infinity,-Infinity]",
         [](const json& v) { return v.size() == 3 && std::isnan(v[0].get<double>()) && v[1] == k_inf && v[2] == -k_inf; }},
        {"1e400", [](const json& v) { return v == k_inf; }},
        {"-1e400", [](const json& v) { return v == -k_inf; }},
        {"1e-400", [](const json& v) { return v == 0.0; }},
        // Lone surrogates keep their three-byte form.
        {R"("\ud800")", [](const json& v) { return v == "\xed\xa0\x80"; }},
        {R"("\udc00x")", [](const json& v) { return v == "\xed\xb0\x80x"; }},
        {R"("\ud800\u0041")", [](const json& v) { return v == "\xed\xa0\x80" "A"; }},
        {R"("\ud800\ud83d\ude00")", [](const json& v) { return v == "\xed\xa0\x80\xf0\x9f\x98\x80"; }},
        {R"({"code": 1, "data": "NEW", "x": "\ud800"})",
         [](const json& v) { return v.at("data") == "NEW" && v.at("x") == "\xed\xa0\x80"; }},
        // A key given twice keeps its last value.
        {R"({"a": {"b": 1}, "a": [2]})", [](const json& v) { return v == json::parse(R"({"a": [2]})"); }},
    };
    for (const Case& c : cases) {
        const std::optional<json> value = read_json(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_TRUE(c.holds(*value)) << c.text;
    }
}

TEST(ReadJson, RefusesWhatIsNotOneValue) {
    for (const char* text : {"", "{", "[1,]", "{\"a\":1,}", "\"\\ud800\\u12\"", "\xef\xbb\xbf{}", "1 2", "nan"}) {
        EXPECT_FALSE(read_json(text)) << text;
    }
}

TEST(ReadJson, DeepNestingIsReadWithoutRecursion) {
    const std::size_t depth = 100000;
    const std::optional<json> value = read_json(std::string(depth, '[') + "7" + std::string(depth, ']'));
    ASSERT_TRUE(value);
    // Descends by pointer, so no level is copied. Each step first asserts an array of exactly one
    // element, which keeps the index 0 valid; after 100000 steps the pointer rests on the 7.
    const json* inner = &*value;
    for (std::size_t i = 0; i < depth; ++i) {
        ASSERT_TRUE(inner->is_array() && inner->size() == 1);
        inner = &(*inner)[0];
    }
    EXPECT_EQ(*inner, 7);
}
