// The JSON test and reading of the gateway's answer: any bytes, one yes or
// no; and where the JSON library reads the text too, the same value.
#include "fuzz_support.h"
#include "model/common.h"
#include "model/json_reading.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tolvane::fuzz::text_of(data, size);
    const bool accepted = tolvane::model::is_json(text);
    const std::optional<nlohmann::json> value = tolvane::model::read_json(text);
    if (accepted != value.has_value()) __builtin_trap();
    // The library skips a leading byte-order mark and ends its input at a
    // NUL byte; the test refuses both.
    const bool library_quirk = text.substr(0, 3) == "\xef\xbb\xbf" || text.find('\0') != std::string_view::npos;
    if (!library_quirk && nlohmann::json::accept(text)) {
        if (!value || *value != nlohmann::json::parse(text)) __builtin_trap();
    }
    return 0;
}
