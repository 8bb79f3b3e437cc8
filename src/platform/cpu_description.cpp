/*
 * Describes the host's processor: brand, advertised clock, architecture and number of online CPUs.
 * Count and architecture are read once and kept in a function-local static, while brand and clock
 * are gathered anew on each describe_cpu call. gather_cpu_fields asks the sources in a fixed
 * order, and a later source only fills what earlier ones left empty. Clock figures travel as an
 * integer mantissa with a decimal exponent, so parsing and rounding need no floating point;
 * format_clock turns the final one into text.
 */
#include "platform/cpu_description.h"

#include "platform/reading.h"
#include "platform/root_path.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tolvane::platform {
namespace {

using u128 = unsigned __int128;

// Exact powers of ten for format_clock; zero or a negative `n` gives 1.
u128 pow10(int n) {
    u128 value = 1;
    while (n-- > 0) value *= 10;
    return value;
}

// The value of the first "key : value" line whose key is one of `keys`
// (compared without regard to case) and whose value is not empty; with
// `skip_numbers`, a value of digits only is passed over ("processor : 0").
std::string field(std::string_view text, std::initializer_list<std::string_view> keys,
                  bool skip_numbers = false) {
    // The order of the lines decides, not the order of `keys`: the first line that matches any key
    // wins. Keys must match as a whole, so "cpu family" does not count as "cpu".
    for (std::string_view line : split_lines(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (value.empty()) continue;
        for (std::string_view wanted : keys) {
            if (key != lower(wanted)) continue;
            if (skip_numbers && all_digits(value)) continue;
            return std::string(value);
        }
    }
    return {};
}

int unit_exponent_of(std::string_view text) {
    std::string low = lower(text);
    // Only the end of the text is looked at, so a unit followed by anything else gives 0, meaning
    // plain hertz.
    if (ends_with(low, "ghz")) return 9;
    if (ends_with(low, "mhz")) return 6;
    return 0;
}

std::string cpuid_brand_string() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The first query returns the highest extended leaf in eax. The brand text takes three leaves,
    // up to 0x80000004, so a processor that reports less yields an empty brand.
    if (__get_cpuid(0x80000000U, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004U) return {};
    // Three leaves of 16 bytes fill 48; the 49th byte stays zero and ends the text for the
    // string_view below.
    std::array<char, 49> brand{};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned regs[4] = {};
        __get_cpuid(0x80000002U + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        std::memcpy(brand.data() + leaf * 16, regs, sizeof regs);
    }
    return std::string(trim(std::string_view(brand.data())));
#else
    return {};
#endif
}

struct StartFigures {
    int count = 0;
    std::optional<std::string> arch;
};

StartFigures read_start_figures() {
    StartFigures figures;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes a count of 0.
    figures.count = online > 0 ? static_cast<int>(online) : 0;
    struct utsname name {};
    if (uname(&name) == 0) figures.arch = arch_from_machine(name.machine);
    return figures;
}

const StartFigures& start_figures() {
    // Being local to the function, the figures are ready even if another static initialiser asks
    // for them first, and later calls return the same object.
    static const StartFigures figures = read_start_figures();
    return figures;
}

// Count and architecture are fixed when the agent starts, not at first use.
[[maybe_unused]] const bool k_start_figures_read = (start_figures(), true);

}  // namespace

Clock parse_clock_number(std::string_view text, int unit_exponent) {
    std::string kept;
    for (char c : text) {
        // A comma counts as a decimal point and everything else but digits is dropped, so units
        // and blanks in the text do no harm. A thousands separator would be read as a decimal
        // point too.
        if (c == ',') c = '.';
        if ((c >= '0' && c <= '9') || c == '.') kept += c;
    }
    std::size_t point = kept.find('.');
    // Two points make the number ambiguous, so it is rejected as a whole.
    if (point != std::string::npos && kept.find('.', point + 1) != std::string::npos) return {};
    std::string whole = kept.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : kept.substr(point + 1);
    if (whole.empty() && fraction.empty()) return {};

    // If `whole` is all zeros, find_first_not_of gives npos and the erase empties it, so "0.8"
    // leaves just the fraction digit 8.
    whole.erase(0, whole.find_first_not_of('0'));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // Past 19 significant digits the tail of the fraction cannot matter.
    while (whole.size() + fraction.size() > 19 && !fraction.empty()) fraction.pop_back();
    std::string digits = whole + fraction;
    // Only digits of the whole part can still exceed the limit here, and dropping those would
    // change the magnitude. Nineteen digits always fit in 64 bits.
    if (digits.size() > 19) return {};
    u128 mantissa = 0;
    for (char c : digits) mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    if (mantissa == 0 || mantissa > ~0ULL) return {};
    // The exponent falls by one for each fraction digit kept. "2.40" with unit exponent 9 loses
    // its last zero and becomes mantissa 24, exponent 8, which is 24 * 10^8 Hz.
    return Clock{static_cast<unsigned long long>(mantissa),
                 unit_exponent - static_cast<int>(fraction.size())};
}

std::string format_clock(const Clock& clock) {
    if (clock.empty()) return {};
    static constexpr std::pair<int, const char*> units[] = {{9, "GHz"}, {6, "MHz"}, {3, "KHz"}, {0, "Hz"}};
    const u128 mantissa = clock.mantissa;
    // mantissa < 2^64 and |exponent| <= 28, so every product stays below 2^128.
    auto at_least = [&](int unit) {
        // Compares the clock with 10^unit in integers. For mantissa 24 and exponent 8 against GHz
        // the shift is 1, and 24 >= 10 holds. With no positive shift, any non-zero mantissa is
        // large enough.
        int shift = unit - clock.exponent;
        if (shift <= 0) return true;
        return mantissa >= pow10(shift);
    };
    int unit = 0;
    const char* name = "Hz";
    // The table runs from the largest unit down, so the first match is the largest unit that fits;
    // Hz takes whatever is left.
    for (const auto& [exponent, unit_name] : units) {
        if (at_least(exponent) || exponent == 0) {
            unit = exponent;
            name = unit_name;
            break;
        }
    }
    // Ten-thousandths of the unit, rounded half up.
    int shift = clock.exponent - unit + 4;
    u128 scaled;
    if (shift >= 0) {
        // Mantissa 24 with exponent 8 in GHz has shift 3, so `scaled` is 24000 and the text
        // becomes "2.4000 GHz".
        scaled = mantissa * pow10(shift);
    } else {
        u128 divisor = pow10(-shift);
        // Adding half the divisor before the division rounds half up. 2394454 with exponent 3 in
        // GHz has shift -2, so (2394454 + 50) / 100 gives 23945 and the text "2.3945 GHz".
        scaled = (mantissa + divisor / 2) / divisor;
    }
    u128 whole = scaled / 10000;
    unsigned fraction = static_cast<unsigned>(scaled % 10000);
    std::string whole_text;
    // The digits are built by hand because the standard stream and printf formatting have no
    // portable support for 128-bit integers. The do loop writes one 0 when the whole part is zero.
    do {
        whole_text.insert(whole_text.begin(), static_cast<char>('0' + static_cast<int>(whole % 10)));
        whole /= 10;
    } while (whole != 0);
    char fraction_text[8];
    std::snprintf(fraction_text, sizeof fraction_text, "%04u", fraction);
    return whole_text + "." + fraction_text + " " + name;
}

Clock clock_from_brand(std::string_view brand) {
    std::string low = lower(brand);
    // A brand that mentions no hertz holds no clock; without this test, digits of a model number
    // could be read as one.
    if (low.find("hz") == std::string::npos) return {};
    std::string_view part;
    if (std::size_t at = brand.find('@'); at != std::string_view::npos) {
        // The clock is the text between the first and a possible second at sign; a brand without
        // one offers its last word instead. "CPU @ 2.40GHz" gives "2.40" here, and the unit comes
        // from the end of the whole brand.
        part = brand.substr(at + 1);
        part = part.substr(0, part.find('@'));
    } else {
        std::vector<std::string_view> words = split_words(brand);
        if (words.empty()) return {};
        part = words.back();
    }
    part = trim(part);
    while (!part.empty() && std::string_view("mhzgMHZG ").find(part.back()) != std::string_view::npos) {
        part.remove_suffix(1);
    }
    return parse_clock_number(trim(part), unit_exponent_of(brand));
}

CpuFields parse_cpuinfo(std::string_view text) {
    CpuFields out;
    // Numeric values are skipped because "processor" often carries just an index, as in "processor
    // : 0", while on some systems it holds the name.
    out.brand = field(text, {"model name", "cpu", "processor", "uarch"}, true);
    out.clock = clock_from_brand(out.brand);
    // The clock in the brand is preferred; the MHz lines serve only when the brand gives none.
    if (out.clock.empty()) {
        std::string mhz = field(text, {"cpu MHz", "cpu speed", "clock", "cpu MHz dynamic", "cpu MHz static"});
        std::string_view value = trim(mhz);
        if (ends_with(value, "MHz")) value.remove_suffix(3);
        out.clock = parse_clock_number(value, 6);
    }
    return out;
}

Clock parse_cpufreq_info(std::string_view text) {
    static constexpr std::string_view marker = "current CPU frequency is";
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + marker.size());
    rest = rest.substr(0, rest.find('\n'));
    // Cutting right after "Hz" leaves the unit at the end, where unit_exponent_of looks for it. It
    // also removes a closing full stop, which would count as a second decimal point and void the
    // number.
    if (std::size_t hz = rest.find("Hz"); hz != std::string_view::npos) rest = rest.substr(0, hz + 2);
    rest = trim(rest);
    return parse_clock_number(rest, unit_exponent_of(rest));
}

CpuFields parse_lscpu(std::string_view text) {
    CpuFields out;
    std::string mhz = field(text, {"CPU max MHz", "CPU MHz"});
    std::string exact = field(text, {"CPU dynamic MHz", "CPU static MHz"});
    // A dynamic or static figure replaces the other one whenever it is present.
    if (!exact.empty()) mhz = exact;
    out.clock = parse_clock_number(mhz, 6);
    out.brand = field(text, {"Model name"});
    // "Model" may be a bare number, and such a value is passed over rather than used as the brand.
    if (out.brand.empty()) out.brand = field(text, {"Model"}, true);
    return out;
}

bool selinux_enforcing(std::string_view sestatus_output) {
    for (std::string_view line : split_lines(sestatus_output)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The whole key has to match, so a line about the configured mode does not count, only the
        // one for the current mode.
        if (lower(trim(line.substr(0, colon))) == "current mode" &&
            lower(trim(line.substr(colon + 1))) == "enforcing") {
            return true;
        }
    }
    return false;
}

std::optional<std::string> arch_from_machine(std::string_view machine) {
    const std::string m = lower(machine);
    auto is_any = [&](std::initializer_list<std::string_view> names) {
        for (std::string_view n : names) {
            if (m == n) return true;
        }
        return false;
    };
    auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
    // "armv7", "armv7l", "armv7-a" style names for one version prefix.
    auto arm_variant = [&](std::string_view prefix, bool bare_allowed) {
        // With prefix "armv7", "armv7l" leaves "l" and "armv7-a" leaves "-a", and both match;
        // "armv7" alone leaves nothing and matches only when `bare_allowed` is set.
        if (m.rfind(prefix, 0) != 0) return false;
        std::string_view rest = std::string_view(m).substr(prefix.size());
        if (rest.empty()) return bare_allowed;
        if (rest.size() == 1) return is_letter(rest[0]);
        return rest.size() == 2 && rest[0] == '-' && is_letter(rest[1]);
    };
    // Matches i386 to i686 by exact length, so the longer "i686-64" gets past this test and
    // reaches the 64-bit list.
    auto is_ix86 = m.size() == 4 && m[0] == 'i' && m[1] >= '0' && m[1] <= '9' && m[2] == '8' && m[3] == '6';

    if (is_ix86 || is_any({"x86", "x86_32", "i86pc", "ia32", "ia-32", "bepc"})) return "X86_32";
    if (is_any({"x64", "x86_64", "x86_64t", "i686-64", "amd64", "ia64", "ia-64"})) return "X86_64";
    if (m.rfind("armv8-a", 0) == 0 || m.rfind("aarch64", 0) == 0 || m == "arm64") return "ARM_8";
    // For armv6 the length test admits a single letter after the prefix, as in "armv6l", but not a
    // form with a hyphen.
    if (arm_variant("armv7", true) || (arm_variant("armv6", false) && m.size() == 6)) return "ARM_7";
    if (arm_variant("armv8", true)) return "ARM_8";
    if (is_any({"ppc32", "prep", "pmac", "powermac"})) return "PPC_32";
    if (is_any({"powerpc", "ppc64", "ppc64le"})) return "PPC_64";
    if (is_any({"sparc32", "sparc"})) return "SPARC_32";
    if (is_any({"sparc64", "sun4u", "sun4v"})) return "SPARC_64";
    if (m == "s390x") return "S390X";
    if (m == "mips") return "MIPS_32";
    if (m == "mips64") return "MIPS_64";
    if (is_any({"riscv", "riscv32", "riscv32be"})) return "RISCV_32";
    if (is_any({"riscv64", "riscv64be"})) return "RISCV_64";
    // An unknown machine name gives no architecture, and gather_cpu_fields then leaves out the
    // cpuid step.
    return std::nullopt;
}

CpuFields gather_cpu_fields(const CpuSources& sources, const std::optional<std::string>& arch) {
    CpuFields out;
    auto fill = [&out](const CpuFields& more) {
        // Brand and clock are filled separately, so they may come from different sources. A value
        // already set is kept, which makes the order of the calls below the order of preference.
        if (out.brand.empty()) out.brand = more.brand;
        if (out.clock.empty()) out.clock = more.clock;
    };
    auto incomplete = [&out] { return out.brand.empty() || out.clock.empty(); };

    if (auto text = sources.cpuinfo()) fill(parse_cpuinfo(*text));
    // This source can supply only a clock, so a missing brand alone is no reason to call it.
    if (out.clock.empty()) {
        if (auto text = sources.cpufreq_info()) fill(CpuFields{{}, parse_cpufreq_info(*text)});
    }
    if (incomplete()) {
        if (auto text = sources.lscpu()) fill(parse_lscpu(*text));
    }
    if (incomplete() && (arch == "X86_32" || arch == "X86_64")) {
        // Reading the brand this way is skipped under an enforcing SELinux
        // policy, as the facility has always done.
        auto status = sources.sestatus();
        if (!(status && selinux_enforcing(*status))) {
            std::string brand = sources.cpuid_brand();
            fill(CpuFields{brand, clock_from_brand(brand)});
        }
    }
    return out;
}

CpuSources host_cpu_sources(const std::string& root) {
    CpuSources sources;
    // Nothing is read or started here; each source runs when gather_cpu_fields calls it. The path
    // is captured by value, so it outlives `root`. Only this source depends on `root`; the others
    // query the running system.
    sources.cpuinfo = [path = under_root(root, "/proc/cpuinfo")] { return read_text_if(path); };
    sources.cpufreq_info = [] { return program_output({"cpufreq-info"}); };
    sources.lscpu = [] { return program_output({"lscpu"}); };
    sources.sestatus = [] { return program_output({"sestatus", "-b"}); };
    sources.cpuid_brand = cpuid_brand_string;
    return sources;
}

CpuDescription describe_cpu(const std::string& root) {
    CpuDescription description;
    description.count = online_cpu_count();
    description.arch = machine_arch();
    CpuFields fields = gather_cpu_fields(host_cpu_sources(root), description.arch);
    description.brand = std::move(fields.brand);
    // If no source gave a clock, format_clock returns empty text.
    description.hz_advertised = format_clock(fields.clock);
    return description;
}

int online_cpu_count() { return start_figures().count; }

const std::optional<std::string>& machine_arch() { return start_figures().arch; }

}  // namespace tolvane::platform
