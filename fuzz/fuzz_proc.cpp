// The /proc and /sys parsers: each gets the same bytes.  A parser may reject
// the text with std::runtime_error, nothing else.
#include "fuzz_support.h"
#include "platform/proc_diskstats.h"
#include "platform/proc_loadavg.h"
#include "platform/proc_meminfo.h"
#include "platform/proc_net_dev.h"
#include "platform/proc_stat.h"

#include <stdexcept>

namespace {

template <typename Parse>
void rejects_or_parses(Parse&& parse) {
    try {
        parse();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::platform;
    const std::string_view text = tolvane::fuzz::text_of(data, size);
    rejects_or_parses([&] { (void)parse_diskstats(text); });
    rejects_or_parses([&] { (void)parse_sys_block_stat("sda", text); });
    rejects_or_parses([&] { (void)parse_loadavg(text); });
    (void)parse_meminfo(text);
    rejects_or_parses([&] { (void)parse_net_dev(text); });
    rejects_or_parses([&] { (void)parse_cpu_ticks(text); });
    rejects_or_parses([&] { (void)parse_boot_time(text); });
    return 0;
}
