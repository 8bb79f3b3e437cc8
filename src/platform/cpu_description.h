#pragma once
// The CPU description: model text, logical processor count, architecture name
// and advertised clock, gathered from /proc/cpuinfo, cpufreq-info, lscpu and
// the processor's own brand string, in that order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// An exact decimal clock, mantissa * 10^exponent Hz, so that "2994.372" MHz
// is formatted without binary rounding.  A zero mantissa means no clock.
struct Clock {
    unsigned long long mantissa = 0;
    int exponent = 0;

    bool empty() const { return mantissa == 0; }
};

// Reads a clock number: "," counts as a decimal point, every character other
// than digits and points is dropped, and what cannot be read is zero.
// `unit_exponent` is 9 for GHz, 6 for MHz, 0 for Hz.
Clock parse_clock_number(std::string_view text, int unit_exponent);

// "2.4000 GHz": the clock in the largest of GHz, MHz, KHz and Hz that its
// whole part reaches, with four decimals (half-up); empty for no clock.
std::string format_clock(const Clock& clock);

// The clock that a model text carries ("... @ 2.40GHz"); empty when the text
// names none.
Clock clock_from_brand(std::string_view brand);

struct CpuFields {
    std::string brand;
    Clock clock;
};

// Each parser reads one source's text; fields it cannot find stay empty.
CpuFields parse_cpuinfo(std::string_view text);
Clock parse_cpufreq_info(std::string_view text);
CpuFields parse_lscpu(std::string_view text);
bool selinux_enforcing(std::string_view sestatus_output);

// The architecture name of a kernel machine name ("x86_64" -> "X86_64"), or
// nullopt when no row of the table matches.
std::optional<std::string> arch_from_machine(std::string_view machine);

// Where the model text and clock come from.  A source that is unreadable, not
// installed or fails answers nullopt.
struct CpuSources {
    std::function<std::optional<std::string>()> cpuinfo;
    std::function<std::optional<std::string>()> cpufreq_info;
    std::function<std::optional<std::string>()> lscpu;
    std::function<std::optional<std::string>()> sestatus;
    std::function<std::string()> cpuid_brand;  // empty where the CPU has none
};

// Walks the sources in order; a later source only fills what the earlier ones
// left empty, and is not consulted once nothing is empty.
CpuFields gather_cpu_fields(const CpuSources& sources, const std::optional<std::string>& arch);

// The live sources: `root`/proc/cpuinfo and the programs found on PATH.
CpuSources host_cpu_sources(const std::string& root = "/");

struct CpuDescription {
    std::string brand;                // empty when no source names the model
    int count = 0;                    // logical processors online, fixed at start
    std::optional<std::string> arch;  // fixed at start
    std::string hz_advertised;        // "2.4000 GHz"; empty when no source gives a clock
};

// Brand and clock are read afresh on every call.
CpuDescription describe_cpu(const std::string& root = "/");

// Figures determined once when the agent starts.
int online_cpu_count();
const std::optional<std::string>& machine_arch();

}  // namespace tolvane::platform
