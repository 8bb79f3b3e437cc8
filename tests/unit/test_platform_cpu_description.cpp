/*
 * Checks how a processor's model, clock and architecture are drawn from text. Clock numbers are
 * parsed with a power-of-ten unit and printed with four decimals, brand strings can yield a clock
 * of their own, and several sources are merged into one result. Fake sources take the place of the
 * host's files and programs and count how often they are asked, so the tests can check the merged
 * values as well as which sources were left alone. Only the last test looks at the real machine.
 */
#include "platform/cpu_description.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolvane::platform;

namespace {

struct ClockCase {
    const char* text;
    // Power of ten of the unit the number is given in: 9 for GHz, 6 for MHz, 0 for Hz.
    int unit_exponent;
    // Empty when the text gives no usable clock.
    const char* expected;
};

class ClockText : public ::testing::TestWithParam<ClockCase> {};

// Parsing and printing are checked as a pair: 2994.372 with exponent 6 is 2,994,372,000 Hz, which
// prints as 2.9944 GHz.
TEST_P(ClockText, FourDecimalsInLargestUnit) {
    const ClockCase& c = GetParam();
    EXPECT_EQ(format_clock(parse_clock_number(c.text, c.unit_exponent)), c.expected) << c.text;
}

// The unit is chosen before rounding, so 999.99995 MHz prints as 1000.0000 MHz and does not move
// up to GHz. A comma counts as a decimal point, and letters after the number are ignored. Zero, a
// second point, a point without digits and a number too large to hold all give empty text, while
// surplus decimals are simply dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockText,
    ::testing::Values(ClockCase{"2.40", 9, "2.4000 GHz"}, ClockCase{"800.000", 6, "800.0000 MHz"},
                      ClockCase{"2994.372", 6, "2.9944 GHz"}, ClockCase{"2994,372", 6, "2.9944 GHz"},
                      ClockCase{"0.5", 9, "500.0000 MHz"}, ClockCase{"1500.0000", 6, "1.5000 GHz"},
                      ClockCase{"12", 0, "12.0000 Hz"}, ClockCase{"2.4", 0, "2.4000 Hz"},
                      ClockCase{"1234", 0, "1.2340 KHz"}, ClockCase{"999.99995", 6, "1000.0000 MHz"},
                      ClockCase{"2.99994999", 9, "2.9999 GHz"}, ClockCase{"3400MHz", 6, "3.4000 GHz"},
                      ClockCase{".5", 6, "500.0000 KHz"}, ClockCase{"5.", 9, "5.0000 GHz"},
                      ClockCase{"", 6, ""}, ClockCase{"abc", 6, ""}, ClockCase{"0.000", 6, ""},
                      ClockCase{"1.2.3", 6, ""}, ClockCase{".", 6, ""},
                      ClockCase{"123456789012345678901234567890", 0, ""},
                      ClockCase{"1.00000000000000000000000001", 9, "1.0000 GHz"}));

struct BrandCase {
    const char* brand;
    const char* expected;
};

class BrandClock : public ::testing::TestWithParam<BrandCase> {};

// With an @ in the brand, the number after it is taken; without one, the last word must hold the
// number. "Some 3GHz chip (boost)" therefore gives nothing, as its last word is "(boost)".
TEST_P(BrandClock, NumberAfterAtOrLastWord) {
    EXPECT_EQ(format_clock(clock_from_brand(GetParam().brand)), GetParam().expected) << GetParam().brand;
}

// The "Odd" row ends in "turbo", which is no unit, so its 1.5 is read with exponent 0 and stays
// 1.5 Hz.
INSTANTIATE_TEST_SUITE_P(
    Table, BrandClock,
    ::testing::Values(BrandCase{"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "2.4000 GHz"},
                      BrandCase{"Intel(R) Pentium(R) 4 CPU 3.00GHz", "3.0000 GHz"},
                      BrandCase{"Foo CPU @ 800MHz", "800.0000 MHz"},
                      BrandCase{"Foo CPU @ 2,60 GHz", "2.6000 GHz"},
                      BrandCase{"Odd @ 1.5GHz @ turbo", "1.5000 Hz"},  // unit only from the text's end
                      BrandCase{"AMD EPYC", ""}, BrandCase{"AMD EPYC 7B13 64-Core Processor", ""},
                      BrandCase{"Some 3GHz chip (boost)", ""}, BrandCase{"", ""}, BrandCase{"GHz", ""}));

// Sources that count how often each was asked.
struct FakeSources {
    // An empty optional stands for a source that could not be read; an empty string is a source
    // that answered with nothing.
    std::optional<std::string> cpuinfo, cpufreq_info, lscpu, sestatus;
    std::string cpuid_brand;
    int asked_cpufreq = 0, asked_lscpu = 0, asked_sestatus = 0, asked_cpuid = 0;

    // The callbacks hold a pointer to this object, so it must outlive the returned CpuSources and
    // stay where it is.
    CpuSources sources() {
        CpuSources s;
        s.cpuinfo = [this] { return cpuinfo; };
        s.cpufreq_info = [this] { ++asked_cpufreq; return cpufreq_info; };
        s.lscpu = [this] { ++asked_lscpu; return lscpu; };
        s.sestatus = [this] { ++asked_sestatus; return sestatus; };
        s.cpuid_brand = [this] { ++asked_cpuid; return cpuid_brand; };
        return s;
    }
};

struct SourceCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::optional<std::string> cpuinfo, cpufreq_info, lscpu, sestatus;
    std::string cpuid_brand;
    // Passed in instead of being read from the host, so the x86 and ARM rules are tested on any
    // machine.
    std::optional<std::string> arch;
    const char* brand;
    const char* hz;
};

// Three clocks compete here: 2.40 GHz in the brand and a different cpu MHz for each processor. The
// expected 2.4000 GHz shows that the brand's clock wins.
const char* const k_x86_cpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 79\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
    "cpu MHz\t\t: 1200.000\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
    "cpu MHz\t\t: 3300.000\n";

// The brand holds no clock, so cpu MHz has to supply it, and the first processor's 2994.372 is
// used rather than the second's 1500.
const char* const k_amd_cpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "model name\t: AMD EPYC\n"
    "cpu MHz\t\t: 2994.372\n"
    "processor\t: 1\n"
    "cpu MHz\t\t: 1500.000\n";

// Names no model and no clock. BogoMIPS must not pass for a clock: with an lscpu that gives none
// either, the expected clock is empty.
const char* const k_aarch64_cpuinfo =
    "processor\t: 0\n"
    "BogoMIPS\t: 108.00\n"
    "Features\t: fp asimd evtstrm crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xd08\n"
    "CPU revision\t: 3\n";

// The capitalised Processor line carries the model name, while the lower-case one is only an index
// and must not be taken for it.
const char* const k_armv7_cpuinfo =
    "Processor\t: ARMv7 Processor rev 4 (v7l)\n"
    "processor\t: 0\n"
    "BogoMIPS\t: 38.40\n"
    "Hardware\t: BCM2835\n";

// Has decimal commas. The maximum of 1500,0000 MHz gives 1.5000 GHz, and the minimum is not used.
const char* const k_lscpu_arm =
    "Architecture:                    aarch64\n"
    "CPU(s):                          4\n"
    "Vendor ID:                       ARM\n"
    "Model:                           3\n"
    "Model name:                      Cortex-A72\n"
    "CPU max MHz:                     1500,0000\n"
    "CPU min MHz:                     600,0000\n";

class CpuSourcesTable : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CpuSourcesTable, ModelAndClock) {
    const SourceCase& c = GetParam();
    // Aggregate initialisation goes by position, so the values must follow the order in which
    // FakeSources declares its members; the counters left out start at zero.
    FakeSources fake{c.cpuinfo, c.cpufreq_info, c.lscpu, c.sestatus, c.cpuid_brand};
    CpuFields fields = gather_cpu_fields(fake.sources(), c.arch);
    EXPECT_EQ(fields.brand, c.brand);
    EXPECT_EQ(format_clock(fields.clock), c.hz);
}

const std::optional<std::string> X86_64 = "X86_64";
const std::optional<std::string> ARM_8 = "ARM_8";
// Serves both as an unreadable source and as an unknown architecture.
const std::optional<std::string> none;

// cpufreq-info's 900 MHz goes before lscpu's 1500, and lscpu's dynamic 5200 before its plain and
// static values. A model that is only a number, such as "3", is no name, but "POWER9" is. The
// cpuid brand counts only on x86 and not while SELinux is enforcing; if it has no clock, the 2000
// MHz from cpuinfo stays. Blank values are passed over, so "cpu speed : 1000" fills in for an
// empty cpu MHz.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuSourcesTable,
    ::testing::Values(
        SourceCase{"x86_brand_at_clock", k_x86_cpuinfo, none, none, none, "", X86_64,
                   "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "2.4000 GHz"},
        SourceCase{"cpu_mhz_of_first_processor", k_amd_cpuinfo, none, none, none, "", X86_64, "AMD EPYC",
                   "2.9944 GHz"},
        SourceCase{"cpu_mhz_below_a_ghz", "model name : Foo CPU\ncpu MHz : 800.000\n", none, none, none, "", none,
                   "Foo CPU", "800.0000 MHz"},
        SourceCase{"cpu_mhz_with_comma", "model name : Foo CPU\ncpu MHz : 2994,372\n", none, none, none, "", none,
                   "Foo CPU", "2.9944 GHz"},
        SourceCase{"powerpc_clock_line", "processor : 0\ncpu : POWER9 (architected), altivec supported\n"
                   "clock : 2166.000000MHz\n", none, none, none, "", none,
                   "POWER9 (architected), altivec supported", "2.1660 GHz"},
        SourceCase{"empty_values_are_passed_over", "model name :\nmodel name : Bar\ncpu MHz :\ncpu speed : 1000\n",
                   none, none, none, "", none, "Bar", "1.0000 GHz"},
        SourceCase{"aarch64_from_lscpu", k_aarch64_cpuinfo, none, k_lscpu_arm, none, "", ARM_8, "Cortex-A72",
                   "1.5000 GHz"},
        SourceCase{"armv7_clock_from_cpufreq_info", k_armv7_cpuinfo,
                   "  current CPU frequency is 900 MHz (asserted by call to hardware).\n", k_lscpu_arm, none, "",
                   none, "ARMv7 Processor rev 4 (v7l)", "900.0000 MHz"},
        SourceCase{"cpufreq_info_in_ghz", k_armv7_cpuinfo, "current CPU frequency is 1.20 GHz.\n", none, none, "",
                   none, "ARMv7 Processor rev 4 (v7l)", "1.2000 GHz"},
        SourceCase{"lscpu_numeric_model_is_no_name", k_aarch64_cpuinfo, none,
                   "Model:  3\nCPU MHz: 1000.000\n", none, "", ARM_8, "", "1.0000 GHz"},
        SourceCase{"lscpu_model_when_no_model_name", k_aarch64_cpuinfo, none,
                   "Model:  POWER9\nCPU MHz: 1000.000\n", none, "", none, "POWER9", "1.0000 GHz"},
        SourceCase{"lscpu_dynamic_mhz_wins", "", none,
                   "Model name: s390\nCPU MHz: 1000\nCPU dynamic MHz: 5200\nCPU static MHz: 4000\n", none, "",
                   none, "s390", "5.2000 GHz"},
        SourceCase{"cpuid_brand_on_x86", "", none, none, none, "Intel(R) Core(TM) i7 CPU @ 3.20GHz", X86_64,
                   "Intel(R) Core(TM) i7 CPU @ 3.20GHz", "3.2000 GHz"},
        SourceCase{"cpuid_skipped_when_selinux_enforces", "", none, none,
                   "SELinux status:                 enabled\nCurrent mode:                   enforcing\n",
                   "Intel(R) Core(TM) i7 CPU @ 3.20GHz", X86_64, "", ""},
        SourceCase{"cpuid_used_when_selinux_permissive", "", none, none, "Current mode:   permissive\n",
                   "Intel(R) Core(TM) i7 CPU @ 3.20GHz", X86_64, "Intel(R) Core(TM) i7 CPU @ 3.20GHz",
                   "3.2000 GHz"},
        SourceCase{"cpuid_ignored_off_x86", "", none, none, none, "Intel(R) Core(TM) i7 CPU @ 3.20GHz", ARM_8, "",
                   ""},
        SourceCase{"cpuid_brand_without_clock_keeps_cpuinfo_clock", "cpu MHz : 2000\n", none, none, none,
                   "AMD EPYC", X86_64, "AMD EPYC", "2.0000 GHz"},
        SourceCase{"unreadable_everything", none, none, none, none, "", none, "", ""},
        SourceCase{"no_clock_anywhere", k_aarch64_cpuinfo, none, "Model name: Cortex-A53\n", none, "", ARM_8,
                   "Cortex-A53", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// This cpuinfo gives both model and clock. Counters only go up, so a sum of zero means that none
// of the four was asked.
TEST(CpuSources, LaterSourcesAreNotAskedOnceEverythingIsKnown) {
    FakeSources fake{k_x86_cpuinfo, std::nullopt, std::nullopt, std::nullopt, "x"};
    gather_cpu_fields(fake.sources(), X86_64);
    EXPECT_EQ(fake.asked_cpufreq + fake.asked_lscpu + fake.asked_sestatus + fake.asked_cpuid, 0);
}

// The clock is known and only the model is missing. cpufreq-info has no model to offer and is left
// alone, while lscpu may have one and is asked once.
TEST(CpuSources, CpufreqInfoIsNotAskedForAModelOnly) {
    FakeSources fake{"cpu MHz : 1000\n", std::nullopt, std::nullopt, std::nullopt, ""};
    gather_cpu_fields(fake.sources(), ARM_8);
    EXPECT_EQ(fake.asked_cpufreq, 0);
    EXPECT_EQ(fake.asked_lscpu, 1);
}

struct ArchCase {
    const char* machine;
    // Empty for a machine name that is not recognised.
    std::optional<std::string> arch;
};

class ArchTable : public ::testing::TestWithParam<ArchCase> {};

TEST_P(ArchTable, MachineName) { EXPECT_EQ(arch_from_machine(GetParam().machine), GetParam().arch) << GetParam().machine; }

// The whole name has to fit, not just its beginning: armv7l is ARM_7 but armv7ll is nothing, and
// i10086 is not taken for an x86. "i686-64" counts as 64-bit although it starts like a 32-bit
// name. Some neighbours differ: armv6l is mapped to ARM_7 while armv6 is unknown, and s390x is
// known while s390 is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchTable,
    ::testing::Values(
        ArchCase{"x86_64", "X86_64"}, ArchCase{"AMD64", "X86_64"}, ArchCase{"ia64", "X86_64"},
        ArchCase{"i686-64", "X86_64"}, ArchCase{"i386", "X86_32"}, ArchCase{"i686", "X86_32"},
        ArchCase{"i86pc", "X86_32"}, ArchCase{"BePC", "X86_32"}, ArchCase{"i10086", std::nullopt},
        ArchCase{"aarch64", "ARM_8"}, ArchCase{"aarch64_be", "ARM_8"}, ArchCase{"arm64", "ARM_8"},
        ArchCase{"armv8-a", "ARM_8"}, ArchCase{"armv8-a+crc", "ARM_8"}, ArchCase{"armv8l", "ARM_8"},
        ArchCase{"armv8", "ARM_8"}, ArchCase{"armv8-r", "ARM_8"}, ArchCase{"armv7l", "ARM_7"},
        ArchCase{"armv7", "ARM_7"}, ArchCase{"armv7-a", "ARM_7"}, ArchCase{"armv6l", "ARM_7"},
        ArchCase{"armv6", std::nullopt}, ArchCase{"armv7ll", std::nullopt}, ArchCase{"armv5tel", std::nullopt},
        ArchCase{"ppc64le", "PPC_64"}, ArchCase{"ppc64", "PPC_64"}, ArchCase{"powerpc", "PPC_64"},
        ArchCase{"ppc32", "PPC_32"}, ArchCase{"pmac", "PPC_32"}, ArchCase{"sparc", "SPARC_32"},
        ArchCase{"sun4v", "SPARC_64"}, ArchCase{"s390x", "S390X"}, ArchCase{"s390", std::nullopt},
        ArchCase{"mips", "MIPS_32"}, ArchCase{"mips64", "MIPS_64"}, ArchCase{"riscv64", "RISCV_64"},
        ArchCase{"riscv32be", "RISCV_32"}, ArchCase{"loongarch64", std::nullopt}, ArchCase{"", std::nullopt}));

// The host's values are not known in advance, so they are compared with what the separate count
// and architecture functions report.
TEST(CpuDescription, LiveHostHasFixedCountAndArchitecture) {
    CpuDescription d = describe_cpu();
    EXPECT_GT(d.count, 0);
    EXPECT_EQ(d.count, online_cpu_count());
    EXPECT_EQ(d.arch, machine_arch());
#if defined(__x86_64__)
    // Checked only in builds for x86-64, where the expected name can be written down.
    EXPECT_EQ(d.arch, "X86_64");
    // An x86 processor always has a brand string, so both values are known.
    EXPECT_FALSE(d.brand.empty());
    EXPECT_FALSE(d.hz_advertised.empty());
#endif
}

}  // namespace
