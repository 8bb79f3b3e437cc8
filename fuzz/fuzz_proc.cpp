// The parsers of /proc, /sys and /etc texts: each gets the same bytes.  A
// parser may reject a text with std::runtime_error, nothing else.
#include "fuzz_support.h"
#include "platform/cpu_description.h"
#include "platform/partitions.h"
#include "platform/proc_diskstats.h"
#include "platform/proc_loadavg.h"
#include "platform/proc_net_dev.h"
#include "platform/proc_stat.h"
#include "platform/virtual_memory.h"

#include <stdexcept>

namespace {

// Only std::runtime_error is swallowed. Any other exception leaves the harness uncaught and ends
// the process, which the fuzzer records as a crash.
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
    // A view of the fuzzer's own buffer with no terminating NUL, so a parser must stop at the
    // view's size. Calls below made without the wrapper may not throw at all: even a
    // std::runtime_error from them ends the run.
    const std::string_view text = tolvane::fuzz::text_of(data, size);
    rejects_or_parses([&] { (void)parse_diskstats(text); });
    rejects_or_parses([&] { (void)parse_sys_block_stat("sda", text); });
    rejects_or_parses([&] { (void)parse_loadavg(text); });
    rejects_or_parses([&] { (void)parse_net_dev(text); });
    rejects_or_parses([&] { (void)parse_cpu_ticks(text); });
    rejects_or_parses([&] { (void)parse_boot_time(text); });
    (void)meminfo_fields(text);
    (void)zoneinfo_low_pages(text);
    // The second text is optional, so the call is made once with the same bytes and once with
    // std::nullopt.
    rejects_or_parses([&] { (void)compute_virtual_memory(text, std::string(text), 4096); });
    rejects_or_parses([&] { (void)compute_virtual_memory(text, std::nullopt, 4096); });
    (void)parse_mounts(text);
    (void)parse_device_filesystems(text);
    (void)parse_partitions_name(text, 8, 1);
    (void)parse_cpuinfo(text);
    return 0;
}
