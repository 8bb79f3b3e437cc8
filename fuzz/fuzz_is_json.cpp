// The JSON test of the gateway's answer: any bytes, one yes or no.
#include "fuzz_support.h"
#include "model/common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tolvane::model::is_json(tolvane::fuzz::text_of(data, size));
    return 0;
}
