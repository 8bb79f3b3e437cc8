/*
 * Measures the running host and gathers the figures into one JSON record in return_monitor. Most
 * readings come in two halves: one function fetches raw figures from the system, and another does
 * the arithmetic on plain values without touching the host. Memory, swap and disk sums are carried
 * in 128-bit integers and converted once at the end. get_cpu sleeps between two samples, so a
 * record takes at least INTERVAL seconds. Transfer and disk rates are not measured here but loaded
 * from the shared netSpeed and diskIO.
 */
#include "model/monitor.h"

#include <cxxabi.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/proc_loadavg.h"
#include "platform/root_path.h"
#include "platform/spawn.h"
#include "platform/text_fields.h"
#include "platform/utf8.h"
#include "platform/virtual_memory.h"

namespace tolvane::model {
namespace {

// Truncates toward zero like an integer conversion, clamped to the range of
// the result so an absurd input cannot overflow.
std::int64_t truncate_to_int(double x) {
    // NaN fails both range tests below and would reach the cast, whose result is then undefined.
    if (std::isnan(x)) return 0;
    constexpr double lo = -9223372036854775808.0;  // -2^63, exact
    if (x <= lo) return std::numeric_limits<std::int64_t>::min();
    // The limit is 2^63, one above the largest result, because that largest value has no exact
    // double. Everything from 2^63 up is clamped.
    if (x >= -lo) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(x);
}

// Uses the real-time clock, which counts from the epoch, because uptime_since subtracts a boot
// time on the same scale; a monotonic clock would not match it.
double wall_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// For lines the figures cannot do without; optional ones are looked up with find and given a
// substitute.
std::int64_t meminfo_kib(const Meminfo& meminfo, const std::string& key) {
    auto it = meminfo.find(key);
    if (it == meminfo.end()) {
        throw std::runtime_error("/proc/meminfo: no " + key + " line");
    }
    return it->second;
}

Meminfo read_meminfo(const std::string& root) {
    return platform::meminfo_fields(platform::read_text(platform::under_root(root, "/proc/meminfo")));
}

// The double is exact up to 2^53 bytes (8 PiB). 1536 bytes give 1.
std::int64_t bytes_to_kib(__int128 bytes) { return truncate_to_int(static_cast<double>(bytes) / 1024.0); }

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

double round_one_decimal(double x) {
    // printf converts the exact binary value and breaks exact ties to even,
    // which is the rounding wanted here.
    char text[400];
    // The largest double has 309 digits before the point, so 400 bytes are enough. 0.25 gives 0.2
    // as an exact tie, and 0.35 gives 0.3 because its binary value lies just below the tie. Both
    // calls follow the same locale, so the decimal mark written is the one read back.
    std::snprintf(text, sizeof text, "%.1f", x);
    return std::strtod(text, nullptr);
}

// Each sample must hold at least five fields, as idle (3) and iowait (4) are read without a check.
// With 100 ticks per second and increases of 30 user, 10 system, 150 idle and 10 iowait, the total
// is 2 s and the busy part 0.4 s, which gives 20.0.
double cpu_percent(const platform::CpuTicks& before, const platform::CpuTicks& after,
                   long ticks_per_second) {
    const double tick = static_cast<double>(ticks_per_second);
    const std::size_t n = std::min(before.fields.size(), after.fields.size());
    std::vector<double> delta(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(after.fields[i]) / tick -
                   static_cast<double>(before.fields[i]) / tick;
        // Counters such as iowait can step backwards between samples; a negative step would
        // distort the total, so it counts as zero.
        delta[i] = d < 0 ? 0.0 : d;
        total += delta[i];
    }
    // Guest time is already counted in user and nice.
    if (n >= 9) total -= delta[8];
    if (n >= 10) total -= delta[9];
    const double busy = total - delta[3] - delta[4];
    // Two samples with no tick between them would otherwise give 0/0, which is NaN.
    if (total == 0.0) return 0.0;
    return round_one_decimal(busy / total * 100);
}

double get_cpu(const std::string& root) {
    platform::CpuTicks before = platform::read_cpu_ticks(root);
    // Blocks the calling thread; the percentage is the average over this wait.
    std::this_thread::sleep_for(std::chrono::seconds(INTERVAL));
    platform::CpuTicks after = platform::read_cpu_ticks(root);
    return cpu_percent(before, after, sysconf(_SC_CLK_TCK));
}

std::pair<std::uint64_t, std::uint64_t> liuliang(const std::string& root) {
    return counted_totals(interface_reading(root));
}

// The fraction is dropped: 1000.9 against a boot time of 900 gives 100. A clock set to before the
// boot time gives a negative figure.
std::int64_t uptime_since(double now_seconds, std::int64_t boot_time) {
    return truncate_to_int(now_seconds - static_cast<double>(boot_time));
}

std::int64_t get_uptime(const std::string& root) {
    std::int64_t boot_time = platform::read_boot_time(root);
    return uptime_since(wall_clock_seconds(), boot_time);
}

// Used memory leaves out free memory, page cache, reclaimable slab and buffers. In KiB, a total of
// 8000 with 2000 free, 2500 cached, 500 reclaimable and 1000 of buffers gives 2000. SReclaimable
// counts only if Cached is present.
std::pair<std::int64_t, std::int64_t> memory_from(const Meminfo& meminfo) {
    const __int128 total = static_cast<__int128>(meminfo_kib(meminfo, "MemTotal")) * 1024;
    const __int128 free = static_cast<__int128>(meminfo_kib(meminfo, "MemFree")) * 1024;
    __int128 cached = 0;
    if (auto it = meminfo.find("Cached"); it != meminfo.end()) {
        auto reclaimable = meminfo.find("SReclaimable");
        cached = (static_cast<__int128>(it->second) +
                  (reclaimable != meminfo.end() ? reclaimable->second : 0)) * 1024;
    }
    __int128 buffers = 0;
    if (auto it = meminfo.find("Buffers"); it != meminfo.end()) buffers = static_cast<__int128>(it->second) * 1024;
    __int128 used = total - free - cached - buffers;
    // When the cache figures exceed what is not free, they are left out altogether instead of
    // reporting a negative amount.
    if (used < 0) used = total - free;
    return {bytes_to_kib(total), bytes_to_kib(used)};
}

std::pair<std::int64_t, std::int64_t> get_memory(const std::string& root) {
    return memory_from(read_meminfo(root));
}

SwapBytes sysinfo_swap() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) throw std::system_error(errno, std::generic_category(), "sysinfo");
    // sysinfo counts in units of mem_unit bytes; widening before the multiplication keeps large
    // totals from overflowing where unsigned long has 32 bits.
    return SwapBytes{static_cast<std::uint64_t>(info.totalswap) * info.mem_unit,
                     static_cast<std::uint64_t>(info.freeswap) * info.mem_unit};
}

std::pair<std::int64_t, std::int64_t> swap_from(const Meminfo& meminfo,
                                                const std::function<SwapBytes()>& fallback) {
    __int128 total, free;
    auto t = meminfo.find("SwapTotal");
    auto f = meminfo.find("SwapFree");
    // If either line is missing, both figures come from the fallback, so total and free always
    // share one source. The fallback is not called otherwise.
    if (t != meminfo.end() && f != meminfo.end()) {
        total = static_cast<__int128>(t->second) * 1024;
        free = static_cast<__int128>(f->second) * 1024;
    } else {
        SwapBytes bytes = fallback();
        total = bytes.total;
        free = bytes.free;
    }
    return {bytes_to_kib(total), bytes_to_kib(total - free)};
}

std::pair<std::int64_t, std::int64_t> get_swap(const std::string& root) {
    return swap_from(read_meminfo(root), sysinfo_swap);
}

FsBlocks statvfs_blocks(const std::string& mountpoint) {
    struct statvfs st {};
    int rc;
    do {
        rc = statvfs(mountpoint.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "statvfs " + mountpoint);
    return FsBlocks{st.f_blocks, st.f_bfree, st.f_frsize};
}

std::pair<std::int64_t, std::int64_t> hdd_from(
    const std::vector<platform::Partition>& partitions,
    const std::function<FsBlocks(const std::string&)>& measure) {
    std::set<std::string> devices;
    std::vector<std::string> mountpoints;
    for (const auto& p : partitions) {
        // A device mounted in several places is counted once, at its first accepted mount point.
        // It is remembered only after its type is accepted, so an earlier mount of another type
        // does not hide it.
        if (devices.count(p.device) != 0) continue;
        std::string type = lower(p.fstype);
        bool counted = false;
        // Only the partition's type is lowered, so an entry of valid_fs must be lowercase to
        // match.
        for (std::string_view fs : valid_fs) counted = counted || type == fs;
        if (!counted) continue;
        devices.insert(p.device);
        mountpoints.push_back(p.mountpoint);
    }
    // Bytes are summed exactly and converted once, so two 1.5 MiB file
    // systems give 3.
    __int128 size = 0, used = 0;
    for (const std::string& mountpoint : mountpoints) {
        FsBlocks fs = measure(mountpoint);
        __int128 total = static_cast<__int128>(fs.blocks) * fs.frsize;
        size += total;
        used += total - static_cast<__int128>(fs.bfree) * fs.frsize;
    }
    return {truncate_to_int(static_cast<double>(size) / 1024.0 / 1024.0),
            truncate_to_int(static_cast<double>(used) / 1024.0 / 1024.0)};
}

std::pair<std::int64_t, std::int64_t> get_hdd() {
    return hdd_from(platform::disk_partitions("/"), statvfs_blocks);
}

std::optional<std::int64_t> parse_count_output(std::string_view output) {
    if (output.empty()) return std::nullopt;
    // Drops the newline that wc prints at the end, without looking at it, so "  42\n" gives 42.
    // Output of a lone newline is left empty and yields nullopt below.
    output.remove_suffix(1);
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!output.empty() && space(output.front())) output.remove_prefix(1);
    while (!output.empty() && space(output.back())) output.remove_suffix(1);
    bool negative = false;
    if (!output.empty() && (output.front() == '+' || output.front() == '-')) {
        negative = output.front() == '-';
        output.remove_prefix(1);
    }
    std::int64_t value = 0;
    // One sign was already taken above, so a second one, as in "+-5", is refused before
    // parse_number sees it.
    if (output.empty() || output.front() == '+' || output.front() == '-' ||
        !platform::parse_number(output, value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::array<std::int64_t, 4> tupd() {
    struct Pipeline {
        const char* command;
        std::int64_t header_lines;
    };
    // The order is fixed by return_monitor, which reads the results as tcp, udp, process and
    // thread. The number is taken off the line count: 120 lines from ps -ef give 118.
    static constexpr Pipeline pipelines[] = {
        {"ss -t|wc -l", 1},
        {"ss -u|wc -l", 1},
        {"ps -ef|wc -l", 2},
        {"ps -eLf|wc -l", 2},
    };
    std::array<std::int64_t, 4> counts{};
    for (std::size_t i = 0; i < 4; ++i) {
        try {
            platform::SpawnOptions options;
            options.output = platform::ChildOutput::Pipe;
            platform::Completed done =
                platform::run_and_capture({"/bin/sh", "-c", pipelines[i].command}, options);
            std::optional<std::int64_t> count = parse_count_output(done.output);
            // One failed count discards those already taken, so the result is either four counts
            // or four zeros. Exceptions end the same way, which keeps the rest of the record.
            if (!count) return {0, 0, 0, 0};
            counts[i] = *count - pipelines[i].header_lines;
        } catch (const std::exception&) {
            return {0, 0, 0, 0};
        }
    }
    return counts;
}

std::vector<unsigned char> byte_str(std::string_view object) {
    return std::vector<unsigned char>(object.begin(), object.end());
}

std::string byte_str(const std::vector<unsigned char>& object) {
    std::string text(object.begin(), object.end());
    // The vector may hold arbitrary bytes, so they are checked before they are passed on as text;
    // the overload above needs no check.
    if (!platform::is_valid_utf8(text)) throw std::invalid_argument("bytes are not valid UTF-8");
    return text;
}

void print_unsupported_type(const char* mangled) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence the std::free deleter. If it fails, the
    // mangled name is printed instead.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    platform::print_line(std::string("byte_str: unsupported type ") +
                         (status == 0 && readable ? readable.get() : mangled));
}

nlohmann::json return_monitor() {
    // The CPU reading goes first because it waits; the figures after it are then taken close
    // together at the end of that wait. An exception from any reading up to get_hdd leaves before
    // the record is begun.
    const double cpu = get_cpu();
    const auto [net_in, net_out] = liuliang();
    const std::int64_t uptime = get_uptime();
    const std::array<double, 3> loads = platform::read_loadavg();
    const auto [memory_total, memory_used] = get_memory();
    const auto [swap_total, swap_used] = get_swap();
    const auto [hdd_total, hdd_used] = get_hdd();

    // This json type sorts its keys, so the order of the assignments does not show in the output.
    nlohmann::json record = nlohmann::json::object();
    record["uptime"] = uptime;
    record["load_1"] = loads[0];
    record["load_5"] = loads[1];
    record["load_15"] = loads[2];
    record["memory_total"] = memory_total;
    record["memory_used"] = memory_used;
    record["swap_total"] = swap_total;
    record["swap_used"] = swap_used;
    record["hdd_total"] = hdd_total;
    record["hdd_used"] = hdd_used;
    record["cpu"] = cpu;
    record["network_rx"] = netSpeed.netrx.load_json();
    record["network_tx"] = netSpeed.nettx.load_json();
    record["network_in"] = net_in;
    record["network_out"] = net_out;
    const std::array<std::int64_t, 4> counts = tupd();
    record["tcp"] = counts[0];
    record["udp"] = counts[1];
    record["process"] = counts[2];
    record["thread"] = counts[3];
    record["io_read"] = diskIO.read.load();
    record["io_write"] = diskIO.write.load();
    return record;
}

}  // namespace tolvane::model
